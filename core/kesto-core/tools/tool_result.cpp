#include "kesto-core/tools/tool_result.h"

#include <algorithm>
#include <array>
#include <limits>

namespace kesto::core {

using nlohmann::json;

namespace tools {

namespace {

using Kind = workspace::WorkspaceError::Kind;

constexpr std::string_view kUnavailable = "The workspace resource is unavailable.";
constexpr std::string_view kInvalidPath = "The requested path is not valid.";

// In the order of the kinds.
constexpr std::array<ToolErrorText, 23> kWorkspaceErrors = {{
    {"unavailable", kUnavailable},
    {"invalidPath", kInvalidPath},
    {"invalidPath", kInvalidPath},
    {"notFound", "The requested path was not found."},
    {"unsupportedContent", "The requested content cannot be read as text."},
    {"dirtyOverlayConflict",
     "Save or discard the unsaved editor changes, then start a newly authorized run."},
    {"revisionMismatch", "The file changed after it was read. Read it again before editing."},
    {"targetAlreadyExists", "The requested create target already exists."},
    {"targetNotRegularFile", "The mutation target must be a regular text file."},
    {"sensitivePathDenied", "The requested sensitive path cannot be modified."},
    {"limitExceeded", "The requested content exceeds the read limit."},
    {"staleOverlay", "The editor snapshot changed during the request."},
    {"invalidOverlay", "The editor snapshot is invalid."},
    {"invalidSearch", "The search request is not valid."},
    {"cancelled", "The workspace request was cancelled."},
    {"semanticUnavailable",
     "Semantic navigation is unavailable; use workspace search and read instead."},
    {"gitUnavailable", "This workspace is not a supported Git repository."},
    {"invalidRevision", "The requested Git revision is not allowed."},
    {"gitCommandRejected",
     "The requested Git command or option is not allowed by the read-only policy."},
    {"gitObjectNotFound", "The requested path or revision was not found in Git."},
    {"gitTimedOut", "The read-only Git query timed out."},
    {"limitExceeded", "The read-only Git query exceeded its output limit."},
    {"unavailable", kUnavailable},
}};
static_assert(static_cast<std::size_t>(Kind::Io) + 1 == kWorkspaceErrors.size());

constexpr std::uint64_t kMaxLine = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::uint32_t one_based_line(std::uint64_t zero_based) {
    return static_cast<std::uint32_t>(std::min(zero_based, kMaxLine - 1) + 1);
}

ToolCallResult tool_success(const models::AgentToolCall& call, json value) {
    return {call.call_id, call.name, {{"ok", true}, {"value", std::move(value)}}};
}

ToolCallResult tool_error(const models::AgentToolCall& call, std::string_view code,
                          std::string_view message) {
    return {call.call_id,
            call.name,
            {{"error", {{"code", std::string(code)}, {"message", std::string(message)}}},
             {"ok", false}}};
}

ToolErrorText workspace_error_text(Kind kind) {
    return kWorkspaceErrors.at(static_cast<std::size_t>(kind));
}

ToolCallResult tool_workspace_error(const models::AgentToolCall& call,
                                    const workspace::WorkspaceError& error) {
    ToolErrorText text = workspace_error_text(error.kind);
    return tool_error(call, text.code, text.message);
}

void attach_argument_adjustments(ToolCallResult& result, const std::vector<json>& adjustments) {
    if (adjustments.empty() || !result.value.is_object()) return;
    result.value["argumentAdjustments"] = adjustments;
}

json line_range_value(std::uint64_t start_line, std::uint64_t end_line,
                      std::uint64_t end_character) {
    std::uint64_t start = one_based_line(start_line);
    std::uint64_t end =
        end_character == 0 ? std::min(end_line, kMaxLine) : one_based_line(end_line);
    return {{"endLine", std::max(start, end)}, {"startLine", start}};
}

}  // namespace tools

namespace semantic {

namespace {

json with_lines(json object, const contract::KAPRange& range) {
    json lines = tools::line_range_value(range.start.line, range.end.line, range.end.character);
    object["startLine"] = lines["startLine"];
    object["endLine"] = lines["endLine"];
    return object;
}

json call_entry(const protocol::SemanticCall& call, std::string_view site_path) {
    json sites = json::array();
    for (const auto& range : call.call_sites) sites.push_back(location_entry(site_path, range));
    return {{"callSites", std::move(sites)}, {"symbol", symbol_value(call.symbol)}};
}

}  // namespace

json location_entry(std::string_view path, const contract::KAPRange& range) {
    return with_lines({{"path", std::string(path)}}, range);
}

json symbol_value(const contract::KAPSemanticSymbol& symbol) {
    return with_lines({{"detail", symbol.detail ? json(*symbol.detail) : json()},
                       {"kind", symbol.kind},
                       {"name", symbol.name},
                       {"path", symbol.location.path}},
                      symbol.location.range);
}

json incoming_call_entry(const protocol::SemanticCall& call) {
    return call_entry(call, call.symbol.location.path);
}

json outgoing_call_entry(const protocol::SemanticCall& call, std::string_view queried_path) {
    return call_entry(call, queried_path);
}

}  // namespace semantic

namespace read {

json context_line_entry(const ContextLine& line) {
    return {{"line", tools::one_based_line(line.line)},
            {"text", line.text},
            {"truncated", line.truncated}};
}

json search_match_entry(const SearchMatch& match) {
    auto lines = [](const std::vector<ContextLine>& context) {
        json out = json::array();
        for (const auto& line : context) out.push_back(context_line_entry(line));
        return out;
    };
    return {{"path", match.path},
            {"range", tools::line_range_value(match.range.start.line, match.range.end.line,
                                              match.range.end.character)},
            {"lineText", match.line_text},
            {"lineTextTruncated", match.line_text_truncated},
            {"beforeContext", lines(match.before_context)},
            {"afterContext", lines(match.after_context)},
            {"source", match.source},
            {"revision", match.revision}};
}

}  // namespace read

namespace transcript {

std::vector<ToolCallResult> invalid_final_result_results(
    const std::vector<models::AgentToolCall>& calls, std::string_view message) {
    std::vector<ToolCallResult> results;
    results.reserve(calls.size());
    for (const auto& call : calls)
        results.push_back(tools::tool_error(call, "invalidFinalResult", message));
    return results;
}

}  // namespace transcript

namespace runtime {

void comparison_tool_call_ids(const std::vector<models::AgentToolCall>& calls,
                              std::set<std::string>& ids) {
    for (const auto& call : calls) {
        if (call.name == "workspace_git_comparison_overview" ||
            call.name == "workspace_git_comparison_diff")
            ids.insert(call.call_id);
    }
}

}  // namespace runtime

namespace compaction {

std::vector<models::AgentToolCall> tool_calls_with_object_arguments(
    const std::vector<models::AgentToolCall>& calls) {
    std::vector<models::AgentToolCall> out;
    out.reserve(calls.size());
    for (const auto& call : calls) {
        bool keep = call.arguments.is_object() && !call.arguments.empty();
        out.push_back({call.call_id, call.name, keep ? call.arguments : json::object()});
    }
    return out;
}

}  // namespace compaction
}  // namespace kesto::core
