#include "kesto-session-store/agent_reducer.h"

#include <utility>

#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/agent_rebase.h"
#include "kesto-support/utf8.h"

namespace kesto::store {
namespace {

using support::unexpected;
using M = AgentMessage;

SessionStoreError corrupt(std::string_view detail) {
    return SessionStoreError::corrupt(detail);
}

bool is_appended(const StoredEvent& event) {
    return event.type == agent_event_type::kMessageAppended;
}

}  // namespace

support::Sha256Digest content_digest(const nlohmann::json& value) {
    std::string text;
    protocol::write::append_json(text, value);
    return support::sha256(text);
}

support::Sha256Digest message_digest(const AgentMessage& message) {
    return content_digest(message.to_json_value());
}

support::Sha256Digest tool_call_digest(const AgentToolCall& call) {
    return content_digest(nlohmann::json{{"arguments", call.arguments}, {"name", call.name}});
}

StoreResult<AgentEventMessages> agent_event_messages(const StoredEvent& event) {
    AgentEventMessages out;
    if (event.type == agent_event_type::kMessageAppended) {
        nlohmann::json copy = event.payload;
        auto message = agent_message_from_value(std::move(copy));
        if (!message) return unexpected(SessionStoreError::json(message.error()));
        out.messages.push_back(std::move(*message));
        return out;
    }
    if (event.type == agent_event_type::kContextRebased) {
        nlohmann::json copy = event.payload;
        auto payload = AgentContextRebasedPayload::from_json_value(std::move(copy));
        if (!payload) return unexpected(SessionStoreError::json(payload.error()));
        out.messages = payload->messages;
        out.rebase = std::move(*payload);
        return out;
    }
    return unexpected(corrupt("unknown required agent message event type " + event.type));
}

namespace agent_reducer {

StoreResult<void> accept_message(std::vector<AgentMessage>& branch,
                                 std::optional<PendingToolGroup>& pending,
                                 const AgentMessage& message,
                                 const history::CommittedHistory& committed) {
    if (const auto* tool = std::get_if<M::Tool>(&message.value)) {
        if (!pending) return {};
        PendingToolGroup& group = *pending;
        if (group.broken || group.results.size() >= group.call_ids.size() ||
            tool->call_id != group.call_ids[group.results.size()]) {
            group.broken = true;
            return {};
        }
        group.results.push_back(message);
        if (group.results.size() == group.call_ids.size()) {
            branch.push_back(std::move(group.assistant));
            for (AgentMessage& result : group.results) branch.push_back(std::move(result));
            pending.reset();
        }
        return {};
    }
    pending.reset();
    return std::visit(
        [&](const auto& m) -> StoreResult<void> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::User> || std::is_same_v<T, M::ContinuationControl>) {
                const std::string& id = [&]() -> const std::string& {
                    if constexpr (std::is_same_v<T, M::User>) {
                        return m.message_id;
                    } else {
                        return m.control_id;
                    }
                }();
                if (committed.queries.contains(id)) branch.push_back(message);
            } else if constexpr (std::is_same_v<T, M::Assistant>) {
                if (!m.tool_calls.empty()) {
                    PendingToolGroup group{message, {}, {}, false};
                    for (const AgentToolCall& call : m.tool_calls)
                        group.call_ids.push_back(call.call_id);
                    pending = std::move(group);
                } else if (committed.answers.contains(m.message_id)) {
                    branch.push_back(message);
                } else {
                    return unexpected(
                        corrupt("final assistant message has no matching history commit"));
                }
            } else if constexpr (std::is_same_v<T, M::RuntimeNotice>) {
                const auto recorded = committed.notices.find(m.message_id);
                if (recorded == committed.notices.end() || recorded->second != message)
                    return unexpected(corrupt("runtime notice has no matching history response"));
                branch.push_back(message);
            } else if constexpr (std::is_same_v<T, M::ContextCheckpoint>) {
                if (!branch.empty())
                    return unexpected(
                        corrupt("context checkpoint must be the first active baseline message"));
                branch.push_back(message);
            }
            return {};
        },
        message.value);
}

