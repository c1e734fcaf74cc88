// Replacing a session's active agent context with one "context.rebased" event: a compare-and-swap
// on the agent log's tail, recognised as already present when repeated.
#include "kesto-protocol/identifier.h"
#include "kesto-session-store/admission.h"
#include "kesto-session-store/agent_rebase.h"
#include "kesto-session-store/repository.h"

namespace kesto::store {

using support::unexpected;
using M = AgentMessage;

namespace {

constexpr std::string_view kContextCompaction = "contextCompaction";
constexpr std::string_view kToolsetCompatibility = "toolsetCompatibility";
constexpr std::string_view kQueryRevision = "queryRevision";
constexpr std::string_view kSessionFork = "sessionFork";

SessionStoreError corrupt(std::string_view detail) {
    return SessionStoreError::corrupt(detail);
}

StoreResult<void> check_reason(std::string_view reason, std::optional<std::uint64_t> through,
                               const std::optional<std::string>& source,
                               const std::optional<std::string>& history_commit) {
    const std::string_view no_commit =
        "only a query revision rebase may carry a history commit message ID";
    if (reason == kContextCompaction || reason == kToolsetCompatibility) {
        if (history_commit) return unexpected(corrupt(no_commit));
    } else if (reason == kQueryRevision) {
        if (!history_commit)
            return unexpected(
                corrupt("query revision rebase requires a history commit message ID"));
        if (!protocol::is_valid_durable_identifier(*history_commit))
            return unexpected(SessionStoreError::invalid_identifier());
    } else if (reason == kSessionFork) {
        if (through != 0u || !source)
            return unexpected(
                corrupt("session fork rebase requires an empty target and source response ID"));
        if (history_commit) return unexpected(corrupt(no_commit));
    } else {
        return unexpected(corrupt("agent context rebase reason is invalid"));
    }
    if (source && !protocol::is_valid_message_identifier(*source))
        return unexpected(SessionStoreError::invalid_identifier());
    return {};
}

}  // namespace

StoreResult<AgentContextUpdate> JsonlSessionRepository::rebase_agent_context(
    std::string_view workspace_id, std::string_view session_id, std::string_view reason,
    std::optional<std::uint64_t> source_through_sequence,
    std::optional<std::string> source_message_id,
    std::optional<std::string> history_commit_message_id, std::vector<AgentMessage> messages) {
    if (auto checked = check_reason(reason, source_through_sequence, source_message_id,
                                    history_commit_message_id);
        !checked)
        return unexpected(std::move(checked).error());
    for (const AgentMessage& message : messages) {
        if (auto admitted = admit_agent_message(message); !admitted)
            return unexpected(std::move(admitted).error());
    }
    if (auto baseline = agent_rebase::validate_baseline(messages); !baseline)
        return unexpected(std::move(baseline).error());

    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    auto handle = reconcile_agent_log(workspace_id, session_id);
    if (!handle) return unexpected(std::move(handle).error());
    AgentModelEntry& entry = **handle;
    const std::uint64_t tail = entry.model.last_sequence;
    if (source_through_sequence && *source_through_sequence > tail)
        return unexpected(corrupt("agent context rebase source sequence is in the future"));

    AgentContextRebasedPayload payload;
    payload.reason = std::string(reason);
    payload.source_through_sequence = source_through_sequence;
    payload.source_message_id = std::move(source_message_id);
    payload.history_commit_message_id = std::move(history_commit_message_id);
    payload.messages = std::move(messages);
    const std::vector<AgentMessage>& replacement = payload.messages;

    auto current = [&]() -> StoreResult<AgentContextUpdate> {
        auto state = session_state(workspace_id, session_id);
        if (!state) return unexpected(std::move(state).error());
        auto view = active_agent_messages(workspace_id, session_id, state->projection, entry);
        if (!view) return unexpected(std::move(view).error());
        return AgentContextUpdate{std::move(*view), {}};
    };
    const AgentIdentityRegistry& registry = entry.model.registry;
    if (reason == kContextCompaction) {
        const auto* checkpoint =
            replacement.empty() ? nullptr
                                : std::get_if<M::ContextCheckpoint>(&replacement.front().value);
        if (checkpoint == nullptr)
            return unexpected(corrupt("context compaction requires a leading checkpoint"));
        if (auto known = registry.compactions.find(checkpoint->checkpoint.checkpoint_id);
            known != registry.compactions.end()) {
            if (known->second == identity::sha256_bytes(replacement)) return current();
            return unexpected(corrupt("compaction ID was reused with a different baseline"));
        }
    } else {
        const nlohmann::json value = payload.to_value();
        if (registry.rebases.contains(content_digest(value))) return current();
        if (reason == kQueryRevision) {
            if (auto known = registry.query_rebases.find(*payload.history_commit_message_id);
                known != registry.query_rebases.end()) {
                auto digest = query_rebase_digest(value);
                if (!digest) return unexpected(std::move(digest).error());
                if (known->second == *digest) return current();
                return unexpected(
                    corrupt("query revision rebase commit ID was reused with different content"));
            }
        }
    }
    if (source_through_sequence != tail)
        return unexpected(
            corrupt("agent context rebase did not compare-and-swap the exact process tail"));

    auto state = session_state(workspace_id, session_id);
    if (!state) return unexpected(std::move(state).error());
    auto active = active_agent_messages(workspace_id, session_id, state->projection, entry);
    if (!active) return unexpected(std::move(active).error());
    if (reason == kContextCompaction) {
        auto plan = agent_rebase::plan_compaction(active->messages, replacement);
        if (!plan) return unexpected(std::move(plan).error());
        payload.source_digest = std::move(plan->source_digest);
        payload.compaction_id = std::move(plan->compaction_id);
        payload.compaction_record = std::move(plan->record);
        payload.replaced_message_identities = std::move(plan->replaced_message_identities);
    } else if (reason == kSessionFork) {
        payload.source_digest = identity::sha256_text(replacement);
    }
    if (auto boundary = agent_rebase::check_source_boundary(payload, active->messages); !boundary)
        return unexpected(std::move(boundary).error());
    return append_agent_event(workspace_id, session_id, *handle, agent_event_type::kContextRebased,
                              payload.to_value());
}

}  // namespace kesto::store
