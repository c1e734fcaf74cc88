#pragma once

// The pure pieces of compacting a run's conversation into one context checkpoint: where to cut
// (the plan), what the model may submit for the cut-away part and how a submission is judged, how
// a checkpoint is assembled from an accepted draft or built without the model, the instructions of
// the checkpoint turn, and the conversation that remains after the cut.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/models/checkpoint_draft.h"
#include "kesto-models/agent_message.h"
#include "kesto-models/context_checkpoint.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-support/expected.h"

namespace kesto::core {

// Why a checkpoint submission was rejected; the codes in their fixed order.
struct CheckpointSubmissionError {
    enum class Kind : std::uint8_t {
        MissingSubmission,
        WrongTool,
        MultipleSubmissions,
        InvalidJson,
        UnknownField,
        InvalidType,
        UnknownSourceMessageId,
        FieldTooLong,
        OversizedDraft,
        ForbiddenContent,
        OversizedCheckpoint,
    };
    Kind kind = Kind::MissingSubmission;

    // "missingSubmission", "wrongTool", ...
    std::string_view code() const noexcept;
    friend bool operator==(const CheckpointSubmissionError&,
                           const CheckpointSubmissionError&) = default;
};
using CheckpointDraftError = CheckpointSubmissionError;
using CheckpointDraftRejection = CheckpointSubmissionError;

namespace context_compaction {

inline constexpr std::string_view kCheckpointTool = "submit_context_checkpoint";
inline constexpr std::string_view kPromptRevision = "101";
inline constexpr std::string_view kIdentifierDomain = "kesto/context-checkpoint/v1";
inline constexpr std::size_t kMaxCheckpointBytes = 65'536;
inline constexpr std::size_t kMaxDraftBytes = 65'536;
inline constexpr std::size_t kMaxLossNotes = 16;
inline constexpr std::size_t kMaxEvidenceReceipts = 128;

struct CompactionPlan {
    std::vector<models::AgentMessage> compacted;
    std::vector<models::AgentMessage> kept;
    std::string source_map;
    std::string source_digest;
    std::string covered_through_message_id;
    std::vector<models::CheckpointEvidenceReceipt> evidence_receipts;
    std::optional<models::CheckpointActiveQuery> active_query;
    std::optional<models::ContextCheckpointV1> previous_checkpoint;
    std::set<std::string, std::less<>> allowed_source_ids;
};

// The identity a message goes by in a plan: messageId, controlId, or a checkpoint's checkpointId;
// a tool message's callId.
std::string message_identity(const models::AgentMessage& message);

// The estimate of `messages` plus 8 per message plus 16, times 1.12 rounded up, saturating.
std::uint64_t sized_estimate(std::span<const models::AgentMessage> messages);

// Where to cut `messages` so that the kept part fits `budget` tokens; none when the conversation
// cannot be compacted safely.
std::optional<CompactionPlan> plan_compaction_boundary(
    const std::vector<models::AgentMessage>& messages, std::string_view query_message_id,
    std::string_view query_text, std::uint64_t budget);

// One checkpoint message followed by copies of `kept`.
std::vector<models::AgentMessage> rebased_messages(const models::ContextCheckpointV1& checkpoint,
                                                   const std::vector<models::AgentMessage>& kept);

// Local home and private folder paths, file and web addresses, authorisation headers, key prefixes.
bool holds_forbidden_marker(std::string_view text) noexcept;

// The check of one list of draft items against its maximum, its content rule and the known
// source identifiers; none when the list passes.
std::optional<CheckpointDraftError> classify_draft_item(
    const std::vector<models::CheckpointSourceItem>& items, std::size_t maximum,
    const std::set<std::string, std::less<>>& known_ids);

// Copies of `existing`, then those of `added` not equal to an item already in the result.
template <class Item>
std::vector<Item> append_checkpoint_items(const std::vector<Item>& existing,
                                          const std::vector<Item>& added) {
    std::vector<Item> out = existing;
    for (const Item& item : added) {
        if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
    }
    return out;
}

// Appends `note`, first dropping the oldest when 16 are held.
void push_bounded(std::vector<std::string>& notes, std::string note);

// Judges the arguments of a submit_context_checkpoint call against the plan's source ids.
support::Expected<SemanticCheckpointDraftV1, CheckpointDraftError> parse_checkpoint_submission(
    const nlohmann::json& arguments, const std::set<std::string, std::less<>>& allowed_ids);

// `model_identity`: provider id, NUL, model id, NUL, thinking mode name.
support::Expected<models::ContextCheckpointV1, CheckpointDraftError> assemble_checkpoint(
    const CompactionPlan& plan, const SemanticCheckpointDraftV1& draft, std::string_view session_id,
    std::string_view model_identity, std::uint64_t token_limit);

// `model_identity`: provider id, NUL, model id.
support::Expected<models::ContextCheckpointV1, CheckpointDraftError> deterministic_checkpoint(
    const CompactionPlan& plan, std::string_view session_id, std::string_view model_identity,
    std::string_view fallback_reason, std::uint64_t token_limit);

// "ProviderDefault", "Enabled" or "Disabled".
std::string_view thinking_mode_identity_name(protocol::ModelThinkingMode mode) noexcept;

// The rendered "checkpoint" runtime instruction for the plan.
std::string checkpoint_control_message(const CompactionPlan& plan);
// The rendered "checkpoint-repair" runtime instruction for a rejection.
std::string checkpoint_repair_message(CheckpointDraftError error);

}  // namespace context_compaction

}  // namespace kesto::core
