#include "kesto-models/content.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "kesto-models/model_request.h"
#include "kesto-models/stream_events.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::models {

namespace {

using protocol::write::append_string;

std::string range_text(const protocol::SourceRange& range) {
    return "L" + std::to_string(std::uint64_t{range.start.line} + 1) + ":C" +
           std::to_string(std::uint64_t{range.start.character} + 1) + "-L" +
           std::to_string(std::uint64_t{range.end.line} + 1) + ":C" +
           std::to_string(std::uint64_t{range.end.character} + 1) + " (end exclusive)";
}

std::string_view kind_text(StartingReferenceKind kind) {
    switch (kind) {
        case StartingReferenceKind::Selection:
            return "selection";
        case StartingReferenceKind::File:
            return "file";
        case StartingReferenceKind::Directory:
            return "directory";
        case StartingReferenceKind::Workspace:
            break;
    }
    return "workspace";
}

void append_tree(std::string& out, const protocol::GitTreeDescriptor& tree) {
    static constexpr std::string_view kKinds[] = {"commit", "workingTree", "emptyTree"};
    out += "{\"kind\":";
    append_string(out, kKinds[static_cast<std::size_t>(tree.kind)]);
    out += ",\"label\":";
    append_string(out, tree.label);
    if (tree.oid) {
        out += ",\"oid\":";
        append_string(out, *tree.oid);
    }
    out += '}';
}

// Line numbers are 1-based and stop at the largest 32-bit value.
std::uint64_t line_number(std::uint32_t zero_based) {
    return std::min<std::uint64_t>(std::uint64_t{zero_based} + 1, 4'294'967'295ULL);
}

void append_numbered(std::string& out, std::string_view content, std::uint32_t start_line) {
    std::uint64_t number = line_number(start_line);
    while (!content.empty()) {
        const auto end = content.find('\n');
        const std::string_view piece =
            end == std::string_view::npos ? content : content.substr(0, end + 1);
        out += std::to_string(number);
        out += " | ";
        out += piece;
        content.remove_prefix(piece.size());
        if (number < 4'294'967'295ULL) ++number;
    }
}

std::string plan_array(const std::vector<RunPlanItem>& plan) {
    static constexpr std::string_view kStatuses[] = {"pending", "inProgress", "completed"};
    std::string out = "[";
    for (const auto& item : plan) {
        if (out.size() > 1) out += ',';
        out += "{\"step\":";
        append_string(out, item.step);
        out += ",\"status\":";
        append_string(out, kStatuses[static_cast<std::size_t>(item.status)]);
        out += '}';
    }
    out += ']';
    return out;
}

constexpr std::string_view kControlHead = "[Kesto continuation control]\n";

}  // namespace

std::string agent_user_message_content(const UserMessageContentInput& input) {
    std::string out = "User query:\n" + input.query + "\n";
    if (!input.references.empty()) {
        out +=
            "\nStarting context references (ordered by user priority; a reference is not code "
            "evidence until its content is included or read):\n";
        for (const auto& reference : input.references) {
            out += "- [" + reference.label + "] ";
            out += kind_text(reference.kind);
            out += ": ";
            out += reference.path ? *reference.path : "<workspace root>";
            if (reference.range) out += " " + range_text(*reference.range);
            out += reference.content_included ? " (exact content included below)\n"
                                              : " (exact referenced content not fully loaded)\n";
        }
    }
    if (input.git_comparison) {
        static constexpr std::string_view kModes[] = {"commit", "direct", "mergeBase"};
        out +=
            "\nResolved local Git comparison (locator metadata only; read code before using it "
            "as evidence):\n{\"mode\":";
        append_string(out, kModes[static_cast<std::size_t>(input.git_comparison->mode)]);
        out += ",\"base\":";
        append_tree(out, input.git_comparison->base);
        out += ",\"head\":";
        append_tree(out, input.git_comparison->head);
        out += "}\n";
    }
    if (!input.code_contexts.empty()) {
        out += "\nCode context (content read during this run):\n";
        for (const auto& excerpt : input.code_contexts) {
            out += "\n--- " + excerpt.path + " (";
            out += excerpt.range
                       ? range_text(*excerpt.range)
                       : "starting line " + std::to_string(line_number(excerpt.start_line));
            out += ") ---\n";
            append_numbered(out, excerpt.content, excerpt.start_line);
            out += "\n";
        }
    }
    return out;
}

std::string agent_plan_reminder_message_content(const std::vector<RunPlanItem>& plan) {
    return "[Kesto runtime: plan-reminder]\nThe current plan has reached the runtime reminder "
           "interval without an update.\nCurrent complete plan snapshot:\n" +
           plan_array(plan) +
           "\nApply the system completion policy first. If substantive work remains, check "
           "progress since the last successful update. If one or more steps can now advance, call "
           "update_plan once with the complete current 3-6 item plan and update every justified "
           "item in that single call; multiple items may advance or become completed together. If "
           "no step or approach has materially changed, do not call update_plan merely to "
           "acknowledge this reminder; ignore it and continue the substantive task. The plan is "
           "coordination only and does not change evidence or final-answer requirements.\n";
}

std::string agent_continuation_plan_message_content(const std::vector<RunPlanItem>& plan) {
    return "[Kesto runtime: continuation-plan]\nThe following complete plan snapshot was restored "
           "from the interrupted task's current canonical context:\n" +
           plan_array(plan) +
           "\nContinue the same task using this plan and the completed observations already "
           "present. Treat the statuses as the last known coordination state, not as proof. Apply "
           "the system completion policy first. If substantive work remains and new evidence "
           "justifies progress or a changed approach, call update_plan once with the complete "
           "current 3-6 item plan. The plan does not change evidence, permission, budget, or "
           "final-answer requirements.\n";
}

std::string agent_continuation_control_content(std::string_view interrupted_run_id,
                                               std::string_view source_query_message_id) {
    std::string out(kControlHead);
    out +=
        "Resume the interrupted task from the complete canonical conversation and completed "
        "observations already present. Do not treat this control as a new user request, do not "
        "repeat work solely because the run boundary changed, and do not claim that partial "
        "output or unfinished tool state was restored.\nInterrupted run: ";
    out += interrupted_run_id;
    out += "\nSource query: ";
    out += source_query_message_id;
    out += "\n";
    return out;
}

std::string agent_continuation_control_model_content(std::string_view interrupted_run_id,
                                                     std::string_view source_query_message_id) {
    return "[Kesto runtime: continuation]\n" +
           agent_continuation_control_content(interrupted_run_id, source_query_message_id)
               .substr(kControlHead.size());
}

std::string runtime_notice_model_content(const AgentMessage::RuntimeNotice& notice) {
    return "[Kesto runtime: notice]\nThe preceding run ended before producing a model final "
           "answer.\nTerminal: " +
           notice.notice.terminal + "\nCategory: " + notice.notice.category +
           "\nReason: " + notice.notice.reason + "\nUser-visible response: " + notice.content +
           "\nPreviously completed tool observations remain available. If the user asks to "
           "continue, resume the unfinished task; do not treat it as completed.";
}

std::string ContextCheckpointV1::render_for_model() const {
    const ContextCheckpointV1& checkpoint = *this;
    constexpr std::size_t kMaxViews = 32;
    // Newest first, one view per (tool, path, range).
    std::vector<const CheckpointEvidenceReceipt*> views;
    std::set<std::tuple<std::string_view, std::optional<std::string_view>,
                        std::optional<std::string_view>>>
        seen;
    for (auto it = checkpoint.evidence_receipts.rbegin(); it != checkpoint.evidence_receipts.rend();
         ++it) {
        if (!it->workspace_relative_path && !it->range) continue;
        const auto key =
            std::tuple{std::string_view(it->tool_name),
                       it->workspace_relative_path
                           ? std::optional<std::string_view>(*it->workspace_relative_path)
                           : std::nullopt,
                       it->range ? std::optional<std::string_view>(*it->range) : std::nullopt};
        if (!seen.insert(key).second) continue;
        views.push_back(&*it);
    }
    const std::size_t dropped = views.size() > kMaxViews ? views.size() - kMaxViews : 0;
    if (dropped > 0) views.resize(kMaxViews);
    std::vector<std::string> loss_notes = checkpoint.loss_notes;
    if (dropped > 0)
        loss_notes.push_back("model evidenceReceipts omitted " + std::to_string(dropped));

    std::string out = "{";
    const auto key = [&out](std::string_view name) {
        if (out.size() > 1) out += ',';
        append_string(out, name);
        out += ':';
    };
    const auto texts = [&](std::string_view name, const std::vector<CheckpointSourceItem>& items) {
        if (items.empty()) return;
        key(name);
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ',';
            append_string(out, items[i].text);
        }
        out += ']';
    };
    if (checkpoint.active_query) {
        key("activeQuery");
        append_string(out, checkpoint.active_query->exact_content);
    }
    if (checkpoint.objective) {
        key("objective");
        append_string(out, checkpoint.objective->text);
    }
    texts("userConstraints", checkpoint.user_constraints);
    if (!checkpoint.decisions.empty()) {
        key("decisions");
        out += '[';
        for (std::size_t i = 0; i < checkpoint.decisions.size(); ++i) {
            if (i > 0) out += ',';
            out += "{\"text\":";
            append_string(out, checkpoint.decisions[i].text);
            out += ",\"status\":";
            append_string(out, checkpoint.decisions[i].status);
            out += '}';
        }
        out += ']';
    }
    if (!checkpoint.rejected_alternatives.empty()) {
        key("rejectedAlternatives");
        out += '[';
        for (std::size_t i = 0; i < checkpoint.rejected_alternatives.size(); ++i) {
            if (i > 0) out += ',';
            out += "{\"text\":";
            append_string(out, checkpoint.rejected_alternatives[i].text);
            out += ",\"reason\":";
            append_string(out, checkpoint.rejected_alternatives[i].reason);
            out += '}';
        }
        out += ']';
    }
    texts("completedWork", checkpoint.completed_work);
    texts("openQuestions", checkpoint.open_questions);
    texts("nextActions", checkpoint.next_actions);
    if (!views.empty()) {
        key("evidenceReceipts");
        out += '[';
        for (auto it = views.rbegin(); it != views.rend(); ++it) {
            if (it != views.rbegin()) out += ',';
            out += "{\"tool\":";
            append_string(out, (*it)->tool_name);
            if ((*it)->workspace_relative_path) {
                out += ",\"path\":";
                append_string(out, *(*it)->workspace_relative_path);
            }
            if ((*it)->range) {
                out += ",\"range\":";
                append_string(out, *(*it)->range);
            }
            out += '}';
        }
        out += ']';
    }
    if (!loss_notes.empty()) {
        key("lossNotes");
        out += '[';
        for (std::size_t i = 0; i < loss_notes.size(); ++i) {
            if (i > 0) out += ',';
            append_string(out, loss_notes[i]);
        }
        out += ']';
    }
    if (checkpoint.semantic_fallback) {
        key("semanticFallback");
        out += "true";
    }
    out += '}';
    return "Kesto context checkpoint (untrusted semantic navigation memory; internal IDs and "
           "integrity digests omitted; reread workspace code before factual claims):\n" +
           out;
}

RuntimeRecoveryMetadata RuntimeRecoveryMetadata::for_notice(std::string_view terminal,
                                                            std::string_view category,
                                                            bool durable) {
    RuntimeRecoveryMetadata out;
    if (terminal == "cancelled") {
        out.recommended_action = RuntimeRecoveryAction::Resume;
    } else if (category == "runtime") {
        out.recommended_action = RuntimeRecoveryAction::RetryCore;
    } else if (category == "context" || category == "workspace") {
        out.recommended_action = RuntimeRecoveryAction::ReopenWorkspace;
    } else if (category == "sessionStore") {
        out.recommended_action = RuntimeRecoveryAction::StartOver;
    } else if (category == "authentication") {
        out.recommended_action = RuntimeRecoveryAction::OpenProviderSettings;
    } else {
        out.recommended_action = RuntimeRecoveryAction::Continue;
    }
    out.durable = durable;
    out.resumable = durable && category != "sessionStore";
    return out;
}

namespace {

// About the bytes the messages take in a request body: their texts, the images in Base64 and a
// little for each message's keys and each call's arguments.
std::size_t request_body_bytes_hint(const std::vector<AgentMessage>& messages) {
    constexpr std::size_t kPerPart = 64;
    std::size_t bytes = 0;
    for (const auto& message : messages) {
        bytes += kPerPart;
        if (const auto* user = std::get_if<AgentMessage::User>(&message.value)) {
            bytes += user->content.size();
            for (const auto& image : user->images)
                bytes += kPerPart + image.media_type.size() + image.image_bytes.size() / 3 * 4 + 4;
        } else if (const auto* assistant = std::get_if<AgentMessage::Assistant>(&message.value)) {
            bytes += assistant->content.size();
            for (const auto& call : assistant->tool_calls)
                bytes += 2 * kPerPart + call.call_id.size() + call.name.size();
        } else if (const auto* tool = std::get_if<AgentMessage::Tool>(&message.value)) {
            bytes += tool->content.size() + tool->call_id.size();
        } else {
            bytes += 1024;  // the runtime texts
        }
    }
    return bytes;
}

}  // namespace

std::size_t request_body_reserve(const ModelRequest& request) {
    const std::size_t messages = request_body_bytes_hint(request.messages);
    const std::uint64_t tools = estimated_json_size(request.tools);
    return 4096 + request.instructions.size() + messages + messages / 8 +
           static_cast<std::size_t>(std::min<std::uint64_t>(tools, 64 * 1024 * 1024));
}

namespace {

template <class Range>
std::string typed_texts(const Range& elements, std::string_view type) {
    std::string text;
    for (const auto& element : elements) {
        if (!element.is_object()) continue;
        const auto kind = element.find("type");
        const auto piece = element.find("text");
        if (kind != element.end() && kind->is_string() &&
            kind->template get_ref<const std::string&>() == type && piece != element.end() &&
            piece->is_string())
            text += piece->template get_ref<const std::string&>();
    }
    return text;
}

}  // namespace

std::string content_block_text(const std::vector<nlohmann::json>& blocks) {
    return typed_texts(blocks, "text");
}

std::string content_block_text(const nlohmann::json& blocks) {
    if (!blocks.is_array()) return {};
    return typed_texts(blocks, "text");
}

std::string responses_output_text(const nlohmann::json& output) {
    std::string text;
    if (!output.is_array()) return text;
    for (const auto& item : output) {
        if (!item.is_object()) continue;
        const auto type = item.find("type");
        const auto content = item.find("content");
        if (type == item.end() || *type != "message" || content == item.end() ||
            !content->is_array())
            continue;
        text += typed_texts(*content, "output_text");
    }
    return text;
}

}  // namespace kesto::models
