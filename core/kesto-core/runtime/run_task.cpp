#include "kesto-core/runtime/run_task.h"

#include "kesto-core/run/model.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "kesto-core/context/failure_texts.h"
#include "kesto-core/events/run_events.h"
#include "kesto-core/orchestrator/transcript.h"
#include "kesto-core/runtime/store_calls.h"
#include "kesto-session-store/identity.h"

namespace kesto::core::runtime {

namespace {

using Kind = CoreError::Kind;
using Language = protocol::ResponseLanguage;
using Clock = std::chrono::steady_clock;

bool english(Language language) {
    return language == Language::En;
}

// Where the run step leaves its result for the run task.
struct StepSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<CoreResult<RunOutcome>> result;
    bool aborted = false;
};

enum class StepEnd { Finished, WallTime, Aborted };

constexpr std::string_view kCancelledEn =
    "This run was cancelled before a final answer was produced. Completed tool observations were "
    "preserved. You can ask me to continue or revise the request.";
constexpr std::string_view kCancelledZh =
    "本次运行在生成最终回答前已取消。此前已完成的工具观察结果已保留。你可以让我继续，或修改请求后重"
    "试。";
constexpr std::string_view kUnsavedEn =
    "The task ended, but its final answer could not be saved to chat history. This temporary "
    "notice will disappear after the app closes. Fix the chat storage problem, then retry.";
constexpr std::string_view kUnsavedZh =
    "任务已经结束，但最终回答无法保存到对话历史中。这条临时提示会在应用关闭后消失。请先解决对话存储"
    "问题，然后重试。";

std::vector<LogField> run_fields(const RunTaskInput& input, std::string_view terminal) {
    return {{"category", std::string("run")},
            {"session_id", input.session_id},
            {"run_id", input.run_id},
            {"terminal", std::string(terminal)}};
}

class RunTask {
  public:
    RunTask(RunTaskInput input, const support::CancellationToken& abort)
        : input_(std::move(input)), abort_(abort) {}

    void run() {
        emitter_ = RunEventEmitter::create(input_.session_id, input_.run_id, input_.events);
        started_ = Clock::now();
        std::optional<CoreResult<RunOutcome>> result;
        switch (drive_step(result)) {
            case StepEnd::Aborted:
                return;
            case StepEnd::WallTime:
                finish_wall_time();
                break;
            case StepEnd::Finished:
                finish(std::move(*result));
                break;
        }
        input_.runtime->release_run(input_.session_id, input_.run_id, committed_);
    }

  private:
    // Runs the step on a thread of its own and waits for it, under the wall-time limit. The step
    // is always waited for: at the limit its token is cancelled and its late result dropped.
    StepEnd drive_step(std::optional<CoreResult<RunOutcome>>& result) {
        auto slot = std::make_shared<StepSlot>();
        auto step_input = std::make_shared<orchestrator::RunStepInput>(std::move(input_.step));
        step_input->events = emitter_;
        RunStep step = input_.runtime->services().run_step;
        support::TaskHandle step_task =
            support::spawn("run-step", [slot, step_input, step](const support::CancellationToken&) {
                auto outcome = step(std::move(*step_input));
                {
                    std::lock_guard lock(slot->mutex);
                    slot->result.emplace(std::move(outcome));
                }
                slot->changed.notify_all();
            });
        auto on_abort = abort_.on_cancel([slot] {
            {
                std::lock_guard lock(slot->mutex);
                slot->aborted = true;
            }
            slot->changed.notify_all();
        });
        const auto deadline = started_ + std::chrono::milliseconds(input_.max_wall_time_ms);
        StepEnd end = StepEnd::Finished;
        {
            std::unique_lock lock(slot->mutex);
            // The result is looked at before the timer: an answer ready at the limit wins.
            const bool settled = slot->changed.wait_until(
                lock, deadline, [&] { return slot->result.has_value() || slot->aborted; });
            if (slot->aborted && !slot->result) {
                end = StepEnd::Aborted;
            } else if (!settled) {
                end = StepEnd::WallTime;
            }
        }
        if (end != StepEnd::Finished) {
            input_.cancel.cancel();
            std::unique_lock lock(slot->mutex);
            slot->changed.wait(lock, [&] { return slot->result.has_value(); });
            if (slot->aborted && end == StepEnd::WallTime) end = StepEnd::Aborted;
        }
        step_task.join();
        if (abort_.is_cancelled()) return StepEnd::Aborted;
        if (end == StepEnd::Finished) result.emplace(std::move(*slot->result));
        return end;
    }

