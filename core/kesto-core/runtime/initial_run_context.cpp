#include "kesto-core/runtime/initial_run_context.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "kesto-core/context/opening_request.h"
#include "kesto-core/models/plan_items.h"
#include "kesto-core/run/request.h"
#include "kesto-core/tools/read_tools.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::core {

namespace {

using Kind = CoreError::Kind;

support::Unexpected<CoreError> not_readable() {
    return support::unexpected(CoreError::of(Kind::ScopeNotReadable));
}

TextRange text_range(const protocol::SourceRange& range) {
    return {range.start.line, range.start.character, range.end.line, range.end.character};
}

protocol::SourceRange source_range(const TextRange& range) {
    protocol::SourceRange out;
    out.start.line = range.start_line;
    out.start.character = range.start_character;
    out.end.line = range.end_line;
    out.end.character = range.end_character;
    return out;
}

bool before(std::uint32_t line_a, std::uint32_t char_a, std::uint32_t line_b,
            std::uint32_t char_b) {
    return line_a < line_b || (line_a == line_b && char_a < char_b);
}

bool same_location(const ScopeLocation& a, const ScopeLocation& b) {
    const bool revisions = a.revision.has_value() == b.revision.has_value() &&
                           (!a.revision || json_values_equal(*a.revision, *b.revision));
    return a.kind == b.kind && a.path == b.path && a.range == b.range && revisions;
}

models::StartingReferenceKind reference_kind(ContextItemKind kind) {
    switch (kind) {
        case ContextItemKind::Selection:
            return models::StartingReferenceKind::Selection;
        case ContextItemKind::Directory:
            return models::StartingReferenceKind::Directory;
        case ContextItemKind::Workspace:
            return models::StartingReferenceKind::Workspace;
        case ContextItemKind::File:
            break;
    }
    return models::StartingReferenceKind::File;
}

DocumentRead document_read(const workspace::ReadResult& read) {
    DocumentRead out;
    out.path = read.path;
    out.text = read.content;
    out.revision_kind = read.revision.kind;
    out.revision_value = read.revision.value;
    out.range = text_range(read.range);
    out.truncated = read.truncated;
    out.source = read::source_kind(read.source);
    return out;
}

// Reads the exact text of every selection item, marking the items read; the documents are
// returned in reading order, to be recorded once the collected context holds the marked items.
support::Expected<std::vector<std::pair<DocumentRead, std::uint64_t>>, CoreError> read_selections(
    workspace::WorkspaceBackend& backend, std::vector<ContextItem>& items,
    const support::CancellationToken& token) {
    std::vector<std::pair<DocumentRead, std::uint64_t>> documents;
    std::uint64_t used = 0;
    for (auto& item : items) {
        if (item.kind != ContextItemKind::Selection || !item.path || !item.range) continue;
        if (token.is_cancelled()) return support::unexpected(CoreError::of(Kind::Cancelled));
        if (used >= runtime::kSelectionBytes) break;
        const std::uint64_t allowance =
            std::min(runtime::kSelectionReadBytes, runtime::kSelectionBytes - used);
        const TextRange& range = *item.range;
        auto read = backend.read(
            *item.path, workspace::LineRange{range.start_line, std::uint64_t{range.end_line} + 1},
            allowance);
        if (!read) {
            const auto kind = read.error().kind;
            if (kind == workspace::WorkspaceError::Kind::UnsupportedContent ||
                kind == workspace::WorkspaceError::Kind::ReadLimitExceeded)
                continue;
            return support::unexpected(CoreError::from_workspace(std::move(read).error()));
        }
        if (item.revision && !json_values_equal(*item.revision, read->revision.to_json_value()))
            return not_readable();
        used += read->content.empty() && read->truncated ? allowance : read->content.size();
        const TextRange got = text_range(read->range);
        const bool covers =
            !before(range.start_line, range.start_character, got.start_line, got.start_character) &&
            !before(got.end_line, got.end_character, range.end_line, range.end_character);
        if (!covers) continue;
        auto narrowed = evidence::narrow_document(document_read(*read), range);
        if (!narrowed) return not_readable();
        if (narrowed->text.size() > allowance) continue;
        documents.emplace_back(std::move(*narrowed), item.ordinal);
        item.read = true;
    }
    return documents;
}

// The positions of the window between the first of the queries and the interrupted run's last
// notice, when the query comes first.
std::optional<std::pair<std::size_t, std::size_t>> interrupted_window(
    const std::vector<models::AgentMessage>& messages,
    const std::unordered_set<std::string>& query_ids, std::string_view interrupted_run_id) {
    std::optional<std::size_t> query;
    for (std::size_t i = 0; i < messages.size() && !query; ++i) {
        const auto* user = std::get_if<models::AgentMessage::User>(&messages[i].value);
        if (user && query_ids.contains(user->message_id)) query = i;
    }
    std::optional<std::size_t> notice;
    for (std::size_t i = messages.size(); i-- > 0 && !notice;) {
        const auto* runtime = std::get_if<models::AgentMessage::RuntimeNotice>(&messages[i].value);
        if (runtime && runtime->notice.run_id == interrupted_run_id) notice = i;
    }
    if (!query || !notice || *query >= *notice) return std::nullopt;
    return std::pair{*query, *notice};
}

// Calls the tool messages of the window that answer calls of the named tools, in order.
template <class Visit>
void visit_answers(const std::vector<models::AgentMessage>& messages, std::size_t from,
                   std::size_t to, const std::unordered_set<std::string_view>& tools, Visit visit) {
    std::unordered_set<std::string> calls;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (const auto* assistant =
                std::get_if<models::AgentMessage::Assistant>(&messages[i].value)) {
            for (const auto& call : assistant->tool_calls) {
                if (tools.contains(call.name)) calls.insert(call.call_id);
            }
        } else if (const auto* tool = std::get_if<models::AgentMessage::Tool>(&messages[i].value)) {
            if (calls.contains(tool->call_id) && visit(tool->content)) return;
        }
    }
}

}  // namespace

