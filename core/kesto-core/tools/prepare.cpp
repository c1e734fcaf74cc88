#include "kesto-core/tools/prepare.h"

#include "kesto-core/tools/args_schema.h"
#include "kesto-support/utf8.h"

namespace kesto::core::tool_args {

using nlohmann::json;

namespace {

constexpr std::size_t kReportedErrors = 3;

void drop_comparison_parameters(ToolId id, json& arguments, std::vector<json>& adjustments) {
    if (id == tool_ids::kGitComparisonOverview) {
        drop_parameter(arguments, adjustments, "path");
    } else if (id == tool_ids::kGitComparisonDiff) {
        if (auto op = arguments.find("operation"); op != arguments.end() && *op == "diff")
            drop_parameter(arguments, adjustments, "operation");
        if (auto path = arguments.find("path"); path != arguments.end() && path->is_string()) {
            std::string_view trimmed =
                support::trim_unicode_white_space(path->get_ref<const std::string&>());
            if (trimmed.empty() || trimmed == ".") drop_parameter(arguments, adjustments, "path");
        }
    }
}

}  // namespace

void drop_parameter(json& arguments, std::vector<json>& adjustments, std::string_view name) {
    if (!arguments.is_object()) return;
    auto found = arguments.find(name);
    if (found == arguments.end()) return;
    json requested = std::move(*found);
    arguments.erase(found);
    adjustments.push_back(
        {{"ignored", true}, {"parameter", std::string(name)}, {"requested", std::move(requested)}});
}

std::optional<std::string> adjustment_note(const json& adjustment) {
    if (!adjustment.is_object()) return std::nullopt;
    auto parameter = adjustment.find("parameter");
    if (parameter == adjustment.end() || !parameter->is_string()) return std::nullopt;
    const auto& name = parameter->get_ref<const std::string&>();
    if (auto ignored = adjustment.find("ignored"); ignored != adjustment.end() && *ignored == true)
        return name + " ignored";
    auto requested = adjustment.find("requested");
    auto applied = adjustment.find("applied");
    if (requested == adjustment.end() || applied == adjustment.end()) return std::nullopt;
    return name + " " + requested->dump() + " -> " + applied->dump();
}

support::Expected<PreparedToolArgs, std::string> prepare(ToolId id, const json& arguments) {
    PreparedToolArgs prepared{arguments, {}};
    if (prepared.arguments.is_object())
        drop_comparison_parameters(id, prepared.arguments, prepared.adjustments);
    clamp_to_schema_maximum(parameters_schema(id), prepared.arguments, "", prepared.adjustments);

    auto errors = argument_validator(id).validate(prepared.arguments);
    if (errors.empty()) return prepared;
    bool pairs =
        id == tool_ids::kWorkspaceSymbolLocations || id == tool_ids::kWorkspaceCallHierarchy;
    std::string message =
        "Arguments do not match the " + std::string(tool_catalog::tool_name(id)) + " schema: ";
    for (std::size_t i = 0; i < errors.size() && i < kReportedErrors; ++i) {
        const auto& e = errors[i];
        if (i != 0) message += "; ";
        if (!e.instance_location.empty()) {
            message += e.instance_location + ": " + e.message;
        } else if (pairs && e.message.find("oneOf") != std::string::npos) {
            message +=
                "line and character must be provided together; use lineHint when only a "
                "line is known";
        } else {
            message += e.message;
        }
    }
    return support::unexpected(message + ".");
}

}  // namespace kesto::core::tool_args
