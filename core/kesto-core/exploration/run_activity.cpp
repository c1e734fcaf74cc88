#include "kesto-core/exploration/run_activity.h"

#include <limits>
#include <utility>

#include "kesto-core/events/run_events.h"
#include "kesto-core/run/message_id.h"
#include "kesto-core/tools/blocking.h"
#include "kesto-core/tools/live_progress.h"
#include "kesto-core/tools/plan.h"
#include "kesto-support/utf8.h"

namespace kesto::core::runtime {

using nlohmann::json;

namespace {

constexpr std::string_view kUpdatePlan = "update_plan";

CoreError store_error(store::SessionStoreError error) {
    CoreError out;
    out.kind = CoreError::Kind::SessionStore;
    out.session_store = std::move(error);
    return out;
}

std::uint64_t elapsed_ms(support::UtcTime from, support::UtcTime to) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

RunActivityBuilder::RunActivityBuilder(std::string run_id) : run_id_(std::move(run_id)) {
    turns_.reserve(2 * kMaxActivityTurns);
    for (std::uint32_t n = 1; n <= kMaxActivityTurns; ++n) {
        turns_.emplace(message_id::derive("assistant-turn", run_id_, n), n);
        turns_.emplace(message_id::derive("replay-step", run_id_, n - 1), n);
    }
}

CoreResult<void> RunActivityBuilder::observe_record(std::string_view type, const json& payload,
                                                    std::optional<support::UtcTime> time) {
    if (type == "message.appended") {
        auto message = models::AgentMessage::deserialize(json(payload));
        if (!message)
            return support::unexpected(
                store_error(store::SessionStoreError::json(message.error())));
        observe_message(*message, time);
    } else if (type == "context.rebased") {
        const auto messages = payload.is_object() ? payload.find("messages") : payload.end();
        if (!payload.is_object() || messages == payload.end() || !messages->is_array()) {
            return support::unexpected(store_error(
                store::SessionStoreError::corrupt("agent context rebase is malformed")));
        }
        auto read = models::deserialize_agent_messages(
            std::vector<json>(messages->begin(), messages->end()));
        if (!read)
            return support::unexpected(store_error(store::SessionStoreError::json(read.error())));
        for (const auto& message : *read) observe_message(message, std::nullopt);
    }
    previous_time_ = time;
    return {};
}

void RunActivityBuilder::observe_message(const models::AgentMessage& message,
                                         std::optional<support::UtcTime> time) {
    if (const auto* tool = std::get_if<models::AgentMessage::Tool>(&message.value)) {
        const auto call = calls_.find(tool->call_id);
        if (call == calls_.end() || call->second.result) return;
        json result = json::parse(tool->content, nullptr, false);
        if (result.is_discarded()) result = tool->content;
        if (call->second.call.name == kUpdatePlan) {
            if (auto plan = tools::plan::plan_from_tool_result(result)) plan_ = std::move(*plan);
        }
        call->second.result = std::move(result);
        call->second.result_time = time;
        return;
    }
    const auto* assistant = std::get_if<models::AgentMessage::Assistant>(&message.value);
    if (assistant == nullptr) return;
    const auto turn = turns_.find(assistant->message_id);
    if (turn == turns_.end()) return;

    if (time) {
        if (!started_) started_ = previous_time_ ? previous_time_ : time;
        completed_ = time;
    }
    if (!taken_.insert(assistant->message_id).second) return;

    const std::string_view content = support::trim_unicode_white_space(assistant->content);
    if (!content.empty()) {
        entries_.push_back({true, assistant->message_id,
                            events::truncate_text(std::string(content), kNarrationLimit),
                            turn->second});
    }
    for (const auto& call : assistant->tool_calls) {
        if (calls_.contains(call.call_id)) continue;
        calls_.emplace(call.call_id, Call{turn->second, time, call, std::nullopt, std::nullopt});
        entries_.push_back({false, call.call_id, {}, turn->second});
    }
}

RunActivity RunActivityBuilder::finish(protocol::ResponseLanguage language) const {
    const bool chinese = language == protocol::ResponseLanguage::ZhHans;
    RunActivity activity;
    activity.runId = run_id_;
    if (started_) activity.startedAt = support::format_rfc3339_utc(*started_);
    if (completed_) activity.completedAt = support::format_rfc3339_utc(*completed_);
    for (const auto& item : plan_) {
        auto written = contract::KAPRunPlanItem::from_json(serialize_plan_item(item));
        if (written) activity.plan.push_back(std::move(*written));
    }

    std::vector<contract::KAPRunActivityItem> items;
    for (const auto& entry : entries_) {
        contract::KAPRunActivityItem item;
        item.id = entry.id;
        item.modelTurn = entry.turn;
        if (entry.narration) {
            item.kind = contract::KAPRunActivityItemKind::narration;
            item.text = entry.text;
            items.push_back(std::move(item));
            continue;
        }
        const Call& call = calls_.at(entry.id);
        if (call.call.name == kUpdatePlan) continue;
        item.kind = contract::KAPRunActivityItemKind::tool;
        item.toolName = call.call.name;
        item.text = tools::tool_status_summary(call.call, chinese);
        const auto stamp = call.time ? call.time : call.result_time;
        if (stamp) item.timestamp = support::format_rfc3339_utc(*stamp);
        if (!call.result) {
            item.state = contract::KAPRunActivityItemState::incomplete;
            item.activity = live_progress::tool_activity(call.call);
        } else {
            const json& result = *call.result;
            const bool ok = result.is_object() && result.contains("ok") && result["ok"] == true;
            item.state = ok ? contract::KAPRunActivityItemState::completed
                            : contract::KAPRunActivityItemState::failed;
            item.activity = live_progress::tool_activity_with_result(call.call, result);
            item.detail = live_progress::tool_failure_detail(call.call.name, call.call.arguments,
                                                             result, language);
            if (call.time && call.result_time && *call.result_time >= *call.time) {
                item.elapsedMs = elapsed_ms(*call.time, *call.result_time);
            }
        }
        items.push_back(std::move(item));
    }

    std::size_t omitted = items.size() > kMaxActivityItems ? items.size() - kMaxActivityItems : 0;
    activity.items.assign(
        std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(omitted)),
        std::make_move_iterator(items.end()));
    activity.omittedItemCount =
        std::min<std::uint64_t>(omitted, std::numeric_limits<std::uint32_t>::max());
    return activity;
}

CoreResult<RunActivity> read_run_activity(store::SessionRepository& repository,
                                          std::string_view workspace_id,
                                          std::string_view session_id, std::string_view run_id,
                                          protocol::ResponseLanguage language) {
    RunActivityBuilder builder{std::string(run_id)};
    std::optional<store::AgentProcessCursor> cursor;
    for (;;) {
        auto page = repository.read_agent_process_page(workspace_id, session_id, cursor,
                                                       kActivityPageLimit);
        if (!page) return support::unexpected(store_error(std::move(page).error()));
        for (const auto& event : page->events) {
            auto observed = builder.observe_record(event.type, event.payload, event.timestamp);
            if (!observed) return support::unexpected(std::move(observed).error());
        }
        if (!page->next_cursor) break;
        cursor = page->next_cursor;
    }
    return builder.finish(language);
}

}  // namespace kesto::core::runtime
