#include "kesto-core/models/plan_items.h"

#include <utility>

#include "kesto-protocol/record_reading.h"

namespace kesto::protocol::read {
template struct Reading<models::RunPlanItem>;
}  // namespace kesto::protocol::read

namespace kesto::core {

protocol::read::ReadResult<models::RunPlanItemStatus> plan_item_status_from_value(
    nlohmann::json value) {
    return protocol::read::from_json_value<models::RunPlanItemStatus>(std::move(value));
}

protocol::read::ReadResult<models::RunPlanItem> plan_item_from_value(nlohmann::json value) {
    return protocol::read::from_json_value<models::RunPlanItem>(std::move(value));
}

protocol::read::ReadResult<std::vector<models::RunPlanItem>> plan_items_from_value(
    nlohmann::json value) {
    return protocol::read::read_node<std::vector<models::RunPlanItem>>(value,
                                                                       protocol::read::Context{});
}

}  // namespace kesto::core