namespace runtime {

bool belongs_to_workspace(std::string_view workspace_id, const protocol::RunScope& scope) {
    if (scope.workspace_id != workspace_id) return false;
    if (scope.type != protocol::ScopeKind::Set) return true;
    if (scope.items.empty()) return false;
    return std::all_of(scope.items.begin(), scope.items.end(), [&](const protocol::RunScope& item) {
        return belongs_to_workspace(workspace_id, item);
    });
}

support::Expected<std::vector<ScopeLocation>, CoreError> scope_locations(
    const protocol::RunScope& scope) {
    std::vector<ScopeLocation> locations;
    switch (scope.type) {
        case protocol::ScopeKind::Selection:
            if (!scope.path || !scope.range) return not_readable();
            locations.push_back(
                {scope.path, ContextItemKind::Selection, text_range(*scope.range), scope.revision});
            break;
        case protocol::ScopeKind::File:
            if (!scope.path) return not_readable();
            locations.push_back({scope.path, ContextItemKind::File, std::nullopt, scope.revision});
            break;
        case protocol::ScopeKind::Directory:
            if (!scope.path) return not_readable();
            locations.push_back(
                {scope.path, ContextItemKind::Directory, std::nullopt, scope.revision});
            break;
        case protocol::ScopeKind::Workspace:
            locations.push_back({std::nullopt, ContextItemKind::Workspace, std::nullopt, {}});
            break;
        case protocol::ScopeKind::Set:
            for (const auto& item : scope.items) {
                auto nested = scope_locations(item);
                if (!nested) return nested;
                locations.insert(locations.end(), nested->begin(), nested->end());
            }
            break;
        default:
            break;
    }
    return locations;
}

support::Expected<InitialRunContext, CoreError> initial_run_context(
    workspace::WorkspaceBackend& backend, const protocol::RunStartParams& params,
    std::vector<models::AgentMessage> message_base, std::vector<models::AgentImage> images,
    const std::optional<ContinuationControlInput>& continuation,
    const support::CancellationToken& token) {
    auto locations = scope_locations(params.scope);
    if (!locations) return support::unexpected(std::move(locations).error());
    std::vector<ScopeLocation> distinct;
    for (auto& location : *locations) {
        const bool seen = std::any_of(distinct.begin(), distinct.end(), [&](const auto& earlier) {
            return same_location(earlier, location);
        });
        if (!seen) distinct.push_back(std::move(location));
    }
    std::vector<ContextItem> items;
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        ContextItem item;
        item.id = "context_" + std::to_string(i + 1);
        item.path = distinct[i].path;
        item.range = distinct[i].range;
        item.kind = distinct[i].kind;
        item.revision = distinct[i].revision;
        item.ordinal = i;
        items.push_back(std::move(item));
    }
    auto selections = read_selections(backend, items, token);
    if (!selections) return support::unexpected(std::move(selections).error());
    CollectedContext collected(items);
    for (const auto& [document, ordinal] : *selections)
        collected.record_document(backend.workspace_id(), document, false, true, ordinal);

