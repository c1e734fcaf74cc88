#pragma once

// Keeps the agent core from outliving the application that started it. The application passes its
// own process identifier in `KESTO_HOST_PID`; a thread of its own compares the core's parent with
// it every 250 ms. When they differ it raises the host-loss signal, which ends the inbound loop so
// that the ordinary stop sequence runs, and one second later it ends the process with status 0
// whether that sequence has finished or not.
//
//     auto watchdog = HostWatchdog::start();          // error text: fatal for start-up
//     if (!watchdog) return fail(watchdog.error());
//     int interrupt = *watchdog ? (*watchdog)->host_loss().descriptor() : -1;
//     ... inbound loop ...
//     if (*watchdog) std::move(**watchdog).shutdown();  // may never return after host loss
//
// Dropping a watchdog without shutdown() detaches its thread, which keeps watching until the
// process ends.

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kesto-agent/logging.h"
#include "kesto-agent/storage.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/clock.h"
#include "kesto-support/expected.h"

namespace kesto::agent {

inline constexpr std::string_view kHostWatchdogTarget = "kesto_agent::host_watchdog";
inline constexpr std::chrono::milliseconds kHostPollInterval{250};
inline constexpr std::chrono::milliseconds kHostLossCleanupDeadline{1000};

// A one-shot signal that goes from clear to raised once and never back. It can be awaited through
// its token (on_cancel, wait_until) or through poll() on its descriptor, an eventfd that becomes
// readable when the signal is raised and stays readable (nothing ever reads it).
//
// Copies share the signal; the descriptor stays open while any copy lives.
class HostLossSignal {
  public:
    // A clear signal. Fails with the operating system's error text when no eventfd can be made.
    static support::Expected<HostLossSignal, std::string> create();

    bool is_raised() const noexcept;
    // Cancelled when the signal is raised.
    const support::CancellationToken& token() const noexcept;
    int descriptor() const noexcept;

    // In the program only the watchdog thread raises it; tests of the inbound loop raise it by
    // hand. Raising again has no effect.
    void raise() const noexcept;

  private:
    struct State;
    explicit HostLossSignal(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

// How a watchdog event is logged: logging::event's shape. Must be thread-safe.
using HostWatchdogLog = std::function<void(logging::Level level, std::string_view target,
                                           std::string_view message, logging::Fields fields)>;

// What the process itself provides; tests replace it. Every function is called from the watchdog
// thread, and parent_process_id also from the thread that calls shutdown().
struct HostWatchdogOptions {
    std::chrono::milliseconds poll_interval = kHostPollInterval;
    std::chrono::milliseconds cleanup_deadline = kHostLossCleanupDeadline;
    std::function<pid_t()> parent_process_id;  // getppid() when empty
    HostWatchdogLog log;                       // the core log (logging::event) when empty
    // Ends the process at once with the status, skipping every destructor and flush: _exit() when
    // empty. If it returns (tests), the watchdog thread ends.
    std::function<void(int status)> exit_process;
    // The time of the polls and of the cleanup deadline: support::steady_clock() when null.
    std::shared_ptr<const support::Clock> clock;
};

namespace detail {
struct HostWatchdogState;
}

class HostWatchdog {
  public:
    // From `KESTO_HOST_PID` of the process's environment. Nothing when the variable is not set;
    // otherwise a running watchdog, or the start-up error text:
    // "KESTO_HOST_PID is not valid UTF-8", "KESTO_HOST_PID is not a valid process ID",
    // "KESTO_HOST_PID must identify a user process",
    // "failed to start Core host watchdog: " and the operating system's error.
    static support::Expected<std::optional<HostWatchdog>, std::string> start();
    static support::Expected<std::optional<HostWatchdog>, std::string> start(
        const Environment& environment, HostWatchdogOptions options = {});

    HostWatchdog(HostWatchdog&& other) noexcept;
    HostWatchdog& operator=(HostWatchdog&& other) noexcept;
    HostWatchdog(const HostWatchdog&) = delete;
    HostWatchdog& operator=(const HostWatchdog&) = delete;
    // Without shutdown(): detaches the thread, which goes on watching.
    ~HostWatchdog();

    // Valid until shutdown() or a move.
    const HostLossSignal& host_loss() const noexcept;
    pid_t expected_parent() const noexcept;

    // Asks the thread to end and joins it. If the host has already gone, the thread is left to
    // take the host-loss path instead, and the call returns only if the process does not end
    // (that is, only when options.exit_process returns).
    void shutdown() &&;

  private:
    HostWatchdog(std::shared_ptr<detail::HostWatchdogState> state, pthread_t thread) noexcept
        : state_(std::move(state)), thread_(thread) {}
    void detach() noexcept;

    std::shared_ptr<detail::HostWatchdogState> state_;
    pthread_t thread_{};
};

}  // namespace kesto::agent
