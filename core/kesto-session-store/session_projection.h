#pragma once

// The session projection: the state of one session that results from applying its
// `history.jsonl` events in order. Applying an event is where the history's consistency rules
// live: the same function decides whether a stored history can be loaded and whether a new event
// may be appended, so a history the store wrote can always be read back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-session-store/events.h"
#include "kesto-session-store/history.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/mutation.h"
#include "kesto-session-store/review.h"
#include "kesto-session-store/stored_message.h"
#include "kesto-session-store/title.h"
#include "kesto-support/sha256.h"

namespace kesto::store {

struct SessionProjection {
    std::string id{};
    std::string workspace_id{};  // never written
    SessionTitle title{};
    std::vector<StoredMessage> turns{};
    std::string state{"empty"};  // "empty", "running", "idle", "interrupted" or "failed"
    std::optional<std::string> active_run_id{};
    std::optional<SessionLineage> lineage{};
    support::UtcTime created_at{};
    support::UtcTime updated_at{};
    std::optional<support::UtcTime> pinned_at{};
    std::optional<support::UtcTime> archived_at{};
    bool deleted = false;
    ReviewState review{};

    // The indexes: committed queries and continuations (with the receipts gathered for them)
    // and which input started each run.
    review::RunInputs inputs{};
    // Replacement query message -> the message it revised.
    std::unordered_map<std::string, std::string> revisions{};
    std::unordered_set<std::string> committed_answers{};
    std::unordered_set<std::string> committed_model_responses{};
    // Run -> the answer commit digest of its response.
    std::unordered_map<std::string, support::Sha256Digest> run_terminals{};
    // The runtime notice of every committed runtime response, kept when a revision removes the
    // response from the turns: the agent log's older events still name it.
    std::unordered_map<std::string, models::AgentMessage> committed_notices{};
    // Preparations neither committed nor failed, by mutation identifier.
    std::map<std::string, WorkspaceMutationPreparation> pending_workspace_mutations{};

    // A session with no event applied yet: the title as given, its source "placeholder" for the
    // exact default title and "user" otherwise.
    static SessionProjection make(std::string session_id, std::string title,
                                  support::UtcTime created_at, std::string workspace_id);

    // Appends the compact form: id, title, createdAt, updatedAt, pinnedAt, archivedAt, turns,
    // activeRunID, state, lineage (optional keys only when present).
    void to_json(std::string& out) const;

    // The visible message with this identifier.
    const StoredMessage* find_turn(std::string_view message_id) const;

    friend bool operator==(const SessionProjection&, const SessionProjection&) = default;
};

namespace event_payload {

// The text under `key` of a payload object when present, a text and not empty; else the corrupt
// log "{key} is missing".
support::Expected<std::string, SessionStoreError> required_text(const nlohmann::json& payload,
                                                                std::string_view key);

}  // namespace event_payload

namespace history {

struct ReplayedHistory {
    SessionProjection projection;
    std::uint64_t event_count = 0;
    std::unordered_set<std::string> event_ids;
};

// Replays a history one event at a time, as it is read: the first event must create the session,
// each envelope must carry storage version 12, the next sequence and an identifier used once.
class HistoryReplayer {
  public:
    HistoryReplayer(std::string workspace_id, std::string session_id);
    support::Expected<void, SessionStoreError> apply(const StoredEvent& event);
    // The projection; a history without events is refused.
    support::Expected<ReplayedHistory, SessionStoreError> finish() &&;

  private:
    std::string workspace_id_;
    std::string session_id_;
    std::optional<SessionProjection> projection_;
    std::unordered_set<std::string> event_ids_;
    std::uint64_t count_ = 0;
};

// Rebuilds a projection from events held in memory: the first must create the session, each
// envelope must carry storage version 12, sequence i and an identifier used once.
support::Expected<ReplayedHistory, SessionStoreError> replay_events(
    std::string_view workspace_id, std::string_view session_id,
    const std::vector<StoredEvent>& events);

// Applies one event in place. A failure may leave part of the event applied: a caller that must
// keep the projection intact applies the event to a copy.
support::Expected<void, SessionStoreError> apply_event(SessionProjection& projection,
                                                       const StoredEvent& event);

// The checks the store makes on a new query and on a response before it commits them.
support::Expected<void, SessionStoreError> validate_query_message(const NewMessage& message,
                                                                  std::string_view run_id);
support::Expected<void, SessionStoreError> validate_committed_response(const StoredMessage& message,
                                                                       std::string_view run_id,
                                                                       std::string_view terminal);

// The committed-history inputs of the agent log's acceptance rule.
struct CommittedHistory {
    // Query messages and continuation controls the history committed.
    std::unordered_set<std::string> queries;
    // Final answers the history committed.
    std::unordered_set<std::string> answers;
    // Runtime notices of committed responses, by message identifier.
    std::unordered_map<std::string, models::AgentMessage> notices;
    // A query revision's new message -> the message it revised.
    std::unordered_map<std::string, std::string> revision_gate;
};
CommittedHistory committed_history(const SessionProjection& projection);
// Whether `committed` is what `committed_history` gives for the projection, without building it.
bool committed_history_matches(const CommittedHistory& committed,
                               const SessionProjection& projection);

}  // namespace history

}  // namespace kesto::store
