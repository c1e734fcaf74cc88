#pragma once

// The agent read model of `agent-messages.jsonl`: the identity registry, which remembers every
// identifier the log introduced with a digest of its content, and the active branch, the canonical
// conversation the model sees, filtered against what the history committed.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kesto-session-store/agent_messages.h"
#include "kesto-session-store/events.h"
#include "kesto-session-store/session_projection.h"
#include "kesto-session-store/stored_message.h"
#include "kesto-support/sha256.h"

namespace kesto::store {

namespace agent_event_type {
inline constexpr std::string_view kMessageAppended = "message.appended";
inline constexpr std::string_view kContextRebased = "context.rebased";
}  // namespace agent_event_type

// Every identifier the agent log introduced, keyed by exact bytes. Entries are never removed, so
// an identifier stays reserved for its content for the life of the session.
struct AgentIdentityRegistry {
    struct ToolCallEntry {
        std::string owner;  // the assistant message's identifier
        support::Sha256Digest digest{};
        friend bool operator==(const ToolCallEntry&, const ToolCallEntry&) = default;
    };
    std::unordered_set<std::string> event_ids;
    // Messages, continuation controls and checkpoints share one namespace.
    std::unordered_map<std::string, support::Sha256Digest> messages;
    // User messages and continuation controls: the sequence of the append that first added them.
    std::unordered_map<std::string, std::uint64_t> user_sequences;
    std::unordered_map<std::string, ToolCallEntry> tool_calls;
    std::unordered_map<std::string, support::Sha256Digest> tool_results;
    std::set<support::Sha256Digest> rebases;
    std::unordered_map<std::string, support::Sha256Digest> compactions;
    std::unordered_map<std::string, support::Sha256Digest> query_rebases;
    std::unordered_map<std::string, std::uint64_t> query_rebase_sequences;

    friend bool operator==(const AgentIdentityRegistry&, const AgentIdentityRegistry&) = default;
};

// An assistant message with tool calls, held back until every result has arrived in call order.
struct PendingToolGroup {
    AgentMessage assistant;
    std::vector<std::string> call_ids;
    std::vector<AgentMessage> results;
    bool broken = false;
};

struct ActiveBranch {
    std::optional<std::uint64_t> active_start_sequence;
    std::vector<AgentMessageEvent> active_events;
    std::vector<AgentMessage> messages;
    std::uint64_t last_sequence = 0;

    friend bool operator==(const ActiveBranch&, const ActiveBranch&) = default;
};

// SHA-256 of the compact text of a value with its object keys in byte order.
support::Sha256Digest content_digest(const nlohmann::json& value);
support::Sha256Digest message_digest(const AgentMessage& message);
support::Sha256Digest tool_call_digest(const AgentToolCall& call);

// The messages an agent-log event carries: one for an append, the list of a rebase.
struct AgentEventMessages {
    std::vector<AgentMessage> messages;
    std::optional<AgentContextRebasedPayload> rebase;
};
StoreResult<AgentEventMessages> agent_event_messages(const StoredEvent& event);

namespace agent_reducer {

// Offers one message to the branch under construction: appended, held in the pending group or
// dropped silently; only an answer or notice the history never committed and a misplaced
// checkpoint are failures.
StoreResult<void> accept_message(std::vector<AgentMessage>& branch,
                                 std::optional<PendingToolGroup>& pending,
                                 const AgentMessage& message,
                                 const history::CommittedHistory& committed);

// The branch a list gives from nothing; a tool group left incomplete at the end is a failure.
StoreResult<std::vector<AgentMessage>> collect_messages(const std::vector<AgentMessage>& messages,
                                                        const history::CommittedHistory& committed);

// The history gate of a rebase: an ungated rebase passes; one tied to a query revision passes only
// when the history revised `sourceMessageId` into the commit it names and the list ends with that
// commit's user message.
bool contains_message_id(const AgentContextRebasedPayload& payload,
                         const std::unordered_map<std::string, std::string>& revision_gate);

// Checks one decoded event against the registry and records its identities. Stops at the first
// failure keeping what it recorded before it: callers that need all or nothing use a copy.
StoreResult<void> apply_event(AgentIdentityRegistry& registry, const StoredEvent& event);

// Checks a run of consecutive events on their own: envelope, event check, sequence, identities.
StoreResult<void> replay_log(const std::vector<StoredEvent>& events);

// The identities a replay of a run of events has met so far, each event checked against those
// before it.
class ReplayIdentities {
  public:
    StoreResult<void> add(const StoredEvent& event, const AgentEventMessages& carried);

  private:
    struct Call {
        std::string owner;
        nlohmann::json value;
    };
    std::unordered_set<std::string> event_ids_;
    std::unordered_map<std::string, AgentMessage> identities_;
    std::unordered_map<std::string, std::string> tool_results_;
    std::unordered_map<std::string, Call> tool_calls_;
};

// The active branch of a run of events with what its replay met, so that one more appended event
// extends it without reading the run again. Holds the committed history it was built against.
struct ActiveWindow {
    ReplayIdentities identities;
    ActiveBranch active;
    std::optional<PendingToolGroup> pending;
    history::CommittedHistory committed;
    std::size_t events = 0;
    std::optional<std::uint64_t> last_event_sequence;
};

// The window of a run of events; its branch is `apply_rebase`'s.
StoreResult<ActiveWindow> build_window(const std::vector<StoredEvent>& events,
                                       history::CommittedHistory committed,
                                       std::uint64_t last_sequence);

// Extends a window by one "message.appended" event that follows its run, with the checks and
// result a new replay of the longer run would give. On failure the window is unusable.
StoreResult<void> extend_window(ActiveWindow& window, const StoredEvent& event);

// The active branch of a run of events that starts at the last applicable rebase (or at the
// first event).
StoreResult<ActiveBranch> apply_rebase(const std::vector<StoredEvent>& events,
                                       const history::CommittedHistory& committed,
                                       std::uint64_t last_sequence);

// The events from the last rebase that passes the gate (or all of them) to the end.
std::size_t active_start_index(const std::vector<StoredEvent>& events,
                               const std::unordered_map<std::string, std::string>& revision_gate);

}  // namespace agent_reducer

}  // namespace kesto::store
