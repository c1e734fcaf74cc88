#include "kesto-core/compaction/context_compaction.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "kesto-core/context/prompt_assets.h"
#include "kesto-core/context/token_estimator.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-support/ascii.h"
#include "kesto-support/sha256.h"
#include "kesto-support/utf8.h"

namespace kesto::core {

namespace {

using models::AgentMessage;
using models::CheckpointSourceItem;
using models::ContextCheckpointV1;
using Messages = std::vector<AgentMessage>;
using Ids = std::set<std::string, std::less<>>;
using Error = CheckpointDraftError;
using Kind = CheckpointDraftError::Kind;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    return b != 0 && a > kMax / b ? kMax : a * b;
}

// ceil(x × 1.12), saturating.
std::uint64_t with_margin(std::uint64_t x) {
    const std::uint64_t product = saturating_mul(x, 11'200);
    return product / 10'000 + (product % 10'000 != 0 ? 1 : 0);
}

Error error(Kind kind) {
    return Error{kind};
}

bool is_query_message(const AgentMessage& message, std::string_view id) {
    if (const auto* user = std::get_if<AgentMessage::User>(&message.value)) {
        return user->message_id == id;
    }
    if (const auto* control = std::get_if<AgentMessage::ContinuationControl>(&message.value)) {
        return control->control_id == id;
    }
    return false;
}

std::string_view kind_name(const AgentMessage& message) {
    switch (message.value.index()) {
        case 0:
            return "previousCheckpoint";
        case 1:
            return "user";
        case 2:
            return "continuationControl";
        case 3:
            return "assistant";
        case 4:
            return "runtimeNotice";
        default:
            return "tool";
    }
}

bool is_tool(const AgentMessage& message) {
    return std::holds_alternative<AgentMessage::Tool>(message.value);
}

std::string compact_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void add_receipts(const Messages& compacted,
                  std::vector<models::CheckpointEvidenceReceipt>& receipts) {
    for (const AgentMessage& message : compacted) {
        const auto* assistant = std::get_if<AgentMessage::Assistant>(&message.value);
        if (!assistant) continue;
        for (const auto& call : assistant->tool_calls) {
            const AgentMessage::Tool* result = nullptr;
            for (const AgentMessage& candidate : compacted) {
                const auto* tool = std::get_if<AgentMessage::Tool>(&candidate.value);
                if (tool && tool->call_id == call.call_id) result = tool;
            }
            if (!result) continue;
            const nlohmann::json parsed = nlohmann::json::parse(result->content, nullptr, false);
            if (parsed.is_discarded()) continue;
            for (const auto& read : read_observation::successful_reads(call.name, parsed)) {
                if (!read.content || support::is_blank(*read.content)) continue;
                models::CheckpointEvidenceReceipt receipt;
                receipt.tool_call_id = call.call_id;
                receipt.tool_name = call.name;
                receipt.workspace_relative_path = std::string(read.path);
                receipt.range = compact_text(*read.range);
                receipt.revision = compact_text(*read.revision);
                receipt.content_digest = "sha256:" + support::sha256_hex(*read.content);
                receipts.push_back(std::move(receipt));
            }
            for (const auto& read : read_observation::delegated_read_locations(call.name, parsed)) {
                models::CheckpointEvidenceReceipt receipt;
                receipt.tool_call_id = call.call_id;
                receipt.tool_name = call.name;
                receipt.workspace_relative_path = std::string(read.path);
                receipt.range = compact_text(*read.range);
                receipt.revision = compact_text(*read.revision);
                receipts.push_back(std::move(receipt));
            }
        }
    }
}

// Rules 2 to 4 of the item check.
std::optional<Error> check_content(std::string_view text, const std::vector<std::string>& ids,
                                   const Ids& allowed) {
    if (context_compaction::holds_forbidden_marker(text)) return error(Kind::ForbiddenContent);
    if (allowed.empty()) return error(Kind::UnknownSourceMessageId);
    for (const auto& id : ids) {
        if (!allowed.contains(id)) return error(Kind::UnknownSourceMessageId);
    }
    return std::nullopt;
}

std::optional<Error> check_item(std::string_view text, const std::vector<std::string>& ids,
                                const Ids& allowed, std::size_t max_text = 1'024) {
    if (text.empty() || text.size() > max_text || ids.empty() || ids.size() > 8) {
        return error(Kind::FieldTooLong);
    }
    return check_content(text, ids, allowed);
}

// Keeps the newest `limit` items; notes how many were dropped.
template <class Item>
void shorten(std::vector<Item>& items, std::size_t limit, std::string_view name,
             std::vector<std::string>& notes) {
    if (items.size() <= limit) return;
    const std::size_t dropped = items.size() - limit;
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(dropped));
    context_compaction::push_bounded(notes,
                                     std::string(name) + " omitted " + std::to_string(dropped));
}

