#include "kesto-core/tools/listing_tools.h"

#include <limits>
#include <string>
#include <utility>

#include "kesto-core/tools/read_tools.h"
#include "kesto-core/tools/tool_args.h"
#include "kesto-workspace/content_search.h"

namespace kesto::core::read {

using tools::line_range_value;
using tools::one_based_line;
using tools::tool_error;
using tools::tool_success;
using tools::tool_workspace_error;

namespace {

nlohmann::json revision_value(std::string_view kind, const nlohmann::json& value) {
    return {{"kind", kind}, {"value", value}};
}

nlohmann::json range_value(const protocol::SourceRange& range) {
    return line_range_value(range.start.line, range.end.line, range.end.character);
}

CoreError cancelled() {
    CoreError error;
    error.kind = CoreError::Kind::RunCancelled;
    return error;
}

nlohmann::json nullable(const char* text) {
    return text == nullptr ? nlohmann::json(nullptr) : nlohmann::json(text);
}

const char* list_reason(const std::optional<workspace::ListLimitReason>& reason) {
    if (!reason) return nullptr;
    return *reason == workspace::ListLimitReason::Entries ? "entries" : "matches";
}

const char* file_search_reason(const std::optional<protocol::FileSearchLimitReason>& reason) {
    if (!reason) return nullptr;
    switch (*reason) {
        case protocol::FileSearchLimitReason::Matches:
            return "matches";
        case protocol::FileSearchLimitReason::Entries:
            return "entries";
        case protocol::FileSearchLimitReason::WallTime:
            break;
    }
    return "wallTime";
}

const char* search_reason(const std::optional<workspace::SearchLimitReason>& reason) {
    if (!reason) return nullptr;
    switch (*reason) {
        case workspace::SearchLimitReason::Matches:
            return "matches";
        case workspace::SearchLimitReason::OutputBytes:
            return "outputBytes";
        case workspace::SearchLimitReason::WallTime:
            break;
    }
    return "wallTime";
}

nlohmann::json context_value(const std::vector<workspace::ContextLine>& lines) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& line : lines) {
        out.push_back({{"line", one_based_line(line.line)},
                       {"text", line.text},
                       {"truncated", line.truncated}});
    }
    return out;
}

nlohmann::json match_value(const workspace::ContentSearchMatch& match) {
    return {{"path", match.path},
            {"range", range_value(match.range)},
            {"lineText", match.line_text},
            {"lineTextTruncated", match.line_text_truncated},
            {"beforeContext", context_value(match.before_context)},
            {"afterContext", context_value(match.after_context)},
            {"source", match.from_disk ? "disk" : "bufferOverlay"},
            {"revision", revision_value(match.revision.kind, match.revision.value)}};
}

}  // namespace

ToolCallResult workspace_list(workspace::WorkspaceBackend& backend,
                              const models::AgentToolCall& call) {
    auto args = tool_args::parse_args<tool_args::WorkspaceListArgs>(call.arguments);
    if (!args) return tool_error(call, "invalidArguments", args.error());
    auto listing = backend.list(args->path, args->limit.value_or(100));
    if (!listing) return tool_workspace_error(call, listing.error());
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& entry : listing->entries) {
        const char* kind = entry.kind == workspace::ListEntryKind::Directory ? "directory"
                           : entry.kind == workspace::ListEntryKind::Symlink ? "symlink"
                                                                             : "file";
        entries.push_back(
            {{"path", entry.path}, {"name", entry.name}, {"kind", kind}, {"size", entry.size}});
    }
    return tool_success(call, {{"entries", std::move(entries)},
                               {"entriesScanned", listing->entries_scanned},
                               {"truncated", listing->truncated},
                               {"limitReason", nullable(list_reason(listing->limit_reason))}});
}

ToolCallResult workspace_stat(workspace::WorkspaceBackend& backend,
                              const models::AgentToolCall& call) {
    auto args = tool_args::parse_args<tool_args::WorkspaceStatArgs>(call.arguments);
    if (!args) return tool_error(call, "invalidArguments", args.error());
    auto stat = backend.stat(args->path);
    if (!stat) return tool_workspace_error(call, stat.error());
    return tool_success(
        call, {{"metadata",
                {{"path", stat->path},
                 {"kind", stat->directory ? "directory" : "file"},
                 {"size", stat->size},
                 {"source", read_source_text(source_kind(stat->source))},
                 {"revision", revision_value(stat->revision.kind, stat->revision.value)}}}});
}

