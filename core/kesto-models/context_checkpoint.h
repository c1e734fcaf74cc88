#pragma once

// The context checkpoint: what a compacted stretch of conversation established, the evidence it
// had read, and how the checkpoint was made. The codec neither validates nor bounds the content;
// its compact text enters later source digests, so its bytes are fixed.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"

namespace kesto::models {

struct CheckpointActiveQuery {
    std::string message_id;
    std::string exact_content;
    friend bool operator==(const CheckpointActiveQuery&, const CheckpointActiveQuery&) = default;
};

struct CheckpointSourceItem {
    std::string text;
    std::vector<std::string> source_message_ids;
    friend bool operator==(const CheckpointSourceItem&, const CheckpointSourceItem&) = default;
};

struct CheckpointDecision {
    std::string text;
    std::string status;
    std::vector<std::string> source_message_ids;
    friend bool operator==(const CheckpointDecision&, const CheckpointDecision&) = default;
};

struct CheckpointRejectedAlternative {
    std::string text;
    std::string reason;
    std::vector<std::string> source_message_ids;
    friend bool operator==(const CheckpointRejectedAlternative&,
                           const CheckpointRejectedAlternative&) = default;
};

// `range` and `revision` hold the compact text of the object the reading tool gave, not nested
// JSON.
struct CheckpointEvidenceReceipt {
    std::string tool_call_id;
    std::string tool_name;
    std::optional<std::string> workspace_relative_path;
    std::optional<std::string> range;
    std::optional<std::string> revision;
    std::optional<std::string> content_digest;
    friend bool operator==(const CheckpointEvidenceReceipt&,
                           const CheckpointEvidenceReceipt&) = default;
};

struct ContextCheckpointV1 {
    std::string checkpoint_id;
    std::string source_digest;
    std::string covered_through_message_id;
    std::optional<CheckpointActiveQuery> active_query;
    std::optional<CheckpointSourceItem> objective;
    std::vector<CheckpointSourceItem> user_constraints;
    std::vector<CheckpointDecision> decisions;
    std::vector<CheckpointRejectedAlternative> rejected_alternatives;
    std::vector<CheckpointSourceItem> completed_work;
    std::vector<CheckpointSourceItem> open_questions;
    std::vector<CheckpointSourceItem> next_actions;
    std::vector<CheckpointEvidenceReceipt> evidence_receipts;
    std::vector<std::string> loss_notes;
    bool semantic_fallback = false;
    std::string prompt_revision;
    std::string estimator_revision;

    // Appends the compact text; the compaction measures it alone against its 65,536-byte limit.
    void serialize(std::string& out) const;
    nlohmann::json to_json_value() const;
    // The model-facing text: the newest 32 evidence views and the summary, without identifiers.
    std::string render_for_model() const;
    static protocol::read::ReadResult<ContextCheckpointV1> deserialize(nlohmann::json&& value);
    friend bool operator==(const ContextCheckpointV1&, const ContextCheckpointV1&) = default;
};

}  // namespace kesto::models

namespace kesto::protocol::read {

template <>
struct RecordTraits<models::CheckpointActiveQuery> {
    using R = models::CheckpointActiveQuery;
    static constexpr std::string_view name = "CheckpointActiveQuery";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("messageId", &R::message_id), field("exactContent", &R::exact_content)};
};
template <>
struct RecordTraits<models::CheckpointSourceItem> {
    using R = models::CheckpointSourceItem;
    static constexpr std::string_view name = "CheckpointSourceItem";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("text", &R::text), field("sourceMessageIds", &R::source_message_ids)};
};
template <>
struct RecordTraits<models::CheckpointDecision> {
    using R = models::CheckpointDecision;
    static constexpr std::string_view name = "CheckpointDecision";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("text", &R::text), field("status", &R::status),
                                              field("sourceMessageIds", &R::source_message_ids)};
};
template <>
struct RecordTraits<models::CheckpointRejectedAlternative> {
    using R = models::CheckpointRejectedAlternative;
    static constexpr std::string_view name = "CheckpointRejectedAlternative";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("text", &R::text), field("reason", &R::reason),
                                              field("sourceMessageIds", &R::source_message_ids)};
};
// The four optional texts may also be cut off the end of the array form.
template <>
struct RecordTraits<models::CheckpointEvidenceReceipt> {
    using R = models::CheckpointEvidenceReceipt;
    static constexpr std::string_view name = "CheckpointEvidenceReceipt";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("toolCallId", &R::tool_call_id),
        field("toolName", &R::tool_name),
        defaulted("workspaceRelativePath", &R::workspace_relative_path),
        defaulted("range", &R::range),
        defaulted("revision", &R::revision),
        defaulted("contentDigest", &R::content_digest),
    };
};
template <>
struct RecordTraits<models::ContextCheckpointV1> {
    using R = models::ContextCheckpointV1;
    static constexpr std::string_view name = "ContextCheckpointV1";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("checkpointId", &R::checkpoint_id),
        field("sourceDigest", &R::source_digest),
        field("coveredThroughMessageId", &R::covered_through_message_id),
        defaulted("activeQuery", &R::active_query),
        defaulted("objective", &R::objective),
        field("userConstraints", &R::user_constraints),
        field("decisions", &R::decisions),
        field("rejectedAlternatives", &R::rejected_alternatives),
        field("completedWork", &R::completed_work),
        field("openQuestions", &R::open_questions),
        field("nextActions", &R::next_actions),
        field("evidenceReceipts", &R::evidence_receipts),
        field("lossNotes", &R::loss_notes),
        field("semanticFallback", &R::semantic_fallback),
        field("promptRevision", &R::prompt_revision),
        field("estimatorRevision", &R::estimator_revision),
    };
};
extern template struct Reading<models::CheckpointActiveQuery>;
extern template struct Reading<models::CheckpointSourceItem>;
extern template struct Reading<models::CheckpointDecision>;
extern template struct Reading<models::CheckpointRejectedAlternative>;
extern template struct Reading<models::CheckpointEvidenceReceipt>;
extern template struct Reading<models::ContextCheckpointV1>;

}  // namespace kesto::protocol::read
