#pragma once

// The store's side of the model-facing conversation records. The records, their two written forms
// (compact text in declared order: `serialize`; generic value with sorted keys: `to_json_value`)
// and their reader are the agent core's own (kesto-models); the store adds its reading dialect and
// the payload of a "context.rebased" event.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/agent_message.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::store {

using models::AgentImage;
using models::AgentMessage;
using models::AgentToolCall;
using models::CheckpointActiveQuery;
using models::CheckpointDecision;
using models::CheckpointEvidenceReceipt;
using models::CheckpointRejectedAlternative;
using models::CheckpointSourceItem;
using models::ContextCheckpointV1;
using models::RuntimeNoticeMetadata;
using models::RuntimeRecoveryAction;
using models::RuntimeRecoveryMetadata;
using models::RuntimeRecoveryProgress;

// A stored agent message from an event payload; a null where a value is needed is named "unit
// value" in the store's texts.
protocol::read::ReadResult<AgentMessage> agent_message_from_value(nlohmann::json&& value);

// Summary of the compaction behind a "contextCompaction" rebase; all seven keys always written.
struct AgentCompactionRecord {
    std::string checkpoint_version;
    bool semantic_fallback = false;
    std::string prompt_revision;
    std::string estimator_revision;
    std::uint64_t messages_covered = 0;
    std::uint64_t messages_retained = 0;
    std::uint64_t evidence_receipts_retained = 0;

    static protocol::read::ReadResult<AgentCompactionRecord> from_json_value(
        nlohmann::json&& value);
    nlohmann::json to_value() const;
    friend bool operator==(const AgentCompactionRecord&, const AgentCompactionRecord&) = default;
};

// The payload of a "context.rebased" event: the new active branch and where it came from. The
// reader checks shapes only; which reason needs which field is the agent log's check.
struct AgentContextRebasedPayload {
    std::string reason;
    std::optional<std::uint64_t> source_through_sequence;
    std::optional<std::string> source_message_id;
    std::optional<std::string> history_commit_message_id;
    std::optional<std::string> source_digest;
    std::optional<std::string> compaction_id;
    std::optional<AgentCompactionRecord> compaction_record;
    std::vector<std::string> replaced_message_identities;
    std::vector<AgentMessage> messages;

    static protocol::read::ReadResult<AgentContextRebasedPayload> from_json_value(
        nlohmann::json&& value);
    // Unset fields and an empty replaced list are left out; "reason" and "messages" always
    // written.
    nlohmann::json to_value() const;
    friend bool operator==(const AgentContextRebasedPayload&,
                           const AgentContextRebasedPayload&) = default;
};

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct RecordTraits<store::AgentCompactionRecord> {
    using R = store::AgentCompactionRecord;
    static constexpr std::string_view name = "AgentCompactionRecord";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("checkpointVersion", &R::checkpoint_version),
        field("semanticFallback", &R::semantic_fallback),
        field("promptRevision", &R::prompt_revision),
        field("estimatorRevision", &R::estimator_revision),
        field("messagesCovered", &R::messages_covered).named("usize"),
        field("messagesRetained", &R::messages_retained).named("usize"),
        field("evidenceReceiptsRetained", &R::evidence_receipts_retained).named("usize"),
    };
};
// Optional members are defaulted so that the array form may stop before "messages" only to fail
// there, never earlier.
template <>
struct RecordTraits<store::AgentContextRebasedPayload> {
    using R = store::AgentContextRebasedPayload;
    static constexpr std::string_view name = "AgentContextRebasedPayload";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("reason", &R::reason),
        defaulted("sourceThroughSequence", &R::source_through_sequence),
        defaulted("sourceMessageId", &R::source_message_id),
        defaulted("historyCommitMessageId", &R::history_commit_message_id),
        defaulted("sourceDigest", &R::source_digest),
        defaulted("compactionId", &R::compaction_id),
        defaulted("compactionRecord", &R::compaction_record),
        defaulted("replacedMessageIdentities", &R::replaced_message_identities).omit_when_empty(),
        field("messages", &R::messages),
    };
};
extern template struct Reading<store::AgentCompactionRecord>;
extern template struct Reading<store::AgentContextRebasedPayload>;

}  // namespace kesto::protocol::read