void merge_receipts(const context_compaction::CompactionPlan& plan, ContextCheckpointV1& out) {
    std::vector<models::CheckpointEvidenceReceipt> receipts;
    if (plan.previous_checkpoint) receipts = plan.previous_checkpoint->evidence_receipts;
    receipts = context_compaction::append_checkpoint_items(receipts, plan.evidence_receipts);
    if (receipts.size() > context_compaction::kMaxEvidenceReceipts) {
        const std::size_t dropped = receipts.size() - context_compaction::kMaxEvidenceReceipts;
        receipts.erase(receipts.begin(), receipts.begin() + static_cast<std::ptrdiff_t>(dropped));
        context_compaction::push_bounded(out.loss_notes,
                                         "evidenceReceipts omitted " + std::to_string(dropped));
    }
    out.evidence_receipts = std::move(receipts);
}

std::string checkpoint_id(std::string_view session_id, std::string_view source_digest,
                          std::string_view model_identity) {
    std::string bytes;
    for (std::string_view part :
         {context_compaction::kIdentifierDomain, session_id, source_digest, model_identity,
          context_compaction::kPromptRevision, token_estimator::kEstimatorRevision}) {
        bytes += part;
        bytes.push_back('\0');
    }
    const auto digest = support::sha256(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "m:";
    for (std::size_t i = 0; i < 10; ++i) {
        id.push_back(kHex[digest[i] >> 4]);
        id.push_back(kHex[digest[i] & 0x0F]);
    }
    return id;
}

void fill_from_plan(const context_compaction::CompactionPlan& plan, ContextCheckpointV1& out) {
    out.source_digest = plan.source_digest;
    out.covered_through_message_id = plan.covered_through_message_id;
    out.active_query = plan.active_query;
    out.prompt_revision = std::string(context_compaction::kPromptRevision);
    out.estimator_revision = std::string(token_estimator::kEstimatorRevision);
}

support::Expected<ContextCheckpointV1, Error> bounded(ContextCheckpointV1 checkpoint,
                                                      std::uint64_t token_limit) {
    std::string text;
    checkpoint.serialize(text);
    if (text.size() > context_compaction::kMaxCheckpointBytes) {
        return support::unexpected(error(Kind::OversizedCheckpoint));
    }
    const std::uint64_t tokens =
        with_margin(token_estimator::O200kEstimator::count(checkpoint.render_for_model()));
    if (tokens > token_limit) return support::unexpected(error(Kind::OversizedCheckpoint));
    return checkpoint;
}

}  // namespace

std::string_view CheckpointSubmissionError::code() const noexcept {
    static constexpr std::string_view kCodes[] = {
        "missingSubmission", "wrongTool",        "multipleSubmissions",    "invalidJson",
        "unknownField",      "invalidType",      "unknownSourceMessageId", "fieldTooLong",
        "oversizedDraft",    "forbiddenContent", "oversizedCheckpoint",
    };
    return kCodes[static_cast<std::size_t>(kind)];
}

namespace context_compaction {

std::string message_identity(const AgentMessage& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, AgentMessage::Tool>) {
                return m.call_id;
            } else if constexpr (std::is_same_v<T, AgentMessage::ContextCheckpoint>) {
                return m.checkpoint.checkpoint_id;
            } else if constexpr (std::is_same_v<T, AgentMessage::ContinuationControl>) {
                return m.control_id;
            } else {
                return m.message_id;
            }
        },
        message.value);
}

