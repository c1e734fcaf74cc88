#include "kesto-core/runtime/title_task.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "kesto-core/context/failure_texts.h"
#include "kesto-core/context/session_title.h"
#include "kesto-core/run/model.h"
#include "kesto-support/uuid.h"

namespace kesto::core {

namespace runtime {

namespace {

using Kind = CoreError::Kind;

struct NoTitle {};
using Generation = std::variant<std::string, NoTitle, CoreError>;

Generation generate(const TitleTaskInput& input, const support::CancellationToken& token) {
    const auto& params = input.params;
    const auto& model = params.settings.model;
    std::optional<models::SecretString> credential;
    if (model.authentication_mode != protocol::ModelAuthenticationMode::OAuth) {
        if (!input.host) return NoTitle{};
        auto answer =
            input.host->credential(model.provider_id, input.session_id, params.run_id, token);
        if (token.is_cancelled()) return CoreError::of(Kind::Cancelled);
        if (!answer) return std::move(answer).error();
        if (!*answer) return NoTitle{};
        credential.emplace(std::move(**answer));
    }
    const auto& services = input.runtime->services();
    if (!services.provider_factory)
        return CoreError::from_model(models::ModelError::invalid_configuration("no providers"));
    auto provider = services.provider_factory->create(model);
    if (!provider) return CoreError::from_model(std::move(provider).error());
    session_title::TitleJob job;
    job.first_task = params.prompt;
    job.response_language = params.settings.response_language;
    job.model_selection = model;
    job.provider_id = model.provider_id;
    job.workspace_id = input.workspace_id;
    job.session_id = input.session_id;
    job.run_id = params.run_id;
    auto request =
        session_title::build_title_request(job, input.based_on_message_id, std::move(credential));
    auto turn = orchestrator::run_model_turn(std::move(request), std::move(*provider),
                                             services.llm_log, token, nullptr, 0);
    if (!turn) return std::move(turn).error();
    const auto& result = turn->result;
    if (result.finish_reason != models::FinishReason::Stop || !result.tool_calls.empty())
        return NoTitle{};
    if (auto title = session_title::parse_title(result.answer)) return std::move(*title);
    return NoTitle{};
}

// Where the generation leaves its outcome.
struct GenerationSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Generation> outcome;
    bool aborted = false;
};

}  // namespace

void title_task(TitleTaskInput input, support::StartReceiver start,
                const support::CancellationToken& abort) {
    if (!start.wait(abort)) return;
    AgentRuntime& runtime = *input.runtime;
    auto log = [&](LogLevel level, std::string message, std::vector<LogField> extra = {}) {
        std::vector<LogField> fields{{"category", std::string("session_title")},
                                     {"session_id", input.session_id}};
        for (auto& field : extra) fields.push_back(std::move(field));
        runtime.log(level, std::move(message), std::move(fields));
    };

    auto slot = std::make_shared<GenerationSlot>();
    auto shared_input = std::make_shared<TitleTaskInput>(input);
    support::TaskHandle generation =
        support::spawn("title-model", [slot, shared_input](const support::CancellationToken&) {
            auto outcome = generate(*shared_input, shared_input->cancel);
            {
                std::lock_guard lock(slot->mutex);
                slot->outcome.emplace(std::move(outcome));
            }
            slot->changed.notify_all();
        });
    auto on_abort = abort.on_cancel([slot] {
        {
            std::lock_guard lock(slot->mutex);
            slot->aborted = true;
        }
        slot->changed.notify_all();
    });
    bool timed_out = false;
    {
        std::unique_lock lock(slot->mutex);
        const bool settled = slot->changed.wait_for(
            lock, input.limit, [&] { return slot->outcome.has_value() || slot->aborted; });
        timed_out = !settled;
    }
    if (timed_out || abort.is_cancelled()) input.cancel.cancel();
    generation.join();
    if (abort.is_cancelled()) return;

    if (timed_out) {
        log(LogLevel::Warn, "conversation title generation timed out");
    } else if (auto* title = std::get_if<std::string>(&*slot->outcome)) {
        auto renamed = runtime.services().session_repository->rename_generated_title(
            input.workspace_id, input.session_id, input.based_on_message_id, *title);
        if (!renamed) {
            log(LogLevel::Warn, "generated conversation title could not be persisted");
        } else if (!*renamed) {
            log(LogLevel::Info, "generated conversation title was superseded");
        } else {
            for (auto& event : (*renamed)->events)
                input.events->emit_session_event(std::move(event));
            log(LogLevel::Info, "generated conversation title committed");
        }
    } else if (std::holds_alternative<NoTitle>(*slot->outcome)) {
        log(LogLevel::Warn, "conversation title generation returned no valid title");
    } else {
        const auto& error = std::get<CoreError>(*slot->outcome);
        log(LogLevel::Warn, "conversation title generation failed",
            {{"error_category", std::string(util::error_category(error))}});
    }
    runtime.unregister_title_task(input.task_id);
}

}  // namespace runtime

void AgentRuntime::unregister_title_task(std::string_view task_id) {
    std::optional<TitleTask> removed;
    {
        std::lock_guard lock(title_tasks_mutex_);
        auto found = title_tasks_.find(std::string(task_id));
        if (found == title_tasks_.end()) return;
        removed = std::move(found->second);
        title_tasks_.erase(found);
    }
}

void AgentRuntime::spawn_title_task(std::string workspace_id, std::string session_id,
                                    std::string title_message_id,
                                    const protocol::RunStartParams& params,
                                    std::shared_ptr<EventSink> events,
                                    std::shared_ptr<HostServices> host) {
    runtime::TitleTaskInput input;
    input.task_id = "title-task-" + support::uuid_v4();
    input.workspace_id = workspace_id;
    input.session_id = session_id;
    input.based_on_message_id = std::move(title_message_id);
    input.params = params;
    input.runtime = shared_from_this();
    input.events = std::move(events);
    input.host = std::move(host);
    input.limit = services_.title_limit;
    const std::string key = input.task_id;
    const support::CancellationToken token = input.cancel;
    auto [sender, receiver] = support::start_channel();
    auto shared_input = std::make_shared<runtime::TitleTaskInput>(std::move(input));
    auto shared_receiver = std::make_shared<support::StartReceiver>(std::move(receiver));
    support::TaskHandle task = support::spawn(
        "title", [shared_input, shared_receiver](const support::CancellationToken& abort) {
            runtime::title_task(std::move(*shared_input), *shared_receiver, abort);
        });
    std::optional<TitleTask> replaced;
    {
        std::lock_guard lock(title_tasks_mutex_);
        TitleTask entry{workspace_id, session_id, token, std::move(task)};
        if (auto found = title_tasks_.find(key); found != title_tasks_.end()) {
            replaced = std::exchange(found->second, std::move(entry));
        } else {
            title_tasks_.emplace(key, std::move(entry));
        }
    }
    sender.send();
}

}  // namespace kesto::core