    void finish(CoreResult<RunOutcome> result) {
        if (result) {
            finish_completed(std::move(*result));
            return;
        }
        CoreError error = std::move(result).error();
        if (error.kind == Kind::BudgetExhausted) {
            finish_budget(error.reason, error.used, error.limit);
        } else if (error.kind == Kind::Cancelled) {
            finish_cancelled();
        } else {
            finish_failed(error);
        }
    }

    void finish_completed(RunOutcome outcome) {
        nlohmann::json usage = outcome.usage.serialize();
        ModelAnswer answer{outcome.answer, outcome.warnings, usage};
        if (!commit("completed", answer)) return;
        std::string commit_outcome(outcome_name(CommitOutcome::NotEligible));
        if (outcome.continuation) {
            auto sessions = input_.runtime->lock_sessions();
            auto found = sessions.map.find(input_.session_id);
            if (found == sessions.map.end()) {
                commit_outcome = outcome_name(CommitOutcome::SessionClosed);
            } else {
                commit_outcome = outcome_name(continuation_cache::commit(
                    std::move(*outcome.continuation), input_.continuation_key, input_.session_id,
                    found->second.agent_messages));
            }
        }
        nlohmann::json metrics =
            outcome.metrics.is_object() ? std::move(outcome.metrics) : nlohmann::json::object();
        metrics["sessionContinuationCacheCommit"] = commit_outcome;
        send("completed",
             {{"answer", std::move(outcome.answer)}, {"usage", usage}, {"metrics", metrics}});
        input_.runtime->log(LogLevel::Info, "run reached terminal state",
                            run_fields(input_, "completed"));
    }

    void finish_wall_time() {
        input_.cancel.cancel();
        const std::uint64_t limit = input_.max_wall_time_ms;
        RuntimeNotice notice{
            orchestrator::RunLocalizer::budget_notice(input_.language, "wallTime", limit, limit),
            "budget", "wallTime", terminal_recovery("budgetExhausted", "budget")};
        notice.recovery.resumable = true;
        notice.recovery.durable = true;
        notice.recovery.recommended_action = models::RuntimeRecoveryAction::Continue;
        send_budget("wallTime", limit, limit, std::move(notice));
    }

    void finish_budget(const std::string& kind, std::uint64_t used, std::uint64_t limit) {
        RuntimeNotice notice{
            orchestrator::RunLocalizer::budget_notice(input_.language, kind, used, limit), "budget",
            kind, terminal_recovery("budgetExhausted", "budget")};
        send_budget(kind, used, limit, std::move(notice));
    }

    void send_budget(const std::string& kind, std::uint64_t used, std::uint64_t limit,
                     RuntimeNotice notice) {
        const auto [usage, metrics] = run_metrics::terminal_usage(*input_.state);
        nlohmann::json recovery = notice.recovery.to_json_value();
        std::string text = notice.text;
        if (!commit("budgetExhausted", notice)) return;
        send("budgetExhausted", {{"budget", {{"reason", kind}, {"used", used}, {"limit", limit}}},
                                 {"usage", usage},
                                 {"metrics", metrics},
                                 {"response", text},
                                 {"recovery", recovery}});
        auto fields = run_fields(input_, "budgetExhausted");
        fields.push_back({"budget", kind});
        fields.push_back({"used", used});
        fields.push_back({"limit", limit});
        input_.runtime->log(LogLevel::Warn, "run reached terminal state", std::move(fields));
    }