std::uint64_t sized_estimate(std::span<const AgentMessage> messages) {
    std::uint64_t x = token_estimator::estimate_messages(messages);
    x = saturating_add(x, saturating_mul(8, messages.size()));
    x = saturating_add(x, 16);
    return with_margin(x);
}

std::optional<CompactionPlan> plan_compaction_boundary(const Messages& messages,
                                                       std::string_view query_message_id,
                                                       std::string_view query_text,
                                                       std::uint64_t budget) {
    const std::size_t n = messages.size();
    if (n < 2) return std::nullopt;
    std::optional<std::size_t> query_index;
    std::string query(query_text);
    for (std::size_t i = 0; i < n; ++i) {
        if (is_query_message(messages[i], query_message_id)) {
            query_index = i;
            if (const auto* user = std::get_if<AgentMessage::User>(&messages[i].value)) {
                query = user->content;
            } else {
                query = std::get<AgentMessage::ContinuationControl>(messages[i].value).content;
            }
            break;
        }
    }
    std::optional<models::CheckpointActiveQuery> carried;
    if (const auto* first = std::get_if<AgentMessage::ContextCheckpoint>(&messages[0].value)) {
        if (first->checkpoint.active_query &&
            first->checkpoint.active_query->message_id == query_message_id) {
            carried = first->checkpoint.active_query;
        }
    }
    if (!query_index && !carried) return std::nullopt;

    const auto fits = [&](std::size_t from) {
        return sized_estimate(std::span(messages).subspan(from)) <= budget;
    };
    std::size_t b = 0;
    if (query_index && *query_index > 0 && fits(*query_index)) {
        b = *query_index;
    } else {
        const std::size_t after = query_index ? *query_index : 0;
        std::vector<std::size_t> assistants;
        for (std::size_t i = after + 1; i < n; ++i) {
            if (std::holds_alternative<AgentMessage::Assistant>(messages[i].value)) {
                assistants.push_back(i);
            }
        }
        if (assistants.size() < 3) return std::nullopt;
        b = assistants[assistants.size() - 2];
    }
    if (b == 0 || b >= n) return std::nullopt;
    if (is_tool(messages[b]) || !fits(b)) return std::nullopt;

    CompactionPlan plan;
    plan.compacted.assign(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(b));
    plan.kept.assign(messages.begin() + static_cast<std::ptrdiff_t>(b), messages.end());

    const bool kept_has_query =
        std::any_of(plan.kept.begin(), plan.kept.end(),
                    [&](const AgentMessage& m) { return is_query_message(m, query_message_id); });
    if (!kept_has_query) {
        plan.active_query =
            carried ? *carried
                    : models::CheckpointActiveQuery{std::string(query_message_id), query};
    }
    for (const AgentMessage& message : plan.compacted) {
        if (const auto* cp = std::get_if<AgentMessage::ContextCheckpoint>(&message.value)) {
            plan.previous_checkpoint = cp->checkpoint;
            break;
        }
    }
    for (const AgentMessage& message : plan.compacted) {
        if (is_tool(message)) continue;
        std::string id = message_identity(message);
        if (!plan.source_map.empty()) plan.source_map.push_back('\n');
        plan.source_map += id;
        plan.source_map.push_back(' ');
        plan.source_map += kind_name(message);
        plan.allowed_source_ids.insert(std::move(id));
    }
    if (plan.allowed_source_ids.empty()) return std::nullopt;
    for (std::size_t i = plan.compacted.size(); i-- > 0;) {
        const AgentMessage& message = plan.compacted[i];
        if (is_tool(message)) continue;
        const auto* cp = std::get_if<AgentMessage::ContextCheckpoint>(&message.value);
        plan.covered_through_message_id =
            cp ? cp->checkpoint.covered_through_message_id : message_identity(message);
        break;
    }
    plan.source_digest =
        "sha256:" + support::sha256_hex(models::agent_messages_compact_json(plan.compacted));
    add_receipts(plan.compacted, plan.evidence_receipts);
    return plan;
}

