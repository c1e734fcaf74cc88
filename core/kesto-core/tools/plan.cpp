#include "kesto-core/tools/plan.h"

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kesto-core/models/plan_items.h"
#include "kesto-core/tools/tool_args.h"
#include "kesto-support/utf8.h"

namespace kesto::core::tools::plan {

using nlohmann::json;

namespace {

constexpr std::size_t kMinAdoptedItems = 3;
constexpr std::size_t kMaxAdoptedItems = 6;
constexpr std::size_t kMaxAdoptedStepCharacters = 240;

std::string_view status_name(tool_args::PlanStatusArg status) {
    switch (status) {
        case tool_args::PlanStatusArg::InProgress:
            return "inProgress";
        case tool_args::PlanStatusArg::Completed:
            return "completed";
        case tool_args::PlanStatusArg::Pending:
            break;
    }
    return "pending";
}

bool is_status_name(const json& value) {
    return value == "pending" || value == "inProgress" || value == "completed";
}

}  // namespace

ToolCallResult execute_update_plan(const models::AgentToolCall& call) {
    auto args = tool_args::parse_args<tool_args::UpdatePlanArgs>(call.arguments);
    if (!args) return tool_error(call, "invalidArguments", args.error());
    if (args->explanation && support::is_blank(*args->explanation))
        return tool_error(call, "invalidArguments", "explanation must not be blank.");

    std::set<std::string_view> seen;
    std::size_t in_progress = 0;
    json items = json::array();
    for (const auto& item : args->plan) {
        const std::string_view step = support::trim_unicode_white_space(item.step);
        if (step.empty())
            return tool_error(call, "invalidArguments", "plan item step must not be blank.");
        if (!seen.insert(step).second)
            return tool_error(call, "invalidArguments", "plan item steps must be unique.");
        if (item.status == tool_args::PlanStatusArg::InProgress) ++in_progress;
        items.push_back({{"status", status_name(item.status)}, {"step", std::string(step)}});
    }
    if (in_progress > 1) {
        return tool_error(call, "invalidArguments",
                          "plan must contain at most one inProgress item.");
    }
    return tool_success(call, {{"plan", std::move(items)}});
}

std::optional<std::vector<models::RunPlanItem>> plan_from_tool_result(const json& envelope) {
    if (!envelope.is_object()) return std::nullopt;
    auto ok = envelope.find("ok");
    if (ok == envelope.end() || *ok != true) return std::nullopt;
    const json* plan = nullptr;
    if (auto value = envelope.find("value"); value != envelope.end() && value->is_object()) {
        if (auto found = value->find("plan"); found != value->end()) plan = &*found;
    }
    if (plan == nullptr || !plan->is_array() || plan->size() < kMinAdoptedItems ||
        plan->size() > kMaxAdoptedItems) {
        return std::nullopt;
    }

    std::set<std::string_view> seen;
    std::size_t in_progress = 0;
    for (const auto& item : *plan) {
        if (!item.is_object() || item.size() != 2) return std::nullopt;
        auto step = item.find("step");
        auto status = item.find("status");
        if (step == item.end() || status == item.end() || !step->is_string()) return std::nullopt;
        const auto& text = step->get_ref<const std::string&>();
        if (text.empty() || support::trim_unicode_white_space(text).size() != text.size() ||
            support::count_code_points(text) > kMaxAdoptedStepCharacters ||
            !seen.insert(text).second) {
            return std::nullopt;
        }
        if (!is_status_name(*status)) return std::nullopt;
        if (*status == "inProgress" && ++in_progress > 1) return std::nullopt;
    }
    auto items = plan_items_from_value(*plan);
    if (!items) return std::nullopt;
    return std::move(*items);
}

}  // namespace kesto::core::tools::plan
