#include "kesto-core/tests/support/runtime_harness.h"

#include <utility>

#include <gtest/gtest.h>

#include "kesto-session-store/title.h"
#include "kesto-support/deadline.h"
#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/tests/support/git_repository.h"

namespace kesto::core::testing {

void RecordingSink::emit_agent_event(RunEvent event) {
    {
        std::lock_guard lock(mutex_);
        agent_events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

void RecordingSink::emit_session_event(StoredEvent event) {
    std::lock_guard lock(mutex_);
    session_events_.push_back(std::move(event));
}

std::vector<RunEvent> RecordingSink::agent_events() const {
    std::lock_guard lock(mutex_);
    return agent_events_;
}

std::vector<StoredEvent> RecordingSink::session_events() const {
    std::lock_guard lock(mutex_);
    return session_events_;
}

bool RecordingSink::wait_for_agent_events(std::size_t count,
                                          std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return agent_events_.size() >= count; });
}

LogSink RecordingLog::sink() {
    return [this](const LogEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    };
}

std::vector<LogEvent> RecordingLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<LogEvent> RecordingLog::named(std::string_view message) const {
    std::vector<LogEvent> found;
    for (auto& event : events()) {
        if (event.message == message) found.push_back(std::move(event));
    }
    return found;
}

RuntimeHarness::RuntimeHarness(RunStep step, std::shared_ptr<models::ModelProviderFactory> factory)
    : store(std::make_shared<store::JsonlSessionRepository>(folder.path() / "store")) {
    RuntimeServices services;
    services.session_repository = store;
    services.provider_factory =
        factory ? std::move(factory) : std::make_shared<ScriptedProviderFactory>(provider);
    services.log = log.sink();
    if (step) services.run_step = std::move(step);
    runtime = AgentRuntime::create(std::move(services));
}

std::string RuntimeHarness::open_session(std::optional<std::string> title) {
    const auto root = folder.path() / "repository";
    workspace::testing::init_repository(root, {{"src/engine.cpp", "int start() { return 42; }\n"},
                                               {"README.md", "The engine starts at start().\n"}});
    workspace::LocalWorkspaceOptions options;
    options.excludes_file = "/dev/null";
    auto opened = workspace::LocalWorkspace::open("ws-1", root, {}, options);
    if (!opened) {
        ADD_FAILURE() << "the workspace did not open";
        return {};
    }
    if (auto added = runtime->try_add_workspace(*opened); !added) {
        ADD_FAILURE() << added.error().display();
        return {};
    }
    auto created =
        runtime->create_session("ws-1", title.value_or(std::string(store::history::kDefaultTitle)));
    if (!created) {
        ADD_FAILURE() << created.error().display();
        return {};
    }
    const std::string id = created->session.id;
    if (auto session = runtime->open_session({"ws-1", id}); !session)
        ADD_FAILURE() << session.error().display();
    return id;
}

protocol::RunStartParams RuntimeHarness::run_params(const std::string& session_id,
                                                    std::string run_id,
                                                    std::string query_message_id,
                                                    std::string prompt) const {
    protocol::RunStartParams params;
    params.session_id = session_id;
    params.run_id = std::move(run_id);
    params.query_message_id = std::move(query_message_id);
    params.prompt = std::move(prompt);
    params.scope.type = protocol::ScopeKind::Workspace;
    params.scope.workspace_id = "ws-1";
    auto& settings = params.settings;
    settings.model.provider_id = "prov";
    settings.model.provider_name = "Provider";
    settings.model.api_type = protocol::ModelApiType::Anthropic;
    settings.model.endpoint = "https://models.invalid/v1";
    settings.model.model_id = "model-x";
    settings.model.context_window_tokens = 200'000;
    settings.request_policy = {60'000, 30'000, 0};
    settings.budget = {600'000, 10, 1'000'000};
    return params;
}

std::vector<RunEvent> RuntimeHarness::events_of(std::string_view run_id) const {
    std::vector<RunEvent> found;
    for (auto& event : sink->agent_events()) {
        if (event.run_id == run_id) found.push_back(std::move(event));
    }
    return found;
}

bool RuntimeHarness::wait_for_event(std::string_view run_id, std::string_view type,
                                    std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto all = sink->agent_events();
        for (const auto& event : all) {
            if (event.run_id == run_id && event.type == type) return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Wakes at the next event, whichever run sent it.
        sink->wait_for_agent_events(
            all.size() + 1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                std::chrono::milliseconds(1));
    }
}

bool await_token(const support::CancellationToken& token, std::chrono::milliseconds limit) {
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_lock lock(mutex);
    return support::wait_until(
               changed, lock, [] { return false; }, support::Deadline::after(limit), token) ==
           support::WaitStatus::Cancelled;
}

RunStep stall_until_cancelled(support::CancellationToken entered) {
    return [entered](orchestrator::RunStepInput input) -> CoreResult<RunOutcome> {
        entered.cancel();
        await_token(input.cancel, std::chrono::seconds(20));
        return support::unexpected(CoreError::of(CoreError::Kind::Cancelled));
    };
}

// Ends whatever still runs before the store and the log go away.
RuntimeHarness::~RuntimeHarness() {
    runtime->shutdown();
}

}  // namespace kesto::core::testing
