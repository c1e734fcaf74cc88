// The watchdog in real processes: a stand-in host starts a core process and exits; the core must
// notice, raise the host-loss signal and end itself with status 0 about a second later, even
// though its own stop sequence never finishes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-agent/host_watchdog.h"
#include "kesto-agent/logging.h"
#include "kesto-agent/storage.h"
#include "kesto-support/deadline.h"

namespace kesto::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void write_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The core process: logging on a pipe, the watchdog against its real parent, and a stop sequence
// that never ends. Only the watchdog can end it with status 0.
[[noreturn]] void run_core(int report, const fs::path& log_directory) {
    logging::LoggingOptions options;
    options.standard_error = ::fdopen(::dup(report), "w");
    auto guards = logging::install_core_logging(log_directory, options);

    auto started =
        HostWatchdog::start(Environment::fixed({{"KESTO_HOST_PID", std::to_string(::getppid())}}));
    if (!started || !*started) {
        write_text(report, "start failed\n");
        ::_exit(2);
    }
    write_text(report, "watching\n");

    pollfd loss{(*started)->host_loss().descriptor(), POLLIN, 0};
    while (::poll(&loss, 1, 10'000) < 0 && errno == EINTR) {
    }
    if ((loss.revents & POLLIN) == 0) ::_exit(3);
    write_text(report, "host-loss\n");

    // The stop sequence, stuck.
    ::poll(nullptr, 0, 10'000);
    ::_exit(4);
}

// Lines from a pipe, each with the time it was read.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}

    struct Line {
        std::string text;
        Clock::time_point at;
    };

    // A line; nothing at the end of the input or when the deadline passes (ended() tells which).
    std::optional<Line> next(support::Deadline deadline) {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                Line line{buffer_.substr(0, end), read_at_};
                buffer_.erase(0, end + 1);
                return line;
            }
            if (ended_) return std::nullopt;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining());
            pollfd entry{fd_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            read_at_ = Clock::now();
            if (n <= 0) {
                ended_ = true;
                ended_at_ = read_at_;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool ended() const { return ended_; }
    Clock::time_point ended_at() const { return ended_at_; }

  private:
    int fd_;
    std::string buffer_;
    Clock::time_point read_at_;
    bool ended_ = false;
    Clock::time_point ended_at_;
};

// Everything the test starts, undone whatever happens: processes killed and reaped, descriptors
// closed, the subreaper setting restored, the temporary folder removed.
struct Cleanup {
    std::vector<pid_t> processes;
    std::vector<int> descriptors;
    int previous_subreaper = 0;
    fs::path folder;

    ~Cleanup() {
        for (const pid_t pid : processes) {
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        for (const int fd : descriptors) {
            if (fd >= 0) ::close(fd);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, previous_subreaper, 0, 0, 0);
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    void forget_process(pid_t pid) {
        for (pid_t& known : processes) {
            if (known == pid) known = -1;
        }
    }
};

TEST(HostWatchdogProcess, CoreWhoseHostExitsEndsWithStatusZeroAboutOneSecondLater) {
    Cleanup cleanup;
    std::string pattern = (fs::temp_directory_path() / "kesto-watchdog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    cleanup.folder = pattern;

    // Orphans of this test come back to it, so the core can be reaped after its host has gone.
    ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &cleanup.previous_subreaper, 0, 0, 0), 0);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);

    int report[2];
    int go[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    cleanup.descriptors = {report[0], report[1]};
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    cleanup.descriptors.insert(cleanup.descriptors.end(), {go[0], go[1]});

    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::close(report[0]);
        ::close(go[1]);
        const pid_t core = ::fork();
        if (core < 0) ::_exit(5);
        if (core == 0) {
            ::close(go[0]);
            run_core(report[1], cleanup.folder);
        }
        write_text(report[1], "core " + std::to_string(core) + "\n");
        ::close(report[1]);
        // Lives until the test lets it go.
        char byte;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    cleanup.processes.push_back(host);
    ::close(report[1]);
    ::close(go[0]);
    cleanup.descriptors = {report[0], go[1]};

    LineReader lines(report[0]);
    std::vector<std::string> seen;
    pid_t core = -1;
    bool watching = false;
    const auto start_deadline = support::Deadline::after(10s);
    while (core < 0 || !watching) {
        auto line = lines.next(start_deadline);
        ASSERT_TRUE(line) << "the core did not start watching";
        seen.push_back(line->text);
        if (line->text.rfind("core ", 0) == 0) {
            core = std::stoi(line->text.substr(5));
            cleanup.processes.push_back(core);
        }
        if (line->text == "watching") watching = true;
    }

    // The host exits; it cannot be gone before this moment.
    const auto host_gone = Clock::now();
    write_text(go[1], "x");
    int host_status = 0;
    ASSERT_EQ(::waitpid(host, &host_status, 0), host);
    cleanup.forget_process(host);

    std::optional<Clock::time_point> loss_seen;
    const auto end_deadline = support::Deadline::after(10s);
    while (auto line = lines.next(end_deadline)) {
        seen.push_back(line->text);
        if (line->text == "host-loss") loss_seen = line->at;
    }
    ASSERT_TRUE(lines.ended()) << "the core did not end";

    int status = 0;
    ASSERT_EQ(::waitpid(core, &status, 0), core);
    cleanup.forget_process(core);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_TRUE(loss_seen.has_value());
    // Polling every 250 ms finds the loss well within a second; the exit follows one second after.
    EXPECT_LT(*loss_seen - host_gone, 1s);
    EXPECT_GE(lines.ended_at() - host_gone, 1s);
    EXPECT_LT(lines.ended_at() - host_gone, 3s);

    const std::string lost =
        "WARN kesto_agent::host_watchdog: Core host process disappeared "
        "category=lifecycle process_id=" +
        std::to_string(core) + " expected_parent_process_id=" + std::to_string(host) +
        " actual_parent_process_id=" + std::to_string(::getpid());
    const std::string forced =
        "ERROR kesto_agent::host_watchdog: forcing Core exit after host loss cleanup deadline "
        "category=lifecycle process_id=" +
        std::to_string(core);
    std::vector<std::string> events;
    for (const std::string& line : seen) {
        if (line.find("kesto_agent::host_watchdog") != std::string::npos) {
            events.push_back(line.substr(line.find_first_not_of(' ', line.find(' '))));
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{lost, forced}));

    // The exit after host loss never releases the log writer; the two events reach the file all
    // the same.
    std::string file_text;
    for (const auto& entry : fs::directory_iterator(cleanup.folder / "runtime")) {
        std::ifstream in(entry.path(), std::ios::binary);
        file_text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(file_text.find(lost), std::string::npos) << file_text;
    EXPECT_NE(file_text.find(forced), std::string::npos) << file_text;
}

}  // namespace
}  // namespace kesto::agent