StoreResult<std::vector<AgentMessage>> collect_messages(
    const std::vector<AgentMessage>& messages, const history::CommittedHistory& committed) {
    std::vector<AgentMessage> branch;
    std::optional<PendingToolGroup> pending;
    for (const AgentMessage& message : messages) {
        if (auto accepted = accept_message(branch, pending, message, committed); !accepted)
            return unexpected(std::move(accepted).error());
    }
    if (pending)
        return unexpected(corrupt("agent context baseline ends with an incomplete tool group"));
    return branch;
}

bool contains_message_id(const AgentContextRebasedPayload& payload,
                         const std::unordered_map<std::string, std::string>& revision_gate) {
    if (!payload.history_commit_message_id) return true;
    const auto source = revision_gate.find(*payload.history_commit_message_id);
    if (source == revision_gate.end() || payload.source_message_id != source->second) return false;
    if (payload.messages.empty()) return false;
    const auto* user = std::get_if<M::User>(&payload.messages.back().value);
    return user != nullptr && user->message_id == *payload.history_commit_message_id;
}

StoreResult<void> apply_event(AgentIdentityRegistry& r, const StoredEvent& event) {
    if (!r.event_ids.insert(event.event_id).second)
        return unexpected(corrupt("agent event identifier is duplicated"));
    auto carried = agent_event_messages(event);
    if (!carried) return unexpected(std::move(carried).error());
    const bool appended = is_appended(event);
    // A known identifier passes only when a rebase restates it with the same content.
    const auto record = [&](auto& map, const std::string& key, const support::Sha256Digest& digest,
                            std::string_view conflict) -> StoreResult<bool> {
        const auto [at, inserted] = map.try_emplace(key, digest);
        if (inserted) return true;
        if (appended || at->second != digest) return unexpected(corrupt(conflict));
        return false;
    };
    for (const AgentMessage& message : carried->messages) {
        const support::Sha256Digest digest = message_digest(message);
        if (const auto* c = std::get_if<M::ContextCheckpoint>(&message.value)) {
            if (appended)
                return unexpected(corrupt("context checkpoint appeared outside a rebase"));
            const auto [at, inserted] = r.messages.try_emplace(c->checkpoint.checkpoint_id, digest);
            if (!inserted && at->second != digest)
                return unexpected(corrupt("checkpoint ID is duplicated or conflicting"));
        } else if (const auto* c = std::get_if<M::ContinuationControl>(&message.value)) {
            auto added = record(r.messages, c->control_id, digest,
                                "agent continuation control ID is duplicated or conflicting");
            if (!added) return unexpected(std::move(added).error());
            if (*added && appended) r.user_sequences.try_emplace(c->control_id, event.sequence);
        } else if (const auto* t = std::get_if<M::Tool>(&message.value)) {
            auto added = record(r.tool_results, t->call_id, digest,
                                "agent tool result call ID is duplicated or conflicting");
            if (!added) return unexpected(std::move(added).error());
        } else {
            const std::string& id = std::visit(
                [](const auto& m) -> const std::string& {
                    if constexpr (requires { m.message_id; }) {
                        return m.message_id;
                    } else {
                        static const std::string none;
                        return none;
                    }
                },
                message.value);
            auto added =
                record(r.messages, id, digest, "agent message ID is duplicated or conflicting");
            if (!added) return unexpected(std::move(added).error());
            if (*added && appended && std::holds_alternative<M::User>(message.value))
                r.user_sequences.try_emplace(id, event.sequence);
            if (const auto* a = std::get_if<M::Assistant>(&message.value)) {
                for (const AgentToolCall& call : a->tool_calls) {
                    const AgentIdentityRegistry::ToolCallEntry entry{a->message_id,
                                                                     tool_call_digest(call)};
                    const auto [at, inserted] = r.tool_calls.try_emplace(call.call_id, entry);
                    if (!inserted && (appended || at->second != entry))
                        return unexpected(
                            corrupt("agent tool call ID is duplicated or conflicting"));
                }
            }
        }
    }
    if (appended) return {};
    r.rebases.insert(content_digest(event.payload));
    const AgentContextRebasedPayload& payload = *carried->rebase;
    if (payload.reason == "contextCompaction" && payload.compaction_id) {
        const support::Sha256Digest baseline = identity::sha256_bytes(payload.messages);
        const auto [at, inserted] = r.compactions.try_emplace(*payload.compaction_id, baseline);
        if (!inserted && at->second != baseline)
            return unexpected(corrupt("compaction ID is duplicated with a conflicting baseline"));
    } else if (payload.reason == "queryRevision" && payload.history_commit_message_id) {
        auto digest = query_rebase_digest(event.payload);
        if (!digest) return unexpected(std::move(digest).error());
        const std::string& id = *payload.history_commit_message_id;
        const auto [at, inserted] = r.query_rebases.try_emplace(id, *digest);
        if (!inserted && at->second != *digest)
            return unexpected(
                corrupt("query revision rebase commit ID was reused with different content"));
        r.query_rebase_sequences.try_emplace(id, event.sequence);
    }
    return {};
}

