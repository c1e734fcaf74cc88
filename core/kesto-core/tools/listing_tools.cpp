#include "kesto-core/tools/listing_tools.h"

#include <algorithm>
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

CoreError scope_not_readable() {
    CoreError error;
    error.kind = CoreError::Kind::ScopeNotReadable;
    return error;
}

bool position_before(std::uint32_t line_a, std::uint32_t character_a, std::uint32_t line_b,
                     std::uint32_t character_b) {
    return line_a < line_b || (line_a == line_b && character_a <= character_b);
}

void log_search_metrics(const ToolRunContext& run, const models::AgentToolCall& call,
                        const workspace::ContentSearchReport& report, const char* limit_reason) {
    if (!run.log) return;
    LogEvent event;
    event.level = LogLevel::Info;
    event.target = "kesto_core::tools::read";
    event.message = "workspace search metrics";
    event.fields = {{"session_id", run.session_id},
                    {"run_id", run.run_id},
                    {"tool_call_id", call.call_id},
                    {"files_scanned", report.files_scanned},
                    {"bytes_scanned", report.bytes_scanned},
                    {"output_bytes", report.output_bytes},
                    {"limit_reason", std::string(limit_reason == nullptr ? "none" : limit_reason)}};
    run.log(event);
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
                                            const support::CancellationToken& token,
                                            const ToolRunContext* run) {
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
    const char* limit_reason = search_reason(report->limit_reason);
    if (run != nullptr) log_search_metrics(*run, call, *report, limit_reason);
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
                               {"limitReason", nullable(limit_reason)}});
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

CoreResult<ToolCallResult> workspace_read_context(workspace::WorkspaceBackend& backend,
                                                  const models::AgentToolCall& call,
                                                  const std::vector<ContextItem>& items,
                                                  ToolContextEffects& effects,
                                                  const support::CancellationToken& token) {
    auto args = tool_args::parse_args<tool_args::WorkspaceReadContextArgs>(call.arguments);
    if (!args) return tool_error(call, "invalidArguments", args.error());
    const auto found = std::find_if(items.begin(), items.end(), [&](const ContextItem& item) {
        return item.id == args->reference_id;
    });
    if (found == items.end()) {
        return tool_error(call, "unknownContextReference",
                          "The requested starting-context reference does not exist.");
    }
    const ContextItem& item = *found;
    if (item.kind == ContextItemKind::Directory || item.kind == ContextItemKind::Workspace) {
        return tool_error(call, "invalidArguments",
                          "Directory and workspace references must be explored with "
                          "workspace_list, workspace_search, or workspace_read.");
    }
    const auto touch = [&](bool complete) {
        effects.effects.emplace_back(PathTouchedEffect{args->reference_id, complete});
    };
    touch(false);
    if (!item.path) return support::unexpected(scope_not_readable());
    if (token.is_cancelled()) return support::unexpected(cancelled());

    const bool selection = item.kind == ContextItemKind::Selection;
    std::optional<workspace::LineRange> window;
    if (item.range) {
        // The end line is always read whole.
        window =
            workspace::LineRange{item.range->start_line, std::uint64_t{item.range->end_line} + 1};
    }
    const std::uint64_t budget =
        args->max_bytes ? *args->max_bytes
                        : (selection ? kContextSelectionReadDefault : kContextFileReadDefault);
    auto read = backend.read(*item.path, window, budget);
    if (!read) return tool_workspace_error(call, read.error());
    effects.totals.text_bytes = saturating_add(effects.totals.text_bytes, read->content.size());
    if (item.revision && !json_values_equal(read->revision.value, *item.revision)) {
        return tool_error(call, "staleContext",
                          "The referenced editor snapshot changed during the read; ask the user to "
                          "add the context again.");
    }

    DocumentRead document = document_read(*read);
    if (item.range) {
        const TextRange& wanted = *item.range;
        if (selection) {
            const TextRange& got = document.range;
            const bool covered = position_before(got.start_line, got.start_character,
                                                 wanted.start_line, wanted.start_character) &&
                                 position_before(wanted.end_line, wanted.end_character,
                                                 got.end_line, got.end_character);
            if (!covered) {
                touch(false);
                return tool_error(call, "limitExceeded",
                                  "The exact selection exceeds the bounded context-read limit. "
                                  "Read smaller line windows with workspace_read.");
            }
        }
        auto narrowed = evidence::narrow_document(document, wanted);
        if (!narrowed) {
            return tool_error(call, "invalidContextRange",
                              "The exact selection range is no longer readable.");
        }
        document = std::move(*narrowed);
    } else if (selection) {
        return support::unexpected(scope_not_readable());
    }

    const bool truncated = document.truncated;
    nlohmann::json value = document_value(document, "maxBytes");
    value["referenceId"] = args->reference_id;
    value["exactContentIncluded"] = !truncated;
    effects.record_document(std::move(document), !selection && !item.range && !truncated, true,
                            item.ordinal);
    touch(!truncated);
    return tool_success(call, std::move(value));
}

}  // namespace kesto::core::read
