#include "kesto-core/tools/blocking.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "kesto-core/run/screening.h"
#include "kesto-core/tools/listing_tools.h"
#include "kesto-core/tools/plan.h"

namespace kesto::core::tools {

using nlohmann::json;

namespace {

constexpr std::string_view kUnsupported = "The requested tool is not available.";

std::string format_tm(const char* pattern, const std::tm& time) {
    char buffer[64];
    const std::size_t size = std::strftime(buffer, sizeof buffer, pattern, &time);
    return std::string(buffer, size);
}

// "+HH:MM", with ":SS" when the offset has seconds and `with_seconds` is set.
std::string offset_text(long offset_seconds, bool with_seconds) {
    const char sign = offset_seconds < 0 ? '-' : '+';
    const long magnitude = std::labs(offset_seconds);
    char buffer[48];
    const long hours = magnitude / 3600 % 100;
    const long minutes = magnitude / 60 % 60;
    const long seconds = magnitude % 60;
    if (with_seconds && seconds != 0) {
        std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld:%02ld", sign, hours, minutes, seconds);
    } else {
        std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", sign, hours, minutes);
    }
    return buffer;
}

}  // namespace

json date_value(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    std::tm utc{};
    localtime_r(&seconds, &local);
    gmtime_r(&seconds, &utc);
    const std::string offset = offset_text(local.tm_gmtoff, false);
    return {{"localDate", format_tm("%Y-%m-%d", local)},
            {"localDateTime", format_tm("%Y-%m-%dT%H:%M:%S", local) + offset},
            {"utcDateTime", format_tm("%Y-%m-%dT%H:%M:%SZ", utc)},
            {"utcOffset", offset},
            {"timeZoneAbbreviation", offset_text(local.tm_gmtoff, true)}};
}

ToolCallResult execute_date(const models::AgentToolCall& call) {
    return tool_success(call, date_value(std::chrono::system_clock::now()));
}

CoreResult<ToolCallOutcome> execute_blocking_model_tool(
    ToolId tool, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const ToolRunContext& run, const models::AgentToolCall& call,
    const ToolContextSnapshot& snapshot, const support::CancellationToken& token) {
    ToolCallOutcome outcome;
    const auto answered = [&](CoreResult<ToolCallResult> result) -> CoreResult<ToolCallOutcome> {
        if (!result) return support::unexpected(std::move(result).error());
        outcome.result = std::move(*result);
        return std::move(outcome);
    };
    switch (tool) {
        case tool_ids::kUpdatePlan:
            return answered(plan::execute_update_plan(call));
        case tool_ids::kWorkspaceList:
            return answered(read::workspace_list(*backend, call));
        case tool_ids::kWorkspaceFileSearch:
            return answered(read::workspace_file_search(*backend, call, outcome.effects, token));
        case tool_ids::kWorkspaceReadContext:
            return answered(read::workspace_read_context(*backend, call, snapshot.items,
                                                         outcome.effects, token));
        case tool_ids::kWorkspaceSearch:
            return answered(read::workspace_search(*backend, call, outcome.effects, token, &run));
        case tool_ids::kWorkspaceStat:
            return answered(read::workspace_stat(*backend, call));
        case tool_ids::kDate:
            return answered(execute_date(call));
        default:
            break;
    }
    outcome.result = tool_error(call, "unsupportedTool", kUnsupported);
    return outcome;
}

std::string tool_status_summary(const models::AgentToolCall& call, bool chinese) {
    const std::string_view name = call.name;
    if (name == "update_plan") return chinese ? "正在更新任务计划" : "Updating the task plan";
    if (name == "load_skill") return chinese ? "正在加载技能指南" : "Loading skill guidance";
    std::string target = chinese ? "工作区" : "the workspace";
    if (call.arguments.is_object()) {
        const auto path = call.arguments.find("path");
        if (path != call.arguments.end() && path->is_string() &&
            is_relative_workspace_path(path->get_ref<const std::string&>())) {
            target = path->get<std::string>();
        }
    }
    if (name == "workspace_replace_text") return (chinese ? "正在修改 " : "Editing ") + target;
    if (name == "workspace_create_file") return (chinese ? "正在新建 " : "Creating ") + target;
    if (name == "workspace_delete_file") return (chinese ? "正在删除 " : "Deleting ") + target;
    if (chinese) return "正在对 " + target + " 使用 " + call.name;
    return "Using " + call.name + " on " + target;
}

}  // namespace kesto::core::tools