Messages rebased_messages(const ContextCheckpointV1& checkpoint, const Messages& kept) {
    Messages out;
    out.reserve(kept.size() + 1);
    out.push_back({AgentMessage::ContextCheckpoint{checkpoint}});
    out.insert(out.end(), kept.begin(), kept.end());
    return out;
}

bool holds_forbidden_marker(std::string_view text) noexcept {
    for (std::string_view marker : {"/Users/", "/home/", "/private/"}) {
        if (text.find(marker) != std::string_view::npos) return true;
    }
    const std::string folded = support::lower_ascii(text);
    for (std::string_view marker :
         {"file://", "http://", "https://", "bearer ", "x-api-key", "sk-"}) {
        if (folded.find(marker) != std::string::npos) return true;
    }
    return false;
}

std::optional<Error> classify_draft_item(const std::vector<CheckpointSourceItem>& items,
                                         std::size_t maximum, const Ids& known_ids) {
    if (items.size() > maximum) return error(Kind::OversizedDraft);
    for (const auto& item : items) {
        if (auto rejected = check_item(item.text, item.source_message_ids, known_ids)) {
            return rejected;
        }
    }
    return std::nullopt;
}

void push_bounded(std::vector<std::string>& notes, std::string note) {
    if (notes.size() >= kMaxLossNotes) {
        notes.erase(notes.begin(),
                    notes.begin() + static_cast<std::ptrdiff_t>(notes.size() - kMaxLossNotes + 1));
    }
    notes.push_back(std::move(note));
}

