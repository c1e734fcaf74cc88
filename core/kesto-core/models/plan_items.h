#pragma once

// Plan items read back from an accepted plan (the "/value/plan" array of a plan tool's result).
// Unknown keys of an item are skipped; a status is one of three names, or an object whose single
// key is the name and whose value is null.

#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/content.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::core {

protocol::read::ReadResult<models::RunPlanItemStatus> plan_item_status_from_value(
    nlohmann::json value);
protocol::read::ReadResult<models::RunPlanItem> plan_item_from_value(nlohmann::json value);
// The first failing element fails the list.
protocol::read::ReadResult<std::vector<models::RunPlanItem>> plan_items_from_value(
    nlohmann::json value);

}  // namespace kesto::core

namespace kesto::protocol::read {

template <>
struct EnumTraits<models::RunPlanItemStatus> {
    static constexpr auto names =
        std::to_array<std::string_view>({"pending", "inProgress", "completed"});
};

template <>
struct RecordTraits<models::RunPlanItem> {
    using R = models::RunPlanItem;
    static constexpr std::string_view name = "RunPlanItem";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{field("step", &R::step), field("status", &R::status)};
};
extern template struct Reading<models::RunPlanItem>;

}  // namespace kesto::protocol::read