CoreResult<ToolCallResult> workspace_search(workspace::WorkspaceBackend& backend,
                                            const models::AgentToolCall& call,
                                            ToolContextEffects& effects,
                                            const support::CancellationToken& token) {
    auto args = tool_args::parse_args<tool_args::WorkspaceSearchArgs>(call.arguments);
    if (!args) return tool_error(call, "invalidArguments", args.error());
    if (token.is_cancelled()) return support::unexpected(cancelled());
    workspace::ContentSearchRequest request;
    request.query = args->query;
    request.mode = args->mode == tool_args::SearchModeArg::Regex
                       ? contract::KAPWorkspaceSearchMode::regex
                       : contract::KAPWorkspaceSearchMode::literal;
    switch (args->case_mode.value_or(tool_args::SearchCaseArg::Smart)) {
        case tool_args::SearchCaseArg::Sensitive:
            request.case_mode = contract::KAPWorkspaceSearchCaseMode::sensitive;
            break;
        case tool_args::SearchCaseArg::Insensitive:
            request.case_mode = contract::KAPWorkspaceSearchCaseMode::insensitive;
            break;
        case tool_args::SearchCaseArg::Smart:
            request.case_mode = contract::KAPWorkspaceSearchCaseMode::smart;
            break;
    }
    request.whole_word = args->whole_word.value_or(false);
    if (!args->path.empty()) request.path = args->path;
    request.include_globs = args->include_globs;
    request.exclude_globs = args->exclude_globs;
    request.context_lines = args->context_lines.value_or(0);
    request.limit = args->limit.value_or(20);
    request.output_bytes = kSearchOutputBudget;
    request.include_hidden = true;
    request.include_git_ignored = false;

    auto report = backend.search_content(request, token);
    if (!report) {
        if (token.is_cancelled()) return support::unexpected(cancelled());
        return tool_workspace_error(call, report.error());
    }
    if (report->output_bytes > kSearchOutputBudget) {
        CoreError error;
        error.kind = CoreError::Kind::Workspace;
        error.workspace = workspace::WorkspaceError::read_limit(
            "workspace_search", report->output_bytes, kSearchOutputBudget);
        return support::unexpected(std::move(error));
    }
    effects.totals.text_bytes = saturating_add(effects.totals.text_bytes, report->output_bytes);
    effects.totals.scanned_bytes =
        saturating_add(effects.totals.scanned_bytes, report->bytes_scanned);
    nlohmann::json matches = nlohmann::json::array();
    for (const auto& match : report->matches) matches.push_back(match_value(match));
    return tool_success(call, {{"matches", std::move(matches)},
                               {"filesScanned", report->files_scanned},
                               {"bytesScanned", report->bytes_scanned},
                               {"outputBytes", report->output_bytes},
                               {"truncated", report->truncated},
                               {"limitReason", nullable(search_reason(report->limit_reason))}});
}

CoreResult<ToolCallResult> workspace_file_search(workspace::WorkspaceBackend& backend,
                                                 const models::AgentToolCall& call,
                                                 ToolContextEffects& effects,
                                                 const support::CancellationToken& token) {
    auto args = tool_args::parse_args<tool_args::WorkspaceFileSearchArgs>(call.arguments);
    if (!args) return tool_error(call, "invalidArguments", args.error());
    effects.totals.file_searches = saturating_add(effects.totals.file_searches, 1);
    if (token.is_cancelled()) return support::unexpected(cancelled());
    auto found = backend.search_files(args->query, args->limit.value_or(20),
                                      args->include_hidden.value_or(true), false, token);
    if (!found) {
        if (found.error().kind == workspace::WorkspaceError::Kind::Cancelled &&
            token.is_cancelled()) {
            return support::unexpected(cancelled());
        }
        return tool_workspace_error(call, found.error());
    }
    nlohmann::json matches = nlohmann::json::array();
    for (const auto& match : found->matches) matches.push_back({{"path", match.path}});
    return tool_success(call, {{"matches", std::move(matches)},
                               {"entriesScanned", found->entries_scanned},
                               {"truncated", found->truncated},
                               {"limitReason", nullable(file_search_reason(found->limit_reason))}});
}

}  // namespace kesto::core::read
