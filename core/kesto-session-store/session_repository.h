#pragma once

// The session store's port: the synchronous operations through which the core runtime, the run
// orchestrator and the tools reach the store. JsonlSessionRepository (repository.h) implements it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kesto-models/agent_message.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/review.h"
#include "kesto-session-store/agent_reducer.h"
#include "kesto-session-store/io.h"
#include "kesto-session-store/mutation.h"
#include "kesto-session-store/session_projection.h"
#include "kesto-session-store/subagent.h"

namespace kesto::store {

// One appended history event as the core runtime publishes it ("session/event").
using SessionHistoryEvent = protocol::rpc::SessionEventParams;
using SessionEvent = SessionHistoryEvent;

inline constexpr std::uint32_t kSessionEventSchemaVersion = 14;
inline constexpr std::uint64_t kMaxVisibleTurns = 100000;
inline constexpr std::uint32_t kMaxTurnPageLimit = 200;
inline constexpr std::size_t kProjectionCacheEntries = 8;
inline constexpr std::uint64_t kProjectionCacheBytes = 67108864;

SessionHistoryEvent history_event_record(std::string_view workspace_id, std::string_view session_id,
                                         const StoredEvent& event);

// The result of an operation that appends to a session's history.
struct SessionUpdate {
    std::vector<SessionHistoryEvent> events;
    SessionProjection projection;

    static SessionUpdate unchanged(const SessionProjection& projection) { return {{}, projection}; }
};

struct SessionListing {
    std::vector<StoredSessionSummary> sessions;  // newest update first
    std::vector<std::string> unreadable;         // bytewise ascending
};

struct SessionDeletion {
    std::string session_id;
    std::vector<SessionHistoryEvent> events;  // exactly one "session.deleted"
};

// One page of visible turns: the projection's summary fields with only the page's turns.
struct SessionTurnPage {
    SessionProjection projection;
    bool has_earlier_turns = false;
};

struct ReviewFindingPage {
    std::vector<ReviewFinding> findings;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> next_offset;  // none on the last page
};

struct PendingWorkspaceMutation {
    std::string workspace_id;
    std::string session_id;
    WorkspaceMutationPreparation preparation;
};

// The active agent conversation of a session: the sequence of the rebase that began it (none when
// no rebase applies), the active window's events, the messages a model request is built from and
// the log's last sequence.
using AgentContextView = ActiveBranch;

// The result of an agent-log write: the context after the call and the events it wrote (none
// when the same message or rebase was already present).
struct AgentContextUpdate {
    AgentContextView context;
    std::vector<AgentMessageEvent> events;
};

// Where the next line of `agent-messages.jsonl` starts and the sequence it must carry.
struct AgentProcessCursor {
    std::uint64_t offset = 0;
    std::uint64_t next_sequence = 1;
    friend bool operator==(const AgentProcessCursor&, const AgentProcessCursor&) = default;
};

struct AgentProcessPage {
    std::vector<AgentMessageEvent> events;
    std::optional<AgentProcessCursor> next_cursor;  // none once the log's end is reached
};

// The log of one explorer subagent of a parent run.
struct SubagentLogIdentity {
    std::string workspace_id;
    std::string session_id;
    std::string parent_run_id;
    std::string child_id;
    friend auto operator<=>(const SubagentLogIdentity&, const SubagentLogIdentity&) = default;
};

struct SubagentLogCursor {
    std::uint64_t offset = 0;
    std::uint64_t sequence = 1;
    friend bool operator==(const SubagentLogCursor&, const SubagentLogCursor&) = default;
};

struct SubagentLogPage {
    std::vector<SubagentEventV1> events;
    std::optional<SubagentLogCursor> next_cursor;
    bool unfinished = true;  // no finish record in the log
};

// What a replay of `history.jsonl` gives: the projection, the log's event identifiers and its last
// sequence.
struct SessionState {
    SessionProjection projection;
    std::unordered_set<std::string> event_ids;
    std::uint64_t last_sequence = 0;
};

// The durable audit of workspace mutations, the part of the store the mutation tools use.
class WorkspaceMutationAudit {
  public:
    virtual ~WorkspaceMutationAudit() = default;