support::Expected<SemanticCheckpointDraftV1, Error> parse_checkpoint_submission(
    const nlohmann::json& arguments, const Ids& allowed) {
    std::size_t size = 0;
    try {
        size = arguments.dump().size();
    } catch (const nlohmann::json::exception&) {
        return support::unexpected(error(Kind::InvalidJson));
    }
    if (size > kMaxDraftBytes) return support::unexpected(error(Kind::OversizedDraft));
    if (!arguments.is_object()) return support::unexpected(error(Kind::InvalidType));
    auto read = SemanticCheckpointDraftV1::from_value(arguments);
    if (!read) {
        return support::unexpected(error(
            read.error().message.find("unknown field") != std::string::npos ? Kind::UnknownField
                                                                            : Kind::InvalidType));
    }
    const SemanticCheckpointDraftV1& draft = *read;
    const auto fail = [](Error e) { return support::unexpected(e); };

    if (auto e =
            check_item(draft.objective.text, draft.objective.source_message_ids, allowed, 2'048)) {
        return fail(*e);
    }
    if (auto e = classify_draft_item(draft.user_constraints, 32, allowed)) return fail(*e);
    if (auto e = classify_draft_item(draft.completed_work, 32, allowed)) return fail(*e);
    if (auto e = classify_draft_item(draft.open_questions, 16, allowed)) return fail(*e);
    if (auto e = classify_draft_item(draft.next_actions, 16, allowed)) return fail(*e);
    if (draft.decisions.size() > 32 || draft.rejected_alternatives.size() > 16) {
        return fail(error(Kind::OversizedDraft));
    }
    for (const auto& decision : draft.decisions) {
        if (decision.status != "active" && decision.status != "resolved" &&
            decision.status != "superseded") {
            return fail(error(Kind::InvalidType));
        }
        if (auto e = check_item(decision.text, decision.source_message_ids, allowed)) {
            return fail(*e);
        }
    }
    for (const auto& alternative : draft.rejected_alternatives) {
        if (auto e = check_item(alternative.text, alternative.source_message_ids, allowed)) {
            return fail(*e);
        }
        if (alternative.reason.empty() || alternative.reason.size() > 512) {
            return fail(error(Kind::FieldTooLong));
        }
        if (holds_forbidden_marker(alternative.reason)) return fail(error(Kind::ForbiddenContent));
    }
    return std::move(*read);
}

support::Expected<ContextCheckpointV1, Error> assemble_checkpoint(
    const CompactionPlan& plan, const SemanticCheckpointDraftV1& draft, std::string_view session_id,
    std::string_view model_identity, std::uint64_t token_limit) {
    const ContextCheckpointV1 empty;
    const ContextCheckpointV1& previous =
        plan.previous_checkpoint ? *plan.previous_checkpoint : empty;
    ContextCheckpointV1 out;
    out.loss_notes = previous.loss_notes;
    out.objective = draft.objective;
    out.user_constraints =
        append_checkpoint_items(previous.user_constraints, draft.user_constraints);
    out.decisions = append_checkpoint_items(previous.decisions, draft.decisions);
    out.rejected_alternatives =
        append_checkpoint_items(previous.rejected_alternatives, draft.rejected_alternatives);
    const auto active = std::count_if(out.decisions.begin(), out.decisions.end(),
                                      [](const auto& d) { return d.status == "active"; });
    if (out.user_constraints.size() > 32 || active > 32 || out.rejected_alternatives.size() > 16) {
        return support::unexpected(error(Kind::OversizedCheckpoint));
    }
    out.completed_work = append_checkpoint_items(previous.completed_work, draft.completed_work);
    shorten(out.completed_work, 32, "completedWork", out.loss_notes);
    out.open_questions = draft.open_questions;
    shorten(out.open_questions, 16, "openQuestions", out.loss_notes);
    out.next_actions = draft.next_actions;
    shorten(out.next_actions, 16, "nextActions", out.loss_notes);
    merge_receipts(plan, out);
    out.checkpoint_id = checkpoint_id(session_id, plan.source_digest, model_identity);
    fill_from_plan(plan, out);
    out.semantic_fallback = false;
    return bounded(std::move(out), token_limit);
}

support::Expected<ContextCheckpointV1, Error> deterministic_checkpoint(
    const CompactionPlan& plan, std::string_view session_id, std::string_view model_identity,
    std::string_view fallback_reason, std::uint64_t token_limit) {
    ContextCheckpointV1 out;
    if (plan.previous_checkpoint) out.loss_notes = plan.previous_checkpoint->loss_notes;
    push_bounded(out.loss_notes, "semantic fallback: " + std::string(fallback_reason));
    merge_receipts(plan, out);
    out.checkpoint_id = checkpoint_id(session_id, plan.source_digest, model_identity);
    fill_from_plan(plan, out);
    if (const auto& previous = plan.previous_checkpoint) {
        out.objective = previous->objective;
        out.user_constraints = previous->user_constraints;
        out.decisions = previous->decisions;
        out.rejected_alternatives = previous->rejected_alternatives;
        out.completed_work = previous->completed_work;
        out.open_questions = previous->open_questions;
        out.next_actions = previous->next_actions;
    }
    out.semantic_fallback = true;
    return bounded(std::move(out), token_limit);
}

std::string_view thinking_mode_identity_name(protocol::ModelThinkingMode mode) noexcept {
    switch (mode) {
        case protocol::ModelThinkingMode::Enabled:
            return "Enabled";
        case protocol::ModelThinkingMode::Disabled:
            return "Disabled";
        case protocol::ModelThinkingMode::ProviderDefault:
            break;
    }
    return "ProviderDefault";
}

std::string checkpoint_control_message(const CompactionPlan& plan) {
    const auto remaining = [](std::size_t maximum, std::size_t used) {
        return used > maximum ? std::size_t{0} : maximum - used;
    };
    const auto* previous = plan.previous_checkpoint ? &*plan.previous_checkpoint : nullptr;
    nlohmann::json context = {
        {"checkpoint_tool", kCheckpointTool},
        {"remaining_constraints", remaining(32, previous ? previous->user_constraints.size() : 0)},
        {"remaining_decisions", remaining(32, previous ? previous->decisions.size() : 0)},
        {"remaining_rejected",
         remaining(16, previous ? previous->rejected_alternatives.size() : 0)},
        {"max_completed", 32},
        {"max_open", 16},
        {"max_actions", 16},
        {"source_map", plan.source_map},
    };
    return prompt_assets::render_runtime_prompt("checkpoint", context);
}

std::string checkpoint_repair_message(Error rejection) {
    const nlohmann::json context = {{"checkpoint_tool", kCheckpointTool},
                                    {"error_code", rejection.code()}};
    return prompt_assets::render_runtime_prompt("checkpoint-repair", context);
}

}  // namespace context_compaction

}  // namespace kesto::core
