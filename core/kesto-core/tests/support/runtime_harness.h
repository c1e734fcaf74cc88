#pragma once

// A core runtime over the real session store in a temporary folder, with a recording event sink
// and a recording log, for the runtime's own tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kesto-core/runtime/agent_runtime.h"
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

struct RuntimeHarness {
    explicit RuntimeHarness(RunStep step = {});
    ~RuntimeHarness();

    workspace::testing::TempFolder folder;
    std::shared_ptr<store::JsonlSessionRepository> store;
    RecordingLog log;
    std::shared_ptr<AgentRuntime> runtime;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

}  // namespace kesto::core::testing