    void finish_cancelled() {
        std::string text(english(input_.language) ? kCancelledEn : kCancelledZh);
        RuntimeNotice notice{text, "cancelled", "cancelled",
                             terminal_recovery("cancelled", "cancelled")};
        nlohmann::json recovery = notice.recovery.to_json_value();
        const auto [usage, metrics] = run_metrics::terminal_usage(*input_.state);
        if (!commit("cancelled", notice)) return;
        send("cancelled", {{"reason", "cancelled"},
                           {"usage", usage},
                           {"metrics", metrics},
                           {"response", text},
                           {"recovery", recovery}});
        input_.runtime->log(LogLevel::Info, "run reached terminal state",
                            run_fields(input_, "cancelled"));
    }

    void finish_failed(const CoreError& error) {
        const std::string category(util::error_category(error));
        const std::string code = orchestrator::failure_code(error);
        const std::string detail(util::terminal_failure_code(error));
        const std::string message(util::safe_error_message(error, input_.language));
        RuntimeNotice notice{orchestrator::RunLocalizer::failure_notice(input_.language, message),
                             category, detail, terminal_recovery("failed", category)};
        nlohmann::json failure{{"category", category}, {"code", code}, {"message", message}};
        const bool http = error.kind == Kind::Model && error.model &&
                          error.model->kind() == models::ModelErrorKind::http;
        if (http) failure["httpStatus"] = error.model->status();
        nlohmann::json recovery = notice.recovery.to_json_value();
        std::string text = notice.text;
        const auto [usage, metrics] = run_metrics::terminal_usage(*input_.state);
        if (!commit("failed", notice)) return;
        send("failed", {{"error", failure},
                        {"usage", usage},
                        {"metrics", metrics},
                        {"response", text},
                        {"recovery", recovery}});
        auto fields = run_fields(input_, "failed");
        fields.push_back({"error_category", category});
        fields.push_back({"error_code", code});
        fields.push_back({"error_detail_code", detail});
        if (error.kind == Kind::Model && error.model &&
            error.model->kind() == models::ModelErrorKind::invalidStream)
            fields.push_back({"error_reason", std::string(error.model->detail())});
        if (http) fields.push_back({"http_status", std::uint64_t{error.model->status()}});
        input_.runtime->log(LogLevel::Warn, "run reached terminal state", std::move(fields));
    }

    models::RuntimeRecoveryMetadata terminal_recovery(std::string_view terminal,
                                                      std::string_view category) const {
        return runtime::terminal_recovery(terminal, category, *input_.state, started_,
                                          Clock::now());
    }

    // The commit; on failure the replacement "failed" event goes out instead.
    bool commit(std::string_view terminal, TerminalResponse response) {
        auto committed = commit_run_terminal(*input_.runtime, input_.session_id, input_.run_id,
                                             terminal, response, *input_.events);
        if (committed) {
            committed_ = true;
            return true;
        }
        const CoreError& error = committed.error();
        input_.runtime->log(LogLevel::Error, "terminal state could not be persisted",
                            {{"category", std::string("sessionStore")},
                             {"session_id", input_.session_id},
                             {"run_id", input_.run_id},
                             {"error", error.display()}});
        send("failed", terminal_commit_failure_payload(input_.language, error));
        return false;
    }

    void send(std::string kind, nlohmann::json::object_t payload) {
        events::send_run_event(*emitter_, std::move(kind), std::move(payload));
    }

    RunTaskInput input_;
    const support::CancellationToken& abort_;
    std::shared_ptr<RunEventEmitter> emitter_;
    Clock::time_point started_;
    bool committed_ = false;
};

}  // namespace

void run_task(RunTaskInput input, support::StartReceiver start,
              const support::CancellationToken& abort) {
    if (!start.wait(abort)) return;
    RunTask(std::move(input), abort).run();
}