    // The durable audit of workspace mutations: "mutation.prepared" before a file is touched,
    // then "mutation.committed" or "mutation.failed". Each answers the event it appended.
    virtual StoreResult<SessionEvent> prepare_workspace_mutation(
        std::string_view workspace_id, std::string_view session_id,
        const WorkspaceMutationPreparation& preparation) = 0;
    virtual StoreResult<SessionEvent> commit_workspace_mutation(
        std::string_view workspace_id, std::string_view session_id, std::string_view mutation_id,
        WorkspaceMutationCommitSource source) = 0;
    virtual StoreResult<SessionEvent> fail_workspace_mutation(std::string_view workspace_id,
                                                              std::string_view session_id,
                                                              std::string_view mutation_id,
                                                              bool recovered) = 0;
};

// The store's synchronous port. Every operation runs on the caller's thread.
class SessionRepository : public WorkspaceMutationAudit {
  public:
    // Review findings against a session's model answers; a repeated request changes nothing.
    virtual StoreResult<ReviewFinding> record_review_finding(
        const protocol::ReviewRecordParams& request) = 0;
    virtual StoreResult<ReviewFinding> update_review_finding(
        const protocol::ReviewUpdateParams& request) = 0;
    virtual StoreResult<ReviewFindingPage> review_findings(std::string_view workspace_id,
                                                           std::string_view session_id,
                                                           std::uint64_t offset,
                                                           std::uint64_t limit) = 0;

    // The logs of explorer subagents. Writes are allowed only while the parent run is the
    // session's active run and only to a log this process began; reads at any time.
    virtual StoreResult<SubagentLogIdentity> begin_subagent(std::string_view workspace_id,
                                                            std::string_view session_id,
                                                            const SubagentStart& start) = 0;
    // Bytes added to the log; 0 when the same record was already there.
    virtual StoreResult<std::uint64_t> append_subagent_message(const SubagentLogIdentity& identity,
                                                               const AgentMessage& message) = 0;
    virtual StoreResult<std::uint64_t> finish_subagent(const SubagentLogIdentity& identity,
                                                       const nlohmann::json& payload) = 0;
    virtual StoreResult<SubagentLogPage> read_subagent_page(std::string_view workspace_id,
                                                            std::string_view session_id,
                                                            std::string_view parent_run_id,
                                                            std::string_view child_id,
                                                            std::optional<SubagentLogCursor> cursor,
                                                            std::uint64_t limit) = 0;

    virtual StoreResult<SessionListing> list(std::string_view workspace_id) = 0;
    virtual StoreResult<SessionUpdate> create(std::string_view workspace_id,
                                              std::string_view title) = 0;
    // A new session with the visible conversation up to and including the answer
    // `through_turn_id` and the agent context that answer ended. A repeated request (same
    // request identifier, source, turn and trimmed title) answers the first fork unchanged.
    virtual StoreResult<SessionUpdate> fork(std::string_view workspace_id,
                                            std::string_view source_session_id,
                                            std::string_view through_turn_id,
                                            std::string_view fork_request_id,
                                            std::string_view title) = 0;
    virtual StoreResult<SessionProjection> read(std::string_view workspace_id,
                                                std::string_view session_id) = 0;
    virtual StoreResult<SessionTurnPage> read_page(std::string_view workspace_id,
                                                   std::string_view session_id,
                                                   std::optional<std::string_view> before_turn_id,
                                                   std::uint64_t limit) = 0;
    virtual StoreResult<SessionUpdate> rename(std::string_view workspace_id,
                                              std::string_view session_id,
                                              std::string_view title) = 0;
    virtual StoreResult<SessionUpdate> set_pinned(std::string_view workspace_id,
                                                  std::string_view session_id, bool pinned) = 0;
    virtual StoreResult<SessionUpdate> set_archived(std::string_view workspace_id,
                                                    std::string_view session_id, bool archived) = 0;
    virtual StoreResult<std::optional<SessionUpdate>> rename_generated_title(
        std::string_view workspace_id, std::string_view session_id,
        std::string_view based_on_message_id, std::string_view title) = 0;
    virtual StoreResult<SessionDeletion> delete_session(std::string_view workspace_id,
                                                        std::string_view session_id) = 0;
    virtual StoreResult<std::vector<SessionDeletion>> clear(std::string_view workspace_id) = 0;
    virtual StoreResult<std::vector<PendingWorkspaceMutation>> pending_workspace_mutations(
        std::string_view workspace_id) = 0;