namespace {

// The checks of one event on its own and against the event before it.
// `previous` is the sequence of the event before it, null for a run's first.
StoreResult<void> check_envelope(const StoredEvent& event, const std::uint64_t* previous) {
    if (previous != nullptr && event.sequence != *previous + 1)
        return unexpected(corrupt("agent event sequence is not contiguous"));
    if (event.storage_version != kStorageVersion || support::is_blank(event.event_id)) {
        return unexpected(
            corrupt("invalid v2 event envelope at sequence " + std::to_string(event.sequence)));
    }
    if (auto checked = agent_rebase::validate_rebase_payload(event); !checked) return checked;
    return check_event_count(event.sequence);
}

StoreResult<void> check_envelopes(const std::vector<StoredEvent>& events) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::uint64_t* previous = i > 0 ? &events[i - 1].sequence : nullptr;
        if (auto checked = check_envelope(events[i], previous); !checked) return checked;
    }
    return {};
}

// Offers one event's messages to the branch: a rebase that passes the gate starts it again.
StoreResult<void> accept_event(ActiveBranch& active, std::optional<PendingToolGroup>& pending,
                               const StoredEvent& event, const AgentEventMessages& carried,
                               const history::CommittedHistory& committed) {
    if (carried.rebase) {
        if (!contains_message_id(*carried.rebase, committed.revision_gate)) return {};
        auto branch = collect_messages(carried.messages, committed);
        if (!branch) return unexpected(std::move(branch).error());
        active.messages = std::move(*branch);
        pending.reset();
        active.active_start_sequence = event.sequence;
        return {};
    }
    return accept_message(active.messages, pending, carried.messages.front(), committed);
}

}  // namespace

StoreResult<void> ReplayIdentities::add(const StoredEvent& event,
                                        const AgentEventMessages& carried) {
    if (!event_ids_.insert(event.event_id).second)
        return unexpected(corrupt("agent event identifier is duplicated"));
    const bool rebase = !is_appended(event);
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> seen_results;
    for (const AgentMessage& message : carried.messages) {
        if (const auto* t = std::get_if<M::Tool>(&message.value)) {
            if (!seen_results.insert(t->call_id).second)
                return unexpected(corrupt("agent event repeats a tool result call ID"));
            const auto [at, inserted] = tool_results_.try_emplace(t->call_id, t->content);
            if (!inserted && (!rebase || at->second != t->content))
                return unexpected(
                    corrupt("agent tool result call ID is duplicated or conflicting"));
            continue;
        }
        std::string id;
        std::string_view repeat;
        std::string_view conflict;
        if (const auto* c = std::get_if<M::ContextCheckpoint>(&message.value)) {
            id = c->checkpoint.checkpoint_id;
            if (!rebase || seen.contains(id))
                return unexpected(corrupt("agent event contains an invalid checkpoint identity"));
            conflict = "checkpoint ID is duplicated or conflicting";
        } else if (const auto* c = std::get_if<M::ContinuationControl>(&message.value)) {
            id = c->control_id;
            repeat = "agent event repeats a continuation control ID";
            conflict = "agent continuation control ID is duplicated or conflicting";
        } else {
            id = agent_message_identity_key(message);
            repeat = "agent event repeats a message ID";
            conflict = "agent message ID is duplicated or conflicting";
        }
        if (!seen.insert(id).second) return unexpected(corrupt(repeat));
        const auto [at, inserted] = identities_.try_emplace(id, message);
        const bool checkpoint = std::holds_alternative<M::ContextCheckpoint>(message.value);
        if (!inserted && ((!rebase && !checkpoint) || at->second != message))
            return unexpected(corrupt(conflict));
        if (const auto* a = std::get_if<M::Assistant>(&message.value)) {
            for (const AgentToolCall& call : a->tool_calls) {
                Call entry{a->message_id, {{"arguments", call.arguments}, {"name", call.name}}};
                const auto [c, added] = tool_calls_.try_emplace(call.call_id, entry);
                if (!added &&
                    (!rebase || c->second.owner != entry.owner || c->second.value != entry.value)) {
                    return unexpected(corrupt("agent tool call ID is duplicated or conflicting"));
                }
            }
        }
    }
    return {};
}

