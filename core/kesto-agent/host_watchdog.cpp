#include "kesto-agent/host_watchdog.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "kesto-support/posix.h"
#include "kesto-support/utf8.h"

namespace kesto::agent {

namespace {

constexpr std::string_view kVariable = "KESTO_HOST_PID";
constexpr std::string_view kStartFailed = "failed to start Core host watchdog: ";
// The thread only polls and formats two log lines; the rest of the default 8 MiB is never used.
constexpr std::size_t kThreadStackSize = 512 * 1024;

// An optional single sign, then one or more ASCII digits, within the signed 32-bit range.
std::optional<std::int32_t> parse_process_id(std::string_view text) {
    bool negative = false;
    std::size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    const std::int64_t limit = negative ? std::int64_t{2147483648} : std::int64_t{2147483647};
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

// --- Host-loss signal -------------------------------------------------------------------------

struct HostLossSignal::State {
    explicit State(support::EventFd event_in) : event(std::move(event_in)) {}

    support::CancellationToken token;
    support::EventFd event;
};

support::Expected<HostLossSignal, std::string> HostLossSignal::create() {
    auto event = support::EventFd::create();
    if (!event) return support::unexpected(support::errno_text(event.error()));
    return HostLossSignal(std::make_shared<State>(std::move(event).value()));
}

bool HostLossSignal::is_raised() const noexcept {
    return state_->token.is_cancelled();
}

const support::CancellationToken& HostLossSignal::token() const noexcept {
    return state_->token;
}

int HostLossSignal::descriptor() const noexcept {
    return state_->event.fd();
}

void HostLossSignal::raise() const noexcept {
    // The descriptor first: whoever the token wakes may go straight to poll().
    state_->event.signal();
    state_->token.cancel();
}

// --- Watchdog thread --------------------------------------------------------------------------

namespace detail {

// Shared by the owner and the thread; the thread keeps it alive after a detach.
struct HostWatchdogState {
    HostWatchdogState(HostLossSignal signal_in, pid_t expected_in, HostWatchdogOptions options_in)
        : signal(std::move(signal_in)), expected(expected_in), options(std::move(options_in)) {}

    // Sleeps up to `timeout`. False when woken by wake_up() (before or during the sleep).
    bool park(std::chrono::milliseconds timeout) const {
        return options.clock->sleep_for(timeout, woken);
    }

    void wake_up() const { woken.cancel(); }

    pid_t parent() const { return options.parent_process_id(); }

    // Log failures must not keep the thread from ending the process.
    void log(logging::Level level, std::string_view message, logging::Fields fields) const {
        try {
            options.log(level, kHostWatchdogTarget, message, fields);
        } catch (...) {
        }
    }

    const HostLossSignal signal;
    const pid_t expected;
    const HostWatchdogOptions options;
    std::atomic<bool> stop{false};
    const support::CancellationToken woken;  // shutdown() has asked the thread to look now
};

}  // namespace detail

namespace {

void host_lost(const detail::HostWatchdogState& state, pid_t actual) {
    const auto process_id = static_cast<std::uint32_t>(::getpid());
    state.log(logging::Level::Warn, "Core host process disappeared",
              {{"category", "lifecycle"},
               {"process_id", process_id},
               {"expected_parent_process_id", static_cast<std::int32_t>(state.expected)},
               {"actual_parent_process_id", static_cast<std::int32_t>(actual)}});
    state.signal.raise();
    // The stop sequence gets this long; the stop flag is no longer looked at.
    state.options.clock->sleep_for(state.options.cleanup_deadline,
                                   support::CancellationToken::none());
    state.log(logging::Level::Error, "forcing Core exit after host loss cleanup deadline",
              {{"category", "lifecycle"}, {"process_id", process_id}});
    state.options.exit_process(0);
}

void watch_host(detail::HostWatchdogState& state) {
    for (;;) {
        if (state.stop.load(std::memory_order_acquire)) return;
        const bool woken = !state.park(state.options.poll_interval);
        if (state.stop.load(std::memory_order_acquire)) return;
        const pid_t actual = state.parent();
        if (actual == state.expected) {
            // Asked to end while the host is still there: end quietly.
            if (woken) return;
            continue;
        }
        host_lost(state, actual);
        return;
    }
}

void* watchdog_thread_main(void* argument) {
    const std::unique_ptr<std::shared_ptr<detail::HostWatchdogState>> state(
        static_cast<std::shared_ptr<detail::HostWatchdogState>*>(argument));
    // The kernel keeps 15 bytes of the name.
    ::prctl(PR_SET_NAME, "kesto-host-watchdog", 0, 0, 0);
    try {
        watch_host(**state);
    } catch (...) {
        // A failure of the thread is discarded: shutdown() only joins.
    }
    return nullptr;
}

}  // namespace

// --- HostWatchdog -----------------------------------------------------------------------------

support::Expected<std::optional<HostWatchdog>, std::string> HostWatchdog::start() {
    return start(Environment::process());
}

support::Expected<std::optional<HostWatchdog>, std::string> HostWatchdog::start(
    const Environment& environment, HostWatchdogOptions options) {
    const std::optional<std::string> raw =
        environment.variable ? environment.variable(kVariable) : std::nullopt;
    if (!raw) return std::optional<HostWatchdog>();
    if (!support::is_valid_utf8(*raw)) {
        return support::unexpected(std::string(kVariable) + " is not valid UTF-8");
    }
    const std::optional<std::int32_t> expected = parse_process_id(*raw);
    if (!expected) {
        return support::unexpected(std::string(kVariable) + " is not a valid process ID");
    }
    if (*expected < 2) {
        return support::unexpected(std::string(kVariable) + " must identify a user process");
    }

    auto signal = HostLossSignal::create();
    if (!signal) return support::unexpected(std::string(kStartFailed) + signal.error());

    if (!options.parent_process_id) options.parent_process_id = [] { return ::getppid(); };
    if (!options.log) options.log = &logging::event;
    if (!options.exit_process) options.exit_process = [](int status) { ::_exit(status); };
    if (!options.clock) options.clock = support::steady_clock();

    auto state = std::make_shared<detail::HostWatchdogState>(
        std::move(*signal), static_cast<pid_t>(*expected), std::move(options));
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error != 0)
        return support::unexpected(std::string(kStartFailed) + support::errno_text(error));
    ::pthread_attr_setstacksize(&attributes, kThreadStackSize);
    auto* argument = new std::shared_ptr<detail::HostWatchdogState>(state);
    pthread_t thread{};
    error = ::pthread_create(&thread, &attributes, &watchdog_thread_main, argument);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete argument;
        return support::unexpected(std::string(kStartFailed) + support::errno_text(error));
    }
    return std::optional<HostWatchdog>(HostWatchdog(std::move(state), thread));
}

HostWatchdog::HostWatchdog(HostWatchdog&& other) noexcept
    : state_(std::move(other.state_)), thread_(other.thread_) {}

HostWatchdog& HostWatchdog::operator=(HostWatchdog&& other) noexcept {
    if (this != &other) {
        detach();
        state_ = std::move(other.state_);
        thread_ = other.thread_;
    }
    return *this;
}

HostWatchdog::~HostWatchdog() {
    detach();
}

void HostWatchdog::detach() noexcept {
    if (!state_) return;
    ::pthread_detach(thread_);
    state_.reset();
}

const HostLossSignal& HostWatchdog::host_loss() const noexcept {
    return state_->signal;
}

pid_t HostWatchdog::expected_parent() const noexcept {
    return state_->expected;
}

void HostWatchdog::shutdown() && {
    if (!state_) return;
    const std::shared_ptr<detail::HostWatchdogState> state = std::move(state_);
    // With the host already gone the flag stays clear, so the thread takes the host-loss path
    // rather than ending quietly.
    bool host_alive = false;
    try {
        host_alive = state->parent() == state->expected;
    } catch (...) {
        // Treated as gone: the thread then decides for itself.
    }
    if (host_alive) state->stop.store(true, std::memory_order_release);
    state->wake_up();
    ::pthread_join(thread_, nullptr);
}

}  // namespace kesto::agent