    InitialRunContext context;
    const auto& settings = params.settings;
    context.evidence_contract = git_target_for_query(params.prompt, params.scope);
    context.system_prompt = prompt::render_agent_system_prompt(
                                settings.response_language, settings.answer_preferences,
                                context.evidence_contract.target, settings.workspace_write_enabled,
                                settings.exploration.max_concurrent)
                                .system_prompt;
    context.opening_messages = std::move(message_base);
    const auto comparison = params.scope.find_git_comparison();
    if (comparison) context.git_comparison = protocol::write::to_value(*comparison);
    if (continuation) {
        context.opening_messages.push_back(
            models::AgentMessage{models::AgentMessage::ContinuationControl{
                continuation->control_id, continuation->interrupted_run_id,
                continuation->source_query_message_id,
                models::agent_continuation_control_content(
                    continuation->interrupted_run_id, continuation->source_query_message_id)}});
    } else {
        models::UserMessageContentInput input;
        input.query = params.prompt;
        for (const auto& item : items) {
            models::StartingContextReference reference;
            reference.label = item.id;
            reference.kind = reference_kind(item.kind);
            reference.path = item.path;
            if (item.range) reference.range = source_range(*item.range);
            reference.content_included = item.read;
            input.references.push_back(std::move(reference));
        }
        input.git_comparison = comparison;
        context.opening_messages.push_back(models::AgentMessage{models::AgentMessage::User{
            params.query_message_id, models::agent_user_message_content(input),
            std::move(images)}});
    }
    context.collected = std::move(collected);
    auto request = core::context::opening_request(
        context.system_prompt, orchestrator::run_tool_definitions(params), context.opening_messages,
        context.opening_messages.size() - 1, context.collected, settings);
    context.collected_context_block = std::move(request.collected_context.text);
    context.estimate = request.estimate;
    return context;
}

std::optional<std::vector<models::RunPlanItem>> latest_plan(
    const std::vector<models::AgentMessage>& messages,
    const std::unordered_set<std::string>& query_ids, std::string_view interrupted_run_id) {
    auto window = interrupted_window(messages, query_ids, interrupted_run_id);
    if (!window) return std::nullopt;
    std::optional<std::vector<models::RunPlanItem>> plan;
    visit_answers(messages, window->first, window->second, {"update_plan"},
                  [&](const std::string& content) {
                      auto value = nlohmann::json::parse(content, nullptr, false);
                      if (value.is_discarded() || !value.is_object()) return false;
                      auto items = value.contains("value") && value["value"].is_object() &&
                                           value["value"].contains("plan")
                                       ? plan_items_from_value(value["value"]["plan"])
                                       : plan_items_from_value(nlohmann::json());
                      if (items) plan = std::move(*items);
                      return false;
                  });
    return plan;
}

bool comparison_already_inspected(const std::vector<models::AgentMessage>& messages,
                                  const std::unordered_set<std::string>& query_ids,
                                  std::string_view interrupted_run_id) {
    auto window = interrupted_window(messages, query_ids, interrupted_run_id);
    if (!window) return false;
    bool inspected = false;
    visit_answers(messages, window->first, window->second,
                  {"workspace_git_comparison_overview", "workspace_git_comparison_diff"},
                  [&](const std::string& content) {
                      auto value = nlohmann::json::parse(content, nullptr, false);
                      inspected = value.is_object() && value.contains("ok") && value["ok"] == true;
                      return inspected;
                  });
    return inspected;
}

}  // namespace runtime

}  // namespace kesto::core
