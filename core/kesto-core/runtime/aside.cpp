// Side questions about a running run's conversation.
#include "kesto-core/runtime/aside.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-core/context/failure_texts.h"
#include "kesto-core/context/prompt_assets.h"
#include "kesto-core/context/prompts.h"
#include "kesto-core/events/run_events.h"
#include "kesto-core/run/model.h"
#include "kesto-core/runtime/store_calls.h"
#include "kesto-support/utf8.h"
#include "kesto-support/uuid.h"

namespace kesto::core {

namespace runtime {

namespace {

using Kind = CoreError::Kind;

constexpr std::string_view kFailureEn = "The side question could not be completed.";
constexpr std::string_view kFailureZh = "旁路提问暂时无法完成。";

// The aside's outcome: an answer, or the error that ended it.
using AsideOutcome = support::Expected<std::string, CoreError>;

AsideOutcome answer_question(const AsideTaskInput& input, const support::CancellationToken& token) {
    const auto& model = input.main_params.settings.model;
    std::optional<models::SecretString> credential;
    if (model.authentication_mode != protocol::ModelAuthenticationMode::OAuth) {
        if (!input.host)
            return support::unexpected(
                CoreError::with_reason(Kind::HostService, "host services are unavailable"));
        auto answer =
            input.host->credential(model.provider_id, input.session_id, input.aside_id, token);
        if (token.is_cancelled()) {
            if (answer && *answer) models::wipe_string(**answer);
            return support::unexpected(CoreError::of(Kind::Cancelled));
        }
        if (!answer) return support::unexpected(std::move(answer).error());
        if (*answer) credential.emplace(std::move(**answer));
    }
    const auto& services = input.runtime->services();
    if (!services.provider_factory)
        return support::unexpected(
            CoreError::from_model(models::ModelError::invalid_configuration("no model providers")));
    auto provider = services.provider_factory->create(model);
    if (!provider) return support::unexpected(CoreError::from_model(std::move(provider).error()));

    auto request =
        aside_model_request(input.main_params, input.workspace_id, input.session_id, input.aside_id,
                            input.question, input.main_run, input.messages, std::move(credential));
    auto turn = orchestrator::run_model_turn(std::move(request), std::move(*provider),
                                             services.llm_log, token, nullptr, 0);
    if (!turn) return support::unexpected(std::move(turn).error());
    const auto& result = turn->result;
    const bool plain = result.finish_reason == models::FinishReason::Stop &&
                       result.tool_calls.empty() && result.malformed_tool_calls == 0 &&
                       !support::trim_unicode_white_space(result.answer).empty();
    if (!plain)
        return support::unexpected(
            CoreError::final_result(CoreError::OutputFailure::Invalid,
                                    "side question did not return one plain-text response"));
    return result.answer;
}

bool is_cancellation(const CoreError& error) {
    return error.kind == Kind::Cancelled ||
           (error.kind == Kind::Model && error.model &&
            error.model->kind() == models::ModelErrorKind::cancelled);
}

}  // namespace

std::uint64_t aside_max_output_tokens(std::uint64_t context_window_tokens) noexcept {
    return std::min<std::uint64_t>(std::max<std::uint64_t>(context_window_tokens / 8, 1'024),
                                   4'096);
}

models::ModelRequest aside_model_request(const protocol::RunStartParams& main_params,
                                         const std::string& workspace_id,
                                         const std::string& session_id, const std::string& aside_id,
                                         const std::string& question,
                                         const MainRunProgress& main_run,
                                         std::vector<models::AgentMessage> messages,
                                         std::optional<models::SecretString> credential) {
    const auto& settings = main_params.settings;
    // Written with sorted members, as the model sees it.
    const nlohmann::json status = {{"mainRunId", main_run.run_id},
                                   {"status", "running"},
                                   {"modelTurns", main_run.model_turns},
                                   {"completedToolCalls", main_run.completed_tool_calls},
                                   {"elapsedMs", main_run.elapsed_ms}};
    const std::string input = prompt_assets::render_runtime_prompt(
        "main-run-status",
        {{"status", status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)},
         {"question", question}});
    messages.push_back(models::AgentMessage{
        models::AgentMessage::User{"aside-input-" + support::uuid_v4(), input, {}}});

    prompts::AsidePromptInputs prompt;
    prompt.language = settings.response_language;
    prompt.verbosity = settings.answer_preferences.verbosity;
    prompt.answer_register = settings.answer_preferences.answer_register;
    prompt.visualization = settings.answer_preferences.visualization;

    models::ModelRequest request;
    request.identity.provider_id = settings.model.provider_id;
    request.identity.workspace_id = workspace_id;
    request.identity.session_id = session_id;
    request.identity.run_id = aside_id;
    request.identity.request_id = "aside-request-" + support::uuid_v4();
    request.identity.turn = 1;
    request.model = settings.model.model_id;
    request.instructions = prompts::render_aside_system_prompt(prompt);
    request.messages = std::move(messages);
    request.api_key = std::move(credential);
    request.tools = nlohmann::json::array();
    request.max_output_tokens = aside_max_output_tokens(settings.model.context_window_tokens);
    request.request_timeout_ms = settings.request_policy.request_timeout_ms;
    request.stream_idle_timeout_ms = settings.request_policy.stream_idle_timeout_ms;
    request.max_request_retries = 0;
    request.response_language = settings.response_language;
    request.workspace_tools_enabled = false;
    request.thinking_mode = settings.model.thinking_mode;
    request.reasoning_effort = settings.model.reasoning_effort;
    request.record_llm_log = false;
    request.purpose = models::ModelRequestPurpose::Aside;
    return request;
}

void aside_task(AsideTaskInput input, support::StartReceiver start,
                const support::CancellationToken& abort) {
    if (!start.wait(abort)) return;
    auto events = RunEventContext::create(input.session_id, input.aside_id, input.events);
    // An abort (session closed, workspace closed, shutdown) ends the aside at its next wait,
    // silently; a cancellation ends it with "asideCancelled". The work watches both.
    const support::CancellationToken work = input.cancel.child();
    auto on_abort = abort.on_cancel([work] { work.cancel(); });

    events->send("asideStarted",
                 {{"asideId", input.aside_id},
                  {"mainRunId", input.main_run.run_id},
                  {"modelTurns", input.main_run.model_turns},
                  {"completedToolCalls", input.main_run.completed_tool_calls},
                  {"elapsedMs", input.main_run.elapsed_ms}},
                 abort);
    if (abort.is_cancelled()) return;

    AsideOutcome outcome = answer_question(input, work);
    if (abort.is_cancelled()) return;

    if (outcome) {
        events->send("asideCompleted", {{"asideId", input.aside_id}, {"answer", *outcome}}, abort);
    } else if (is_cancellation(outcome.error())) {
        events->send("asideCancelled", {{"asideId", input.aside_id}}, abort);
    } else {
        const bool english =
            input.main_params.settings.response_language == protocol::ResponseLanguage::En;
        events->send("asideFailed",
                     {{"asideId", input.aside_id},
                      {"message", std::string(english ? kFailureEn : kFailureZh)},
                      {"category", std::string(util::error_category(outcome.error()))}},
                     abort);
        input.runtime->log(
            LogLevel::Warn, "side question failed",
            {{"category", std::string("run")},
             {"session_id", input.session_id},
             {"aside_id", input.aside_id},
             {"error_category", std::string(util::error_category(outcome.error()))}});
    }
    if (abort.is_cancelled()) return;
    input.runtime->unregister_aside(input.aside_id);
}

}  // namespace runtime

void AgentRuntime::unregister_aside(std::string_view aside_id) {
    std::optional<ActiveAside> removed;
    {
        std::lock_guard lock(asides_mutex_);
        auto found = asides_.find(std::string(aside_id));
        if (found == asides_.end()) return;
        removed = std::move(found->second);
        asides_.erase(found);
    }
    // Dropped here, on the aside's own thread: its handle does not wait for itself.
    note_ended();
}

CoreResult<void> AgentRuntime::start_aside(protocol::AsideStartParams params,
                                           std::shared_ptr<EventSink> events,
                                           std::shared_ptr<HostServices> host) {
    using Kind = CoreError::Kind;
    if (!workspace(params.workspace_id))
        return support::unexpected(workspace_not_found(params.workspace_id));
    auto same_aside = [&](const ActiveAside& entry) {
        return entry.workspace_id == params.workspace_id && entry.session_id == params.session_id &&
               entry.question == params.prompt;
    };
    {
        std::lock_guard lock(asides_mutex_);
        auto found = asides_.find(params.aside_id);
        if (found != asides_.end()) {
            if (same_aside(found->second)) return {};
            return support::unexpected(CoreError::with_reason(Kind::RunIdExists, params.aside_id));
        }
    }
    runtime::MainRunProgress main_run;
    {
        std::lock_guard lock(sessions_mutex_);
        auto found = sessions_.find(params.session_id);
        if (found == sessions_.end())
            return support::unexpected(
                CoreError::with_reason(Kind::SessionNotFound, params.session_id));
        if (found->second.workspace_id != params.workspace_id)
            return support::unexpected(CoreError::of(Kind::ScopeWorkspaceMismatch));
        if (!found->second.active_run_id)
            return support::unexpected(
                CoreError::with_reason(Kind::RunNotFound, "active session run"));
        main_run.run_id = *found->second.active_run_id;
    }
    protocol::RunStartParams main_params;
    {
        std::lock_guard lock(runs_mutex_);
        auto found = runs_.find(main_run.run_id);
        if (found == runs_.end())
            return support::unexpected(CoreError::with_reason(Kind::RunNotFound, main_run.run_id));
        main_params = found->second.params;
        if (found->second.state) {
            std::tie(main_run.model_turns, main_run.completed_tool_calls) =
                SharedBudget::model_turn_counts(*found->second.state);
        }
        const auto elapsed = std::chrono::steady_clock::now() - found->second.started;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        main_run.elapsed_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }
    auto view = store_calls::read_agent_messages(*services_.session_repository, params.workspace_id,
                                                 params.session_id);
    if (!view) return support::unexpected(CoreError::from_store(std::move(view).error()));

    runtime::AsideTaskInput input;
    input.main_params = std::move(main_params);
    input.workspace_id = params.workspace_id;
    input.session_id = params.session_id;
    input.aside_id = params.aside_id;
    input.question = params.prompt;
    input.main_run = std::move(main_run);
    input.messages = std::move(view->messages);
    input.events = std::move(events);
    input.host = std::move(host);
    input.runtime = shared_from_this();
    const support::CancellationToken token = input.cancel;
    auto [sender, receiver] = support::start_channel();
    auto shared_input = std::make_shared<runtime::AsideTaskInput>(std::move(input));
    auto shared_receiver = std::make_shared<support::StartReceiver>(std::move(receiver));
    support::TaskHandle task = support::spawn(
        "aside", [shared_input, shared_receiver](const support::CancellationToken& abort) {
            runtime::aside_task(std::move(*shared_input), *shared_receiver, abort);
        });

    // Two starts of one id may both have passed the first look: the first to register wins, and
    // the other's task ends unstarted when its entry is dropped, outside the lock.
    std::optional<ActiveAside> loser;
    CoreResult<void> outcome;
    {
        std::lock_guard lock(asides_mutex_);
        ActiveAside entry{params.workspace_id, params.session_id, params.prompt, token,
                          std::move(task)};
        auto found = asides_.find(params.aside_id);
        if (found == asides_.end()) {
            asides_.emplace(params.aside_id, std::move(entry));
        } else {
            if (!same_aside(found->second))
                outcome =
                    support::unexpected(CoreError::with_reason(Kind::RunIdExists, params.aside_id));
            loser.emplace(std::move(entry));
        }
    }
    if (loser) return outcome;
    sender.send();
    return {};
}

}  // namespace kesto::core