CoreResult<void> commit_run_terminal(AgentRuntime& runtime, std::string_view session_id,
                                     std::string_view run_id, std::string_view terminal,
                                     const TerminalResponse& response, EventSink& events) {
    auto sessions = runtime.lock_sessions();
    auto found = sessions.map.find(std::string(session_id));
    if (found == sessions.map.end())
        return support::unexpected(
            CoreError::with_reason(Kind::SessionNotFound, std::string(session_id)));
    SessionRuntime& session = found->second;
    if (session.active_run_id != run_id)
        return support::unexpected(CoreError::with_reason(Kind::RunNotFound, std::string(run_id)));
    const std::string message_id = store::identity::run_response_message_id(run_id);

    store::NewMessage message;
    models::AgentMessage agent_message;
    std::string text;
    if (const auto* answer = std::get_if<ModelAnswer>(&response)) {
        text = answer->answer;
        message.id = message_id;
        message.role = "assistant";
        message.text = text;
        message.state = "complete";
        message.run_id = std::string(run_id);
        message.response_kind = "model";
        message.usage = answer->usage;
        message.warnings = answer->warnings;
        agent_message.value = models::AgentMessage::Assistant{message_id, text, {}};
    } else {
        const auto& notice = std::get<RuntimeNotice>(response);
        text = notice.text;
        message = store::NewMessage::runtime_notice_message(message_id, run_id, text, terminal,
                                                            notice.category, notice.reason);
        message.runtime_notice->recovery->progress = notice.recovery.progress;
        agent_message.value =
            models::AgentMessage::RuntimeNotice{message_id, text, *message.runtime_notice};
    }

    auto& repository = *runtime.services().session_repository;
    auto finished = repository.finish_run(session.workspace_id, session_id, run_id, terminal,
                                          std::move(message));
    if (!finished) return support::unexpected(CoreError::from_store(std::move(finished).error()));

    // Durable from here on: what follows is logged when it fails, never reported.
    // The store has ended the run; so does the open session, before the terminal event goes out,
    // so that a question sent as soon as that event arrives is not refused as a second run.
    session.active_run_id.reset();
    session.window.messages.push_back({message_id, "assistant", text});
    context::trim_conversation_window(session.window);
    auto log_failure = [&](std::string message_text, const store::SessionStoreError& error) {
        runtime.log(LogLevel::Error, std::move(message_text),
                    {{"category", std::string("sessionStore")},
                     {"session_id", std::string(session_id)},
                     {"run_id", std::string(run_id)},
                     {"error", error.message()}});
    };
    auto appended = store_calls::append_agent_message(repository, session.workspace_id, session_id,
                                                      agent_message);
    if (appended) {
        session.take_agent_view(std::move(*appended));
    } else {
        log_failure("agent response append failed after durable history commit", appended.error());
    }
    auto reread = store_calls::read_agent_messages(repository, session.workspace_id, session_id);
    if (reread) {
        session.take_agent_view(std::move(*reread));
    } else {
        log_failure("agent response reconciliation failed after durable history commit",
                    reread.error());
    }
    for (auto& event : finished->events) events.emit_session_event(std::move(event));
    return {};
}

models::RuntimeRecoveryMetadata terminal_recovery(std::string_view terminal,
                                                  std::string_view category,
                                                  const RunProgress& state,
                                                  std::chrono::steady_clock::time_point started,
                                                  std::chrono::steady_clock::time_point now) {
    auto recovery = models::RuntimeRecoveryMetadata::for_notice(terminal, category, true);
    const auto [turns, tool_calls] = SharedBudget::model_turn_counts(state);
    std::uint64_t elapsed = 0;
    if (now > started) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
        elapsed = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }
    recovery.progress = models::RuntimeRecoveryProgress{elapsed, turns, tool_calls};
    return recovery;
}

nlohmann::json::object_t terminal_commit_failure_payload(Language language,
                                                         const CoreError& error) {
    return {{"error",
             {{"category", std::string(util::error_category(error))},
              {"code", orchestrator::failure_code(error)},
              {"message", std::string(util::safe_error_message(error, language))}}},
            {"response", std::string(english(language) ? kUnsavedEn : kUnsavedZh)},
            {"durable", false}};
}

}  // namespace kesto::core::runtime
