#pragma once

// The progress card of one explorer child: the record the parent run announces as
// "subagentProgress" events, from the child's creation to its final state. Unforced reports are
// thinned to one per 500 ms per child; starts, phase changes and the final report always go out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-core/events/run_events.h"
#include "kesto-support/clock.h"
#include "kesto-support/rfc3339.h"

namespace kesto::core {

using ChildProgressState = contract::KAPSubagentProgressState;
using ChildProgressPhase = contract::KAPSubagentProgressPhase;

class ChildProgress;

namespace events {

inline constexpr std::chrono::milliseconds kSubagentProgressInterval{500};

// Sends the tracker's record unless the report is unforced and the last one went out less than
// 500 ms ago (or the clock reads earlier than it). Nothing is sent after the final report.
void emit_subagent_progress(ChildProgress& progress, bool force);

// Stores the child's counters (saturated to 32 bits) and its activity time, then reports unforced.
void record_subagent_activity(ChildProgress& progress, std::uint64_t tool_calls,
                              std::uint32_t model_turns);

}  // namespace events

class ChildProgress {
  public:
    struct Clocks {
        std::shared_ptr<const support::Clock> monotonic = support::steady_clock();
        std::function<support::UtcTime()> utc = [] {
            return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now());
        };
    };

    inline static constexpr std::size_t kTitleLimit = 240;

    // A queued child: the title from the call's "summary", no phase, no start, zero counters, the
    // last activity now. Events go through the parent run's `events`.
    ChildProgress(std::shared_ptr<RunEventContext> events, std::string id,
                  const nlohmann::json& arguments);
    ChildProgress(std::shared_ptr<RunEventContext> events, std::string id,
                  const nlohmann::json& arguments, Clocks clocks);
    ChildProgress(const ChildProgress&) = delete;
    ChildProgress& operator=(const ChildProgress&) = delete;

    // The "summary" argument trimmed, at most 240 characters, control characters and white space
    // written as plain spaces; "Subagent" when it is not a text or holds nothing else.
    static std::string title(const nlohmann::json& arguments);

    const std::string& id() const noexcept { return id_; }
    contract::KAPSubagentProgress record() const;
    // The record's JSON form, the "subagent" member of the event.
    nlohmann::json serialize() const;

    // The child was admitted: its start is now, its state running. Report it forced.
    void start();
    // Sets the phase; whether it changed (a change is reported forced).
    bool set_phase(ChildProgressPhase phase);

    // The terminal state and reason from the child's result value, then the final report, never
    // throttled. Later reports send nothing.
    void finish(const nlohmann::json& result);

  private:
    friend void events::emit_subagent_progress(ChildProgress&, bool);
    friend void events::record_subagent_activity(ChildProgress&, std::uint64_t, std::uint32_t);

    std::string now_text() const;
    // Builds the payload under the lock and sends it outside it.
    void report(bool force, bool final_report);

    const std::shared_ptr<RunEventContext> events_;
    const std::string id_;
    const Clocks clocks_;

    mutable std::mutex mutex_;
    contract::KAPSubagentProgress record_;
    support::Clock::TimePoint started_;
    std::optional<support::Clock::TimePoint> last_emission_;
    bool finished_ = false;
};

}  // namespace kesto::core
