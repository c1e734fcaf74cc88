#include "kesto-agent/host_watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-agent/frame_reader.h"
#include "kesto-support/testing/manual_clock.h"

namespace kesto::agent {
namespace {

using namespace std::chrono_literals;
using support::testing::ManualClock;

constexpr auto kWatchdogPatience = 10s;

// What the watchdog did, as seen through its injected log, parent lookup and exit.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    pid_t parent = 4242;
    int parent_reads = 0;
    std::vector<std::string> lines;  // formatted events, without the time
    std::vector<int> exits;
    support::Clock::TimePoint exited_at;  // on the watchdog's clock

    template <class Predicate>
    bool await(Predicate ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWatchdogPatience, [&] { return ready(); });
    }

    void set_parent(pid_t value) {
        std::lock_guard lock(mutex);
        parent = value;
    }

    std::vector<std::string> snapshot_lines() {
        std::lock_guard lock(mutex);
        return lines;
    }

    std::vector<int> snapshot_exits() {
        std::lock_guard lock(mutex);
        return exits;
    }
};

// The thread holds the recorder and the clock through the options, so a detached watchdog cannot
// outlive them. Time moves only when the test moves the clock.
HostWatchdogOptions options_for(const std::shared_ptr<Recorder>& recorder,
                                const std::shared_ptr<ManualClock>& clock,
                                bool fake_parent = true) {
    HostWatchdogOptions options;
    options.clock = clock;
    if (fake_parent) {
        options.parent_process_id = [recorder] {
            std::lock_guard lock(recorder->mutex);
            ++recorder->parent_reads;
            recorder->changed.notify_all();
            return recorder->parent;
        };
    }
    options.log = [recorder](logging::Level level, std::string_view target,
                             std::string_view message, logging::Fields fields) {
        std::string line = logging::format_line(support::UtcTime{}, level, target, message, fields);
        line.erase(0, line.find(' '));
        std::lock_guard lock(recorder->mutex);
        recorder->lines.push_back(std::move(line));
        recorder->changed.notify_all();
    };
    options.exit_process = [recorder, clock](int status) {
        std::lock_guard lock(recorder->mutex);
        recorder->exits.push_back(status);
        recorder->exited_at = clock->now();
        recorder->changed.notify_all();
    };
    return options;
}

Environment host_pid(std::string value) {
    return Environment::fixed({{"KESTO_HOST_PID", std::move(value)}});
}

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

std::string lost_line(pid_t expected, pid_t actual) {
    return "  WARN kesto_agent::host_watchdog: Core host process disappeared category=lifecycle "
           "process_id=" +
           std::to_string(::getpid()) + " expected_parent_process_id=" + std::to_string(expected) +
           " actual_parent_process_id=" + std::to_string(actual);
}

std::string forced_exit_line() {
    return " ERROR kesto_agent::host_watchdog: forcing Core exit after host loss cleanup deadline "
           "category=lifecycle process_id=" +
           std::to_string(::getpid());
}

// Runs shutdown on a thread of its own, detached, so that a watchdog that never ends fails the
// test instead of hanging it.
std::future<void> shut_down_in_background(HostWatchdog watchdog) {
    std::packaged_task<void()> shutdown(
        [w = std::move(watchdog)]() mutable { std::move(w).shutdown(); });
    auto done = shutdown.get_future();
    std::thread(std::move(shutdown)).detach();
    return done;
}

void shut_down_within_patience(HostWatchdog watchdog) {
    auto done = shut_down_in_background(std::move(watchdog));
    ASSERT_EQ(done.wait_for(kWatchdogPatience), std::future_status::ready)
        << "shutdown did not return";
}

// After the host-loss line: the thread now sleeps out the cleanup deadline, so the next wake on
// the clock is the forced exit.
void run_out_the_cleanup_deadline(Recorder& recorder, ManualClock& clock) {
    ASSERT_TRUE(recorder.await([&] { return !recorder.lines.empty(); }));
    ASSERT_TRUE(clock.advance_to_next_wake());
    ASSERT_TRUE(recorder.await([&] { return !recorder.exits.empty(); }));
}

// --- KESTO_HOST_PID ---------------------------------------------------------------------------

struct StartCase {
    const char* name;
    std::string value;
    std::variant<pid_t, std::string> outcome;  // the expected parent, or the error text
};

void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.name;
}

class HostWatchdogStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(HostWatchdogStart, ParsesTheVariableOrFailsWithItsText) {
    const StartCase& c = GetParam();
    auto recorder = std::make_shared<Recorder>();
    if (const pid_t* expected = std::get_if<pid_t>(&c.outcome)) recorder->set_parent(*expected);