    // Keeps a query image's bytes in the session once; an existing file must hold the same bytes.
    virtual StoreResult<void> store_image_asset(std::string_view workspace_id,
                                                std::string_view session_id,
                                                const models::AgentImage& image) = 0;
    // Fills the image's bytes from the session's file, checked against its size and digest; on
    // failure the image is left as it was.
    virtual StoreResult<void> load_image_asset(std::string_view workspace_id,
                                               std::string_view session_id,
                                               models::AgentImage& image) = 0;

    // The input that opens a run: a new query, a revision of an earlier query of the session, or
    // a continuation of an interrupted run. Its intent must already be in the agent log. A
    // repeated identical submission changes nothing.
    virtual StoreResult<SessionUpdate> start_run(std::string_view workspace_id,
                                                 std::string_view session_id,
                                                 std::string_view run_id, NewMessage message) = 0;
    virtual StoreResult<SessionUpdate> start_revised_run(std::string_view workspace_id,
                                                         std::string_view session_id,
                                                         std::string_view target_message_id,
                                                         std::string_view run_id,
                                                         NewMessage message) = 0;
    virtual StoreResult<SessionUpdate> start_continuation(std::string_view workspace_id,
                                                          std::string_view session_id,
                                                          std::string_view control_id,
                                                          ContinuationCommitIdentity identity) = 0;
    // Commits the run's final answer (or runtime notice) as "response.committed", closing the
    // run. A repeated identical answer changes nothing.
    virtual StoreResult<SessionUpdate> finish_run(std::string_view workspace_id,
                                                  std::string_view session_id,
                                                  std::string_view run_id,
                                                  std::string_view terminal,
                                                  std::optional<NewMessage> answer) = 0;

    // The agent's own conversation (`agent-messages.jsonl`).
    virtual StoreResult<AgentContextView> read_agent_messages(std::string_view workspace_id,
                                                              std::string_view session_id) = 0;
    // The raw log read forward for the activity view; `limit` 1 to 512.
    virtual StoreResult<AgentProcessPage> read_agent_process_page(
        std::string_view workspace_id, std::string_view session_id,
        std::optional<AgentProcessCursor> cursor, std::uint64_t limit) = 0;
    virtual StoreResult<AgentContextUpdate> append_agent_message(std::string_view workspace_id,
                                                                 std::string_view session_id,
                                                                 const AgentMessage& message) = 0;
    // `append_agent_message` for a caller that keeps its own conversation: only the events
    // written, without a copy of the whole active context.
    virtual StoreResult<std::vector<AgentMessageEvent>> record_agent_message(
        std::string_view workspace_id, std::string_view session_id, const AgentMessage& message) {
        auto appended = append_agent_message(workspace_id, session_id, message);
        if (!appended) return support::unexpected(std::move(appended).error());
        return std::move(appended->events);
    }
    // Replaces the active context with `messages` ("contextCompaction", "toolsetCompatibility",
    // "queryRevision" or "sessionFork"), written only while the log's last sequence is still
    // `source_through_sequence`.
    virtual StoreResult<AgentContextUpdate> rebase_agent_context(
        std::string_view workspace_id, std::string_view session_id, std::string_view reason,
        std::optional<std::uint64_t> source_through_sequence,
        std::optional<std::string> source_message_id,
        std::optional<std::string> history_commit_message_id,
        std::vector<AgentMessage> messages) = 0;
};

}  // namespace kesto::store
