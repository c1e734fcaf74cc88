#include "kesto-core/tests/support/run_step_fixture.h"

#include <gtest/gtest.h>

#include "kesto-session-store/tests/support/run_script.h"
#include "kesto-workspace/tests/support/git_repository.h"

namespace kesto::core::testing {

void RecordingEventSink::emit_agent_event(RunEvent event) {
    if (on_event) on_event(event);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

void RecordingEventSink::emit_session_event(StoredEvent event) {
    std::lock_guard lock(mutex_);
    session_events_.push_back(std::move(event));
}

std::vector<RunEvent> RecordingEventSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> RecordingEventSink::types() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(event.type);
    return out;
}

std::vector<nlohmann::json> RecordingEventSink::of_type(std::string_view type) const {
    std::vector<nlohmann::json> out;
    for (const auto& event : events()) {
        if (event.type == type) out.push_back(nlohmann::json(event.fields));
    }
    return out;
}

std::vector<std::string> RecordingEventSink::warning_codes() const {
    std::vector<std::string> out;
    for (const auto& warning : of_type("warning")) out.push_back(warning.at("code"));
    return out;
}

CoreResult<std::optional<std::string>> CredentialHost::credential(
    std::string_view, std::string_view, std::string_view, const support::CancellationToken&) {
    std::lock_guard lock(mutex_);
    ++requests_;
    return credential_;
}

int CredentialHost::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

RunStepFixture::RunStepFixture() {
    workspace::testing::init_repository(folder.path(),
                                        {{"src/engine.cpp", "int start() { return 42; }\n"},
                                         {"README.md", "The engine starts at start().\n"}});
    workspace::LocalWorkspaceOptions options;
    options.excludes_file = "/dev/null";
    auto opened = workspace::LocalWorkspace::open("ws-1", folder.path(), {}, options);
    EXPECT_TRUE(opened);
    if (opened) workspace = *opened;
    factory = std::make_shared<ScriptedProviderFactory>(provider);

    params.session_id = "s-1";
    params.run_id = "run-1";
    params.query_message_id = "q-1";
    params.prompt = "question";
    params.scope.type = protocol::ScopeKind::Workspace;
    params.scope.workspace_id = "ws-1";
    auto& settings = params.settings;
    settings.model.provider_id = "prov";
    settings.model.model_id = "model-x";
    settings.model.context_window_tokens = 200'000;
    settings.request_policy = {60'000, 30'000, 0};
    settings.budget = {600'000, 10, 1'000'000};
}

void RunStepFixture::use_store(
    const std::vector<std::pair<std::string, std::string>>& earlier_runs) {
    store_folder.emplace();
    store = std::make_shared<store::JsonlSessionRepository>(store_folder->path());
    auto created = store->create(params.scope.workspace_id, "Earlier runs");
    ASSERT_TRUE(created) << created.error().message();
    params.session_id = created->projection.id;
    const std::string& workspace_id = params.scope.workspace_id;
    for (std::size_t i = 0; i < earlier_runs.size(); ++i) {
        const std::string n = std::to_string(i);
        store::test_support::complete_run(*store, workspace_id, params.session_id, "run-e" + n,
                                          "q-e" + n, earlier_runs[i].first, earlier_runs[i].second);
    }
    auto intent = store->append_agent_message(workspace_id, params.session_id,
                                              models::AgentMessage{models::AgentMessage::User{
                                                  params.query_message_id, params.prompt, {}}});
    ASSERT_TRUE(intent) << intent.error().message();
    auto started = store->start_run(
        workspace_id, params.session_id, params.run_id,
        store::test_support::query_message(params.query_message_id, params.run_id, params.prompt));
    ASSERT_TRUE(started) << started.error().message();
}

orchestrator::RunStepInput RunStepFixture::input() {
    orchestrator::RunStepInput in;
    in.params = params;
    in.opening.opening_messages = {models::AgentMessage{
        models::AgentMessage::User{params.query_message_id, params.prompt, {}}}};
    if (store) {
        auto read = store->read_agent_messages(params.scope.workspace_id, params.session_id);
        EXPECT_TRUE(read) << read.error().message();
        if (read) in.opening.opening_messages = read->messages;
        in.services.store = store;
    }
    in.opening.system_prompt = "You are Kesto.";
    in.events = RunEventContext::create(params.session_id, params.run_id, sink);
    in.services.workspace = workspace;
    in.services.providers = factory;
    in.services.host = host;
    in.services.continuations = continuations;
    in.services.sink = sink;
    in.services.log = [this](const LogEvent& event) {
        std::lock_guard lock(log_mutex);
        logs.push_back(event);
    };
    in.cancel = cancel;
    in.state = progress;
    return in;
}

CoreResult<RunOutcome> RunStepFixture::run() {
    return orchestrator::execute_run(input());
}

models::testing::ScriptedAttempt tool_turn(std::vector<models::ModelToolCall> calls,
                                           std::string text) {
    models::ModelResult result;
    result.answer = text;
    result.tool_calls = std::move(calls);
    result.finish_reason = models::FinishReason::ToolCalls;
    result.usage.input_tokens = 1'000;
    result.usage.output_tokens = 20;
    models::testing::ScriptedAttempt attempt;
    if (!text.empty()) attempt.deltas.push_back(models::ModelStreamDelta::text(text));
    attempt.outcome = std::move(result);
    return attempt;
}

models::testing::ScriptedAttempt answer_turn(std::string text, models::FinishReason finish,
                                             std::uint64_t malformed) {
    models::ModelResult result;
    result.answer = text;
    result.finish_reason = finish;
    result.malformed_tool_calls = malformed;
    result.usage.input_tokens = 1'200;
    result.usage.output_tokens = 40;
    models::testing::ScriptedAttempt attempt;
    if (!text.empty()) attempt.deltas.push_back(models::ModelStreamDelta::text(text));
    attempt.outcome = std::move(result);
    return attempt;
}

}  // namespace kesto::core::testing