StoreResult<void> replay_log(const std::vector<StoredEvent>& events) {
    if (auto checked = check_envelopes(events); !checked) return checked;
    ReplayIdentities identities;
    for (const StoredEvent& event : events) {
        auto carried = agent_event_messages(event);
        if (!carried) return unexpected(std::move(carried).error());
        if (auto added = identities.add(event, *carried); !added) return added;
    }
    return {};
}

StoreResult<ActiveWindow> build_window(const std::vector<StoredEvent>& events,
                                       history::CommittedHistory committed,
                                       std::uint64_t last_sequence) {
    // The whole run's replay checks come before any of its branch's.
    if (auto checked = check_envelopes(events); !checked)
        return unexpected(std::move(checked).error());
    ActiveWindow window;
    std::vector<AgentEventMessages> carried;
    carried.reserve(events.size());
    for (const StoredEvent& event : events) {
        auto messages = agent_event_messages(event);
        if (!messages) return unexpected(std::move(messages).error());
        if (auto added = window.identities.add(event, *messages); !added)
            return unexpected(std::move(added).error());
        carried.push_back(std::move(*messages));
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (auto accepted =
                accept_event(window.active, window.pending, events[i], carried[i], committed);
            !accepted)
            return unexpected(std::move(accepted).error());
    }
    window.active.active_events.reserve(events.size());
    for (const StoredEvent& event : events)
        window.active.active_events.push_back(AgentMessageEvent::from(event));
    window.active.last_sequence = last_sequence;
    window.committed = std::move(committed);
    window.events = events.size();
    if (!events.empty()) window.last_event_sequence = events.back().sequence;
    return window;
}

StoreResult<void> extend_window(ActiveWindow& window, const StoredEvent& event) {
    if (!is_appended(event)) return unexpected(corrupt("agent window extended by a rebase"));
    const std::uint64_t* previous =
        window.last_event_sequence ? &*window.last_event_sequence : nullptr;
    if (auto checked = check_envelope(event, previous); !checked) return checked;
    auto carried = agent_event_messages(event);
    if (!carried) return unexpected(std::move(carried).error());
    if (auto added = window.identities.add(event, *carried); !added) return added;
    if (auto accepted =
            accept_event(window.active, window.pending, event, *carried, window.committed);
        !accepted)
        return accepted;
    window.active.active_events.push_back(AgentMessageEvent::from(event));
    window.active.last_sequence = event.sequence;
    ++window.events;
    window.last_event_sequence = event.sequence;
    return {};
}

StoreResult<ActiveBranch> apply_rebase(const std::vector<StoredEvent>& events,
                                       const history::CommittedHistory& committed,
                                       std::uint64_t last_sequence) {
    auto window = build_window(events, committed, last_sequence);
    if (!window) return unexpected(std::move(window).error());
    return std::move(window->active);
}

std::size_t active_start_index(const std::vector<StoredEvent>& events,
                               const std::unordered_map<std::string, std::string>& revision_gate) {
    for (std::size_t i = events.size(); i-- > 0;) {
        if (events[i].type != agent_event_type::kContextRebased) continue;
        nlohmann::json copy = events[i].payload;
        auto payload = AgentContextRebasedPayload::from_json_value(std::move(copy));
        if (payload && contains_message_id(*payload, revision_gate)) return i;
    }
    return 0;
}

}  // namespace agent_reducer

}  // namespace kesto::store
