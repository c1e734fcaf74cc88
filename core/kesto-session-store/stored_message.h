#pragma once

// The visible messages of a session (StoredMessage), the message a caller hands over to be stored
// (NewMessage), a session's summary and its fork lineage. Each is written in its direct form
// (compact JSON, keys in declaration order) or its value form (an untyped object, keys in byte
// order), and read back by the record reader; both are driven by the RecordTraits below.
//
// kesto::protocol has a summary and the contract a lineage of the same keys, but they hold times
// as text, the lineage's depth as u64 and write only the value form; the store's records read and
// write their own widths and orders, so they are kept apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/agent_message.h"
#include "kesto-models/runtime_notice.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-session-store/events.h"
#include "kesto-session-store/mutation.h"
#include "kesto-support/rfc3339.h"

namespace kesto::store {

// The agent conversation's records that stored messages nest.
using models::AgentImage;
using models::RuntimeNoticeMetadata;
using models::RuntimeRecoveryAction;
using models::RuntimeRecoveryMetadata;
using models::RuntimeRecoveryProgress;

struct SessionProjection;

struct StoredMessage {
    std::string id{};
    std::string role{};  // "user" or "assistant"
    std::string text{};
    support::UtcTime created_at{};
    std::string state{};                         // "complete" once committed
    std::optional<std::string> response_kind{};  // "model" or "runtime"
    std::optional<RuntimeNoticeMetadata> runtime_notice{};
    std::optional<std::string> run_id{};  // key "runID"
    // Kept as written; a present null is written as null and reads back as absent.
    std::optional<nlohmann::json> usage{};
    std::vector<std::string> warnings{};
    std::vector<nlohmann::json> context{};
    std::vector<AgentImage> images{};
    bool workspace_write_enabled = false;
    std::vector<WorkspaceMutationReceipt> workspace_mutations{};

    void to_json(std::string& out) const;  // direct form, appended
    nlohmann::json to_value() const;

    friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

// A message on its way into the history; it has no JSON form.
struct NewMessage {
    std::string id{};
    std::string role{};
    std::string text{};
    std::string state{};
    std::optional<std::string> response_kind{};
    std::optional<RuntimeNoticeMetadata> runtime_notice{};
    std::optional<std::string> run_id{};
    std::optional<nlohmann::json> usage{};
    std::vector<std::string> warnings{};
    std::vector<nlohmann::json> context{};
    std::vector<AgentImage> images{};
    bool workspace_write_enabled = false;
    // Goes into the run input's commit identity, not into the stored message.
    std::string response_language{};

    NewMessage with_images(std::vector<AgentImage> images) &&;
    NewMessage with_context(std::vector<nlohmann::json> context) &&;

    // The assistant message by which the store reports a run that ended without an answer.
    static NewMessage runtime_notice_message(std::string message_id, std::string_view run_id,
                                             std::string_view text, std::string_view terminal,
                                             std::string_view category, std::string_view reason);

    // The message as the history commits it at `created_at`, with no mutation receipts yet.
    StoredMessage into_stored(support::UtcTime created_at) &&;

    friend bool operator==(const NewMessage&, const NewMessage&) = default;
};

struct SessionLineage {
    std::string root_session_id{};
    std::string parent_session_id{};
    std::string forked_from_turn_id{};
    support::UtcTime forked_at{};
    std::uint32_t depth = 0;  // 1 for a fork of an unforked session

    void to_json(std::string& out) const;
    nlohmann::json to_value() const;

    friend bool operator==(const SessionLineage&, const SessionLineage&) = default;
};

struct StoredSessionSummary {
    std::string id{};
    std::string title{};
    support::UtcTime created_at{};
    support::UtcTime updated_at{};
    std::optional<support::UtcTime> pinned_at{};
    std::optional<support::UtcTime> archived_at{};
    std::optional<std::string> active_run_id{};  // key "activeRunID"
    std::string state{};  // "empty", "running", "idle", "interrupted" or "failed"
    std::optional<SessionLineage> lineage{};

    // The projection's fields, copied unchanged (defined beside the projection).
    static StoredSessionSummary from(const SessionProjection& projection);

    void to_json(std::string& out) const;
    nlohmann::json to_value() const;

    friend bool operator==(const StoredSessionSummary&, const StoredSessionSummary&) = default;
};

// One event of the agent message log as the store hands it out: a copy that outlives the log's
// own event.
struct AgentMessageEvent {
    std::uint32_t storage_version = 0;
    std::uint64_t sequence = 0;
    std::string event_id{};
    support::UtcTime timestamp{};
    std::string type{};
    nlohmann::json payload{};

    static AgentMessageEvent from(const StoredEvent& event);

    friend bool operator==(const AgentMessageEvent&, const AgentMessageEvent&) = default;
};

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct RecordTraits<store::StoredMessage> {
    using R = store::StoredMessage;
    static constexpr std::string_view name = "StoredMessage";
    // Later writers may add keys that older readers must pass over.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("role", &R::role),
        field("text", &R::text),
        field("createdAt", &R::created_at),
        field("state", &R::state),
        defaulted("responseKind", &R::response_kind),
        defaulted("runtimeNotice", &R::runtime_notice),
        field("runID", &R::run_id),
        defaulted("usage", &R::usage),
        defaulted("warnings", &R::warnings).omit_when_empty(),
        defaulted("context", &R::context).omit_when_empty(),
        defaulted("images", &R::images).omit_when_empty(),
        defaulted("workspaceWriteEnabled", &R::workspace_write_enabled),
        defaulted("workspaceMutations", &R::workspace_mutations).omit_when_empty(),
    };
};

template <>
struct RecordTraits<store::SessionLineage> {
    using R = store::SessionLineage;
    static constexpr std::string_view name = "SessionLineage";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("rootSessionId", &R::root_session_id),
        field("parentSessionId", &R::parent_session_id),
        field("forkedFromTurnId", &R::forked_from_turn_id),
        field("forkedAt", &R::forked_at),
        field("depth", &R::depth),
    };
};

template <>
struct RecordTraits<store::StoredSessionSummary> {
    using R = store::StoredSessionSummary;
    static constexpr std::string_view name = "StoredSessionSummary";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("title", &R::title),
        field("createdAt", &R::created_at),
        field("updatedAt", &R::updated_at),
        defaulted("pinnedAt", &R::pinned_at),
        defaulted("archivedAt", &R::archived_at),
        defaulted("activeRunID", &R::active_run_id),
        field("state", &R::state),
        defaulted("lineage", &R::lineage),
    };
};

extern template struct Reading<store::StoredMessage>;
extern template struct TextReading<store::StoredMessage>;
extern template struct Reading<store::SessionLineage>;
extern template struct Reading<store::StoredSessionSummary>;
extern template struct TextReading<store::StoredSessionSummary>;

}  // namespace kesto::protocol::read
