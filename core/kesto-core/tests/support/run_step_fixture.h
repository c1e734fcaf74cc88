#pragma once

// A run step over real parts for the orchestrator's tests: a LocalWorkspace on a temporary Git
// repository, the scripted model provider behind a provider factory, a host that answers the
// credential request, and an event sink that records every run event in arrival order.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/orchestrator/run_step.h"
#include "kesto-models/tests/support/scripted_provider.h"
#include "kesto-session-store/repository.h"
#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::core::testing {

class RecordingEventSink final : public EventSink {
  public:
    // Runs on the emitting thread with each run event before it is kept (a test moves its clock
    // there, at a known point of the run).
    std::function<void(const RunEvent&)> on_event;

    void emit_agent_event(RunEvent event) override;
    void emit_session_event(StoredEvent event) override;

    std::vector<RunEvent> events() const;
    std::vector<std::string> types() const;
    // The payloads of the events of one type, in order.
    std::vector<nlohmann::json> of_type(std::string_view type) const;
    // The "code" of every warning, in order.
    std::vector<std::string> warning_codes() const;

  private:
    mutable std::mutex mutex_;
    std::vector<RunEvent> events_;
    std::vector<StoredEvent> session_events_;
};

class ScriptedProviderFactory final : public models::ModelProviderFactory {
  public:
    explicit ScriptedProviderFactory(std::shared_ptr<models::ModelProvider> provider)
        : provider_(std::move(provider)) {}
    support::Expected<std::shared_ptr<models::ModelProvider>, models::ModelError> create(
        const protocol::ModelSelection&) const override {
        return provider_;
    }

  private:
    std::shared_ptr<models::ModelProvider> provider_;
};

class CredentialHost final : public HostServices {
  public:
    explicit CredentialHost(std::optional<std::string> credential)
        : credential_(std::move(credential)) {}
    CoreResult<std::optional<std::string>> credential(std::string_view, std::string_view,
                                                      std::string_view,
                                                      const support::CancellationToken&) override;
    int requests() const;

  private:
    std::optional<std::string> credential_;
    mutable std::mutex mutex_;
    int requests_ = 0;
};

struct RunStepFixture {
    RunStepFixture();

    workspace::testing::TempFolder folder;
    std::shared_ptr<workspace::LocalWorkspace> workspace;
    std::shared_ptr<models::testing::ScriptedProvider> provider =
        std::make_shared<models::testing::ScriptedProvider>();
    std::shared_ptr<models::ModelProviderFactory> factory;
    std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
    std::shared_ptr<CredentialHost> host = std::make_shared<CredentialHost>("sk-test");
    std::shared_ptr<ContinuationCache> continuations = ContinuationCache::create();
    std::shared_ptr<RunProgress> progress = std::make_shared<RunProgress>();
    support::CancellationToken cancel;
    protocol::RunStartParams params;
    std::vector<LogEvent> logs;
    std::mutex log_mutex;

    // A real session store in a temporary folder, once `use_store` made it: the session holds the
    // earlier runs and the run's committed query, and the run opens with the session's agent
    // messages.
    std::optional<workspace::testing::TempFolder> store_folder;
    std::shared_ptr<store::JsonlSessionRepository> store;
    // Each earlier run answers its (query text, answer text) pair.
    void use_store(const std::vector<std::pair<std::string, std::string>>& earlier_runs);

    // The run step's input for the question "question", with the repository's files.
    orchestrator::RunStepInput input();
    CoreResult<RunOutcome> run();
};

// A model turn that asks for tools (finish reason toolCalls).
models::testing::ScriptedAttempt tool_turn(std::vector<models::ModelToolCall> calls,
                                           std::string text = "");
// A plain answer with a finish reason (stop unless given) and usage.
models::testing::ScriptedAttempt answer_turn(
    std::string text, models::FinishReason finish = models::FinishReason::Stop,
    std::uint64_t malformed = 0);

}  // namespace kesto::core::testing
