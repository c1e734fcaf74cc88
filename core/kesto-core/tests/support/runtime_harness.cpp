#include "kesto-core/tests/support/runtime_harness.h"

#include <utility>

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

RuntimeHarness::RuntimeHarness(RunStep step)
    : store(std::make_shared<store::JsonlSessionRepository>(folder.path() / "store")) {
    RuntimeServices services;
    services.session_repository = store;
    services.log = log.sink();
    if (step) services.run_step = std::move(step);
    runtime = AgentRuntime::create(std::move(services));
}

// Ends whatever still runs before the store and the log go away.
RuntimeHarness::~RuntimeHarness() {
    runtime->shutdown();
}

}  // namespace kesto::core::testing