    auto started = HostWatchdog::start(host_pid(c.value),
                                       options_for(recorder, std::make_shared<ManualClock>()));

    if (const std::string* error = std::get_if<std::string>(&c.outcome)) {
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), *error);
        return;
    }
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->has_value());
    EXPECT_EQ((*started)->expected_parent(), std::get<pid_t>(c.outcome));
    EXPECT_FALSE((*started)->host_loss().is_raised());
    shut_down_within_patience(std::move(**started));
    EXPECT_TRUE(recorder->snapshot_lines().empty());
}

const std::string kInvalid = "KESTO_HOST_PID is not a valid process ID";
const std::string kNotUser = "KESTO_HOST_PID must identify a user process";
const std::string kNotUtf8 = "KESTO_HOST_PID is not valid UTF-8";

INSTANTIATE_TEST_SUITE_P(
    Values, HostWatchdogStart,
    ::testing::Values(
        StartCase{"two", "2", pid_t{2}}, StartCase{"plus", "+4242", pid_t{4242}},
        StartCase{"leading_zeros", "004242", pid_t{4242}},
        StartCase{"largest", "2147483647", pid_t{2147483647}}, StartCase{"empty", "", kInvalid},
        StartCase{"leading_space", " 4242", kInvalid},
        StartCase{"trailing_space", "4242 ", kInvalid},
        StartCase{"trailing_letter", "4242a", kInvalid}, StartCase{"lone_plus", "+", kInvalid},
        StartCase{"lone_minus", "-", kInvalid}, StartCase{"two_signs", "+-5", kInvalid},
        StartCase{"one_past_largest", "2147483648", kInvalid},
        StartCase{"far_past_largest", "99999999999999999999", kInvalid},
        StartCase{"below_smallest", "-2147483649", kInvalid}, StartCase{"zero", "0", kNotUser},
        StartCase{"one", "1", kNotUser}, StartCase{"minus_zero", "-0", kNotUser},
        StartCase{"negative", "-5", kNotUser}, StartCase{"smallest", "-2147483648", kNotUser},
        StartCase{"invalid_byte", "42\xff", kNotUtf8},
        StartCase{"truncated_sequence", "\xc3", kNotUtf8},
        StartCase{"encoded_surrogate", "\xed\xa0\x80", kNotUtf8}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST(HostWatchdog, WithoutTheVariableThereIsNoWatchdog) {
    auto recorder = std::make_shared<Recorder>();
    auto started = HostWatchdog::start(Environment::fixed({}),
                                       options_for(recorder, std::make_shared<ManualClock>()));
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->has_value());
    EXPECT_EQ(recorder->parent_reads, 0);
}

// --- Host loss --------------------------------------------------------------------------------

TEST(HostWatchdog, ParentChangeRaisesTheSignalThenEndsTheProcessAfterTheCleanupDeadline) {
    auto recorder = std::make_shared<Recorder>();
    auto clock = std::make_shared<ManualClock>();
    auto started = HostWatchdog::start(host_pid("4242"), options_for(recorder, clock));
    ASSERT_TRUE(started && started->has_value());
    HostWatchdog& watchdog = **started;
    const HostLossSignal signal = watchdog.host_loss();

    std::mutex raised_mutex;
    std::optional<support::Clock::TimePoint> raised_at;
    auto registration = signal.token().on_cancel([&] {
        std::lock_guard lock(raised_mutex);
        raised_at = clock->now();
    });

    // While the parent is the host, polling goes on every 250 ms and nothing happens.
    for (int poll = 1; poll <= 3; ++poll) {
        ASSERT_EQ(clock->advance_to_next_wake(), ManualClock::kStart + poll * kHostPollInterval);
        ASSERT_TRUE(recorder->await([&] { return recorder->parent_reads >= poll; }));
    }
    EXPECT_FALSE(signal.is_raised());
    EXPECT_FALSE(readable(signal.descriptor()));
    EXPECT_TRUE(recorder->snapshot_lines().empty());

    recorder->set_parent(1);
    ASSERT_TRUE(clock->advance_to_next_wake());
    ASSERT_TRUE(recorder->await([&] { return !recorder->lines.empty(); }));
    // The process is ended only when the whole cleanup deadline has passed.
    const auto cleanup_ends = clock->wait_for_future_sleeper();
    ASSERT_TRUE(cleanup_ends);
    EXPECT_EQ(*cleanup_ends - clock->now(), kHostLossCleanupDeadline);
    clock->advance(kHostLossCleanupDeadline - 1ms);
    ASSERT_TRUE(clock->wait_for_future_sleeper());
    EXPECT_TRUE(recorder->snapshot_exits().empty());
    clock->advance(1ms);
    ASSERT_TRUE(recorder->await([&] { return !recorder->exits.empty(); }));

    EXPECT_EQ(recorder->snapshot_exits(), std::vector<int>{0});
    EXPECT_EQ(recorder->snapshot_lines(),
              (std::vector<std::string>{lost_line(4242, 1), forced_exit_line()}));
    EXPECT_TRUE(signal.is_raised());
    EXPECT_TRUE(readable(signal.descriptor()));
    {
        std::lock_guard lock(raised_mutex);
        ASSERT_TRUE(raised_at.has_value());
        std::lock_guard recorded(recorder->mutex);
        EXPECT_EQ(recorder->exited_at - *raised_at, kHostLossCleanupDeadline);
    }

    // The inbound loop's wait for input ends on the signal's descriptor.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    FrameReader reader(fds[0], signal.descriptor());
    auto frame = reader.read_frame(1024);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(std::holds_alternative<FrameReader::Interrupted>(*frame));

    shut_down_within_patience(std::move(watchdog));
    EXPECT_EQ(recorder->snapshot_exits(), std::vector<int>{0});
}

TEST(HostWatchdog, ShutdownWithTheHostAliveIsPromptAndQuiet) {
    // The real parent lookup against the real parent; time stands still, so only the wake-up can
    // end the thread's sleep.
    auto recorder = std::make_shared<Recorder>();
    auto clock = std::make_shared<ManualClock>();
    auto started = HostWatchdog::start(host_pid(std::to_string(::getppid())),
                                       options_for(recorder, clock, false));
    ASSERT_TRUE(started && started->has_value());
    const HostLossSignal signal = (*started)->host_loss();
    ASSERT_TRUE(clock->wait_for_sleepers(1));

    shut_down_within_patience(std::move(**started));

    EXPECT_FALSE(signal.is_raised());
    EXPECT_TRUE(recorder->snapshot_lines().empty());
    EXPECT_TRUE(recorder->snapshot_exits().empty());
}

TEST(HostWatchdog, ShutdownAfterTheHostHasGoneTakesTheHostLossPath) {
    auto recorder = std::make_shared<Recorder>();
    auto clock = std::make_shared<ManualClock>();
    auto started = HostWatchdog::start(host_pid("4242"), options_for(recorder, clock));
    ASSERT_TRUE(started && started->has_value());
    const HostLossSignal signal = (*started)->host_loss();

    recorder->set_parent(77);
    auto done = shut_down_in_background(std::move(**started));
    run_out_the_cleanup_deadline(*recorder, *clock);
    ASSERT_EQ(done.wait_for(kWatchdogPatience), std::future_status::ready)
        << "shutdown did not return";

    EXPECT_TRUE(signal.is_raised());
    EXPECT_EQ(recorder->snapshot_lines(),
              (std::vector<std::string>{lost_line(4242, 77), forced_exit_line()}));
    EXPECT_EQ(recorder->snapshot_exits(), std::vector<int>{0});
}

TEST(HostWatchdog, DroppedWithoutShutdownItKeepsWatching) {
    auto recorder = std::make_shared<Recorder>();
    auto clock = std::make_shared<ManualClock>();
    auto started = HostWatchdog::start(host_pid("4242"), options_for(recorder, clock));
    ASSERT_TRUE(started && started->has_value());
    const HostLossSignal signal = (*started)->host_loss();

    started->reset();
    for (int poll = 1; poll <= 2; ++poll) {
        ASSERT_TRUE(clock->advance_to_next_wake());
        ASSERT_TRUE(recorder->await([&] { return recorder->parent_reads >= poll; }));
    }
    EXPECT_FALSE(signal.is_raised());

    recorder->set_parent(1);
    ASSERT_TRUE(clock->advance_to_next_wake());
    run_out_the_cleanup_deadline(*recorder, *clock);
    EXPECT_TRUE(signal.is_raised());
    EXPECT_EQ(recorder->snapshot_lines(),
              (std::vector<std::string>{lost_line(4242, 1), forced_exit_line()}));
}

TEST(HostLossSignal, RaisingIsOneShotAndWakesTokenAndDescriptor) {
    auto signal = HostLossSignal::create();
    ASSERT_TRUE(signal);
    int woken = 0;
    auto registration = signal->token().on_cancel([&] { ++woken; });
    EXPECT_FALSE(readable(signal->descriptor()));

    signal->raise();
    signal->raise();

    EXPECT_TRUE(signal->is_raised());
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(readable(signal->descriptor()));
}

}  // namespace
}  // namespace kesto::agent
