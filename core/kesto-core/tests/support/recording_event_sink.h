#pragma once

// An event sink that keeps every run event it is handed, in arrival order, and may run a hook on
// the emitting thread first (a test moves its clock there, at a known point of the run).

#include <functional>
#include <mutex>
#include <vector>

#include "kesto-core/core_runtime.h"

namespace kesto::core::testing {

class RecordingEventSink final : public EventSink {
  public:
    // Runs on the emitting thread with each event, before it is kept.
    std::function<void(const RunEvent&)> on_event;

    void emit_agent_event(RunEvent event) override {
        if (on_event) on_event(event);
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    void emit_session_event(StoredEvent) override {}

    std::vector<RunEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<RunEvent> events_;
};

}  // namespace kesto::core::testing
