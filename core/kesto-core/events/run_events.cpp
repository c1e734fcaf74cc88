#include "kesto-core/events/run_events.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kesto-support/rfc3339.h"
#include "kesto-support/utf8.h"

namespace kesto::core {

namespace {

support::UtcTime utc_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string_view plan_status_text(models::RunPlanItemStatus status) noexcept {
    switch (status) {
        case models::RunPlanItemStatus::Pending:
            return "pending";
        case models::RunPlanItemStatus::InProgress:
            return "inProgress";
        case models::RunPlanItemStatus::Completed:
            return "completed";
    }
    return "pending";
}

}  // namespace

RunEventContext::RunEventContext(std::string session_id, std::string run_id,
                                 std::shared_ptr<EventSink> sink)
    : session_id_(std::move(session_id)), run_id_(std::move(run_id)), sink_(std::move(sink)) {}

std::shared_ptr<RunEventContext> RunEventContext::create(std::string session_id, std::string run_id,
                                                         std::shared_ptr<EventSink> sink) {
    return std::make_shared<RunEventContext>(std::move(session_id), std::move(run_id),
                                             std::move(sink));
}

std::uint64_t RunEventContext::last_sequence() const {
    return sequence_.load();
}

bool RunEventContext::send(std::string kind, nlohmann::json::object_t payload,
                           const support::CancellationToken& token) {
    auto held = lock_.acquire(token);
    if (!held) return false;  // gave up waiting: no number taken
    const std::uint64_t sequence = sequence_.load() + 1;
    sequence_.store(sequence);
    if (sink_) {
        sink_->emit_agent_event(events::run_event_envelope(session_id_, run_id_, sequence,
                                                           std::move(kind), std::move(payload)));
    }
    return true;
}

std::string_view live_step_kind_text(LiveStepKind kind) noexcept {
    return kind == LiveStepKind::Model ? "model" : "tool";
}

std::string_view live_step_state_text(LiveStepState state) noexcept {
    switch (state) {
        case LiveStepState::Started:
            return "started";
        case LiveStepState::Completed:
            return "completed";
        case LiveStepState::Info:
            return "info";
        case LiveStepState::Failed:
            return "failed";
    }
    return "started";
}

nlohmann::json RunLiveEvent::serialize() const {
    nlohmann::json out = nlohmann::json::object();
    out["id"] = id;
    out["timestamp"] = support::format_rfc3339_utc(timestamp);
    out["kind"] = live_step_kind_text(kind);
    out["state"] = live_step_state_text(state);
    out["title"] = title;
    out["modelTurn"] = model_turn;
    if (detail) out["detail"] = *detail;
    if (content_delta) out["contentDelta"] = *content_delta;
    if (content_reset) out["contentReset"] = true;
    if (content_truncated) out["contentTruncated"] = true;
    if (reasoning_delta) out["reasoningDelta"] = *reasoning_delta;
    if (reasoning_reset) out["reasoningReset"] = true;
    if (reasoning_truncated) out["reasoningTruncated"] = true;
    if (content_promoted) out["contentPromoted"] = true;
    if (elapsed_ms) out["elapsedMs"] = *elapsed_ms;
    if (activity) {
        nlohmann::json written = activity->to_json();
        // Zero counts and false flags are left out.
        for (const char* key : {"omittedTargetCount", "failedCount"}) {
            const auto it = written.find(key);
            if (it != written.end() && *it == 0) written.erase(it);
        }
        for (const char* key : {"truncated", "reused"}) {
            const auto it = written.find(key);
            if (it != written.end() && *it == false) written.erase(it);
        }
        out["activity"] = std::move(written);
    }
    return out;
}

nlohmann::json serialize_plan_item(const models::RunPlanItem& item) {
    return {{"step", item.step}, {"status", plan_status_text(item.status)}};
}

namespace events {

RunEvent run_event_envelope(std::string_view session_id, std::string_view run_id,
                            std::uint64_t sequence, std::string kind,
                            nlohmann::json::object_t payload) {
    RunEvent event;
    event.session_id = std::string(session_id);
    event.run_id = std::string(run_id);
    event.sequence = sequence;
    event.timestamp = utc_now();
    event.type = std::move(kind);
    event.fields = std::move(payload);
    return event;
}

void send_run_event(RunEventContext& context, std::string kind, nlohmann::json::object_t payload,
                    const support::CancellationToken& token) {
    context.send(std::move(kind), std::move(payload), token);
}

void emit_plan_updated(RunEventContext& context, std::vector<models::RunPlanItem> plan,
                       std::uint32_t model_turn) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : plan) items.push_back(serialize_plan_item(item));
    nlohmann::json::object_t payload;
    payload["modelTurn"] = model_turn;
    payload["plan"] = std::move(items);
    send_run_event(context, "planUpdated", std::move(payload));
}

namespace {

void send_live_step(RunEventContext& context, const RunLiveEvent& step) {
    nlohmann::json::object_t payload;
    payload["step"] = step.serialize();
    send_run_event(context, "liveStep", std::move(payload));
}

}  // namespace

void emit_live_step(RunEventContext& context, std::string step_id, std::string title,
                    std::optional<std::string> detail, LiveStepState state,
                    std::uint32_t model_turn, std::optional<std::uint64_t> elapsed_ms,
                    std::optional<ToolActivity> activity) {
    RunLiveEvent step;
    step.timestamp = utc_now();
    step.id = std::move(step_id);
    step.kind = LiveStepKind::Tool;
    step.state = state;
    step.title = truncate_text(std::move(title), live_step_title_limit);
    if (detail) step.detail = truncate_text(std::move(*detail), live_step_detail_limit);
    step.model_turn = model_turn;
    step.elapsed_ms = elapsed_ms;
    step.activity = std::move(activity);
    send_live_step(context, step);
}

void update_live_step(RunEventContext& context, std::string step_id, std::string_view title,
                      std::optional<std::string> detail, std::optional<std::string> content_delta,
                      LiveStepKind kind, bool content_truncated, bool content_promoted,
                      LiveStepState state, std::uint32_t model_turn,
                      std::optional<std::uint64_t> elapsed_ms) {
    RunLiveEvent step;
    step.timestamp = utc_now();
    step.id = std::move(step_id);
    step.kind = kind;
    step.state = state;
    step.title = truncate_text(std::string(title), live_step_title_limit);
    if (detail) step.detail = truncate_text(std::move(*detail), live_step_detail_limit);
    step.model_turn = model_turn;
    step.content_delta = std::move(content_delta);
    step.content_truncated = content_truncated;
    step.content_promoted = content_promoted;
    step.elapsed_ms = elapsed_ms;
    send_live_step(context, step);
}

void emit_answer_candidate_reset(RunEventContext& context, std::uint32_t model_turn) {
    nlohmann::json::object_t payload;
    payload["modelTurn"] = model_turn;
    send_run_event(context, "answerCandidateReset", std::move(payload));
}

std::string truncate_text(std::string text, std::size_t limit) {
    if (limit == 0) return {};
    std::size_t at = 0;
    std::size_t count = 0;
    std::size_t cut = 0;  // byte offset after limit - 1 characters
    while (at < text.size()) {
        if (count == limit - 1) cut = at;
        if (count == limit) {
            text.resize(cut);
            text += "\xE2\x80\xA6";
            return text;
        }
        at += support::decode_utf8_at(text, at).length;
        ++count;
    }
    return text;
}

}  // namespace events

}  // namespace kesto::core
