#pragma once

// A core runtime over the real session store in a temporary folder, with a recording event sink
// and a recording log, for the runtime's own tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-core/runtime/agent_runtime.h"
#include "kesto-core/tests/support/run_step_fixture.h"
#include "kesto-models/tests/support/scripted_provider.h"
#include "kesto-session-store/repository.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::core::testing {

// Keeps every event it is given; waits are bounded.
class RecordingSink final : public EventSink {
  public:
    void emit_agent_event(RunEvent event) override;
    void emit_session_event(StoredEvent event) override;

    std::vector<RunEvent> agent_events() const;
    std::vector<StoredEvent> session_events() const;
    // True once `count` agent events have arrived within `limit`.
    bool wait_for_agent_events(std::size_t count,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RunEvent> agent_events_;
    std::vector<StoredEvent> session_events_;
};

class RecordingLog {
  public:
    LogSink sink();
    std::vector<LogEvent> events() const;
    // The events with this message.
    std::vector<LogEvent> named(std::string_view message) const;

  private:
    mutable std::mutex mutex_;
    std::vector<LogEvent> events_;
};

// The runtime's model calls (side questions, titles, and runs with the real run step) reach the
// scripted provider; the host answers credential requests with "sk-test".
struct RuntimeHarness {
    // A factory given replaces the scripted provider's.
    explicit RuntimeHarness(RunStep step = {},
                            std::shared_ptr<models::ModelProviderFactory> factory = nullptr);
    ~RuntimeHarness();

    // Opens workspace "ws-1" (a local workspace on a new Git repository), creates a session with
    // `title` (none: the first question gives it a fallback title) and opens it for agent work.
    // Returns the session id.
    std::string open_session(std::optional<std::string> title = std::string("Notes"));
    // A run start of "ws-1" in the session, with a model window of `context_window` tokens.
    protocol::RunStartParams run_params(const std::string& session_id, std::string run_id,
                                        std::string query_message_id,
                                        std::string prompt = "What does the engine do?") const;
    // The agent events of one run or aside, in arrival order.
    std::vector<RunEvent> events_of(std::string_view run_id) const;
    // Waits until the run or aside has sent an event of `type`.
    bool wait_for_event(std::string_view run_id, std::string_view type,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    workspace::testing::TempFolder folder;
    std::shared_ptr<store::JsonlSessionRepository> store;
    RecordingLog log;
    std::shared_ptr<models::testing::ScriptedProvider> provider =
        std::make_shared<models::testing::ScriptedProvider>();
    std::shared_ptr<CredentialHost> host = std::make_shared<CredentialHost>("sk-test");
    std::shared_ptr<AgentRuntime> runtime;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// True once `token` is cancelled, false when `limit` passes first.
bool await_token(const support::CancellationToken& token,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// A run step that holds its run until the run is cancelled (or 20 s pass), then ends cancelled;
// `entered` is cancelled once it runs.
RunStep stall_until_cancelled(support::CancellationToken entered = {});

}  // namespace kesto::core::testing
