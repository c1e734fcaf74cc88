#include "kesto-support/subprocess.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-support/task.h"
#include "kesto-support/testing/blocked_thread.h"

namespace kesto::support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::in_poll;

// Generous: only reached when something hangs.
Deadline patience() {
    return Deadline::after(30s);
}

Subprocess start_ok(const SubprocessOptions& options) {
    auto process = Subprocess::start(options);
    if (!process) throw std::runtime_error(process.error().message);
    return std::move(process).value();
}

SubprocessOptions run(std::string program, std::vector<std::string> arguments = {}) {
    SubprocessOptions options;
    options.program = std::move(program);
    options.arguments = std::move(arguments);
    return options;
}

// "/bin/sh -c command", for the scripts these tests run.
SubprocessOptions shell_command(std::string command) {
    return run("/bin/sh", {"-c", std::move(command)});
}

// Whether a process is gone or a zombie (a zombie whose parent is not us is reaped by whoever
// inherited it, possibly never inside a container).
bool is_dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

template <class Predicate>
bool eventually(Predicate predicate, Deadline deadline = patience()) {
    while (!predicate()) {
        if (deadline.expired()) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(Subprocess, EchoesThroughCat) {
    Subprocess cat = start_ok(run("/bin/cat"));
    CancellationToken token;
    // An exchange before closing, as with a language server, then the rest at the end.
    ASSERT_TRUE(cat.write_stdin("ping\n", patience(), token));
    std::string echoed;
    std::array<char, 64> buffer;
    while (echoed.size() < 5) {
        auto n = cat.read_stdout(buffer, patience(), token);
        ASSERT_TRUE(n) << n.error().message;
        ASSERT_GT(*n, 0u);
        echoed.append(buffer.data(), *n);
    }
    EXPECT_EQ(echoed, "ping\n");
    ASSERT_TRUE(cat.write_stdin("pong", patience(), token));
    cat.close_stdin();
    cat.close_stdin();
    auto output = cat.read_all(patience(), token);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->standard_output, "pong");
    EXPECT_EQ(output->standard_error, "");
    EXPECT_EQ(cat.wait(patience(), token), ExitStatus::exited(0));
    EXPECT_EQ(cat.read_stdout(buffer, patience(), token), std::size_t{0});  // still at its end
    EXPECT_EQ(cat.write_stdin("x", patience(), token).error().kind,
              ProcessError::Kind::Unavailable);
}

TEST(Subprocess, LargeWriteWhileReadingConcurrently) {
    // More than a pipe holds in both directions: the writer must wait for room, not fail.
    Subprocess cat = start_ok(run("/bin/cat"));
    CancellationToken token;
    std::string input(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
    TaskHandle writer = spawn("cat-writer", [&](const CancellationToken& task_token) {
        EXPECT_TRUE(cat.write_stdin(input, patience(), task_token));
        cat.close_stdin();
    });
    auto output = cat.read_all(patience(), token);
    writer.join();
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->standard_output == input);
}

// A child that fills one stream before touching the other deadlocks a reader that drains the
// streams one after the other; both orders are tried.
TEST(Subprocess, LargeOutputOnBothStreamsWithoutDeadlock) {
    const std::string produce_out = "head -c 3000000 /dev/zero | tr '\\0' o";
    const std::string produce_err = "head -c 2500000 /dev/zero | tr '\\0' e >&2";
    for (const std::string& script :
         {produce_err + "; " + produce_out, produce_out + "; " + produce_err}) {
        Subprocess child = start_ok(shell_command(script));
        CancellationToken token;
        auto output = child.read_all(patience(), token);
        ASSERT_TRUE(output) << output.error().message;
        EXPECT_EQ(output->standard_output, std::string(3000000, 'o'));
        EXPECT_EQ(output->standard_error, std::string(2500000, 'e'));
        EXPECT_FALSE(output->standard_output_truncated);
        EXPECT_EQ(child.wait(patience(), token), ExitStatus::exited(0));
    }
}

TEST(Subprocess, ReadAllCapsEachStreamAndKeepsTheChildRunning) {
    Subprocess child =
        start_ok(shell_command("head -c 1000000 /dev/zero | tr '\\0' o; echo short >&2; exit 4"));
    CancellationToken token;
    auto output = child.read_all(patience(), token, 1000);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->standard_output, std::string(1000, 'o'));
    EXPECT_TRUE(output->standard_output_truncated);
    EXPECT_EQ(output->standard_error, "short\n");
    EXPECT_FALSE(output->standard_error_truncated);
    EXPECT_EQ(child.wait(patience(), token), ExitStatus::exited(4));
}

TEST(Subprocess, Environment) {
    ASSERT_EQ(::setenv("KESTO_SUBPROCESS_TEST_MARK", "inherited", 1), 0);
    struct Case {
        std::optional<std::vector<std::pair<std::string, std::string>>> environment;
        std::string expected;  // empty: check the inherited marker instead
    };
    const std::vector<Case> cases = {
        {std::vector<std::pair<std::string, std::string>>{}, ""},
        {std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "two words=x"}},
         "A=1\nB=two words=x\n"},
        {std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SubprocessOptions options = run("/usr/bin/env");
        options.environment = c.environment;
        Subprocess env = start_ok(options);
        CancellationToken token;
        auto output = env.read_all(patience(), token);
        ASSERT_TRUE(output);
        if (c.environment) {
            EXPECT_EQ(output->standard_output, c.expected);
        } else {
            EXPECT_NE(output->standard_output.find("KESTO_SUBPROCESS_TEST_MARK=inherited\n"),
                      std::string::npos);
        }
    }
    ::unsetenv("KESTO_SUBPROCESS_TEST_MARK");
}

TEST(Subprocess, WorkingDirectoryAndNullStreams) {
    const auto directory =
        std::filesystem::temp_directory_path() / ("kesto-subprocess-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    SubprocessOptions options = shell_command("pwd; read line || echo stdin-at-eof");
    options.working_directory = directory.string();
    options.stdin_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    Subprocess child = start_ok(options);
    CancellationToken token;
    auto output = child.read_all(patience(), token);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->standard_output,
              std::filesystem::canonical(directory).string() + "\nstdin-at-eof\n");
    std::array<char, 8> buffer;
    EXPECT_EQ(child.read_stderr(buffer, patience(), token).error().kind,
              ProcessError::Kind::Unavailable);
    EXPECT_EQ(child.wait(patience(), token), ExitStatus::exited(0));
    std::filesystem::remove_all(directory);
}

TEST(Subprocess, StartErrors) {
    struct Case {
        SubprocessOptions options;
        int error_number;
        std::string message;
    };
    SubprocessOptions missing_directory = run("/bin/true");
    missing_directory.working_directory = "/nonexistent/kesto";
    SubprocessOptions bad_variable = run("/bin/true");
    bad_variable.environment = std::vector<std::pair<std::string, std::string>>{{"A=B", "c"}};
    const std::vector<Case> cases = {
        {run("/nonexistent/program"), ENOENT,
         "cannot start '/nonexistent/program': No such file or directory"},
        {run("kesto-no-such-program-on-path"), ENOENT,
         "cannot start 'kesto-no-such-program-on-path': No such file or directory"},
        {run("/"), EACCES, "cannot start '/': Permission denied"},  // a directory
        {missing_directory, ENOENT,
         "cannot use working directory '/nonexistent/kesto': No such file or directory"},
        {bad_variable, EINVAL, "invalid environment variable 'A=B'"},
        {run(""), EINVAL, "no program given"},
    };
    for (const Case& c : cases) {
        auto process = Subprocess::start(c.options);
        ASSERT_FALSE(process) << c.options.program;
        EXPECT_EQ(process.error().error_number, c.error_number) << c.message;
        EXPECT_EQ(process.error().message, c.message);
    }
}

TEST(Subprocess, ProgramIsFoundOnPath) {
    Subprocess child = start_ok(run("sh", {"-c", "exit 0"}));
    CancellationToken token;
    EXPECT_EQ(child.wait(patience(), token), ExitStatus::exited(0));
}

TEST(Subprocess, ExitStatus) {
    struct Case {
        std::string script;
        ExitStatus expected;
    };
    const Case cases[] = {
        {"exit 0", ExitStatus::exited(0)},
        {"exit 3", ExitStatus::exited(3)},
        {"kill -TERM $$", ExitStatus::signaled(SIGTERM)},
        {"kill -KILL $$", ExitStatus::signaled(SIGKILL)},
    };
    for (const Case& c : cases) {
        Subprocess child = start_ok(shell_command(c.script));
        CancellationToken token;
        const auto status = child.wait(patience(), token);
        ASSERT_TRUE(status) << c.script;
        EXPECT_EQ(*status, c.expected) << c.script;
        EXPECT_EQ(status->success(), c.expected == ExitStatus::exited(0));
        EXPECT_EQ(child.try_wait().value(), c.expected);  // kept
        EXPECT_EQ(child.wait(patience(), token), c.expected);
    }
}

TEST(Subprocess, TryWaitWhileRunning) {
    Subprocess child = start_ok(run("/bin/sleep", {"30"}));
    EXPECT_EQ(child.try_wait().value(), std::nullopt);
    ASSERT_TRUE(child.kill_group(SIGTERM));
    CancellationToken token;
    EXPECT_EQ(child.wait(patience(), token), ExitStatus::signaled(SIGTERM));
}

TEST(Subprocess, BlockedCallsEndPromptlyOnCancellationAndAbort) {
    enum class Call { ReadStdout, ReadStderr, ReadAll, Wait, WriteStdin };
    const Call calls[] = {Call::ReadStdout, Call::ReadStderr, Call::ReadAll, Call::Wait,
                          Call::WriteStdin};
    for (const Call call : calls) {
        for (const bool use_abort : {false, true}) {
            // sleep neither reads its input nor writes output, so every call below blocks.
            Subprocess child = start_ok(run("/bin/sleep", {"30"}));
            CancellationToken token;
            AbortSignal abort;
            std::atomic<pid_t> tid{0};
            std::optional<ProcessError> error;
            std::thread caller([&] {
                tid = static_cast<pid_t>(::syscall(SYS_gettid));
                std::array<char, 64> buffer;
                const std::string big(1 << 20, 'x');  // more than the pipe holds
                switch (call) {
                    case Call::ReadStdout:
                        error = child.read_stdout(buffer, patience(), token, &abort).error();
                        break;
                    case Call::ReadStderr:
                        error = child.read_stderr(buffer, patience(), token, &abort).error();
                        break;
                    case Call::ReadAll:
                        error = child.read_all(patience(), token, Subprocess::kUnlimited, &abort)
                                    .error();
                        break;
                    case Call::Wait:
                        error = child.wait(patience(), token, &abort).error();
                        break;
                    case Call::WriteStdin:
                        error = child.write_stdin(big, patience(), token, &abort).error();
                        break;
                }
            });
            ASSERT_TRUE(eventually([&] { return tid != 0 && in_poll(tid); }));
            const auto fired = Clock::now();
            if (use_abort) {
                abort.abort();
            } else {
                token.cancel();
            }
            caller.join();
            EXPECT_LT(Clock::now() - fired, 2s);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind,
                      use_abort ? ProcessError::Kind::Aborted : ProcessError::Kind::Cancelled)
                << static_cast<int>(call);
        }
    }
}

TEST(Subprocess, DeadlinesEndReadsAndWaits) {
    Subprocess child = start_ok(run("/bin/sleep", {"30"}));
    CancellationToken token;
    std::array<char, 64> buffer;
    auto start = Clock::now();
    EXPECT_EQ(child.read_stdout(buffer, Deadline::after(100ms), token).error().kind,
              ProcessError::Kind::TimedOut);
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_LT(Clock::now() - start, 5s);
    start = Clock::now();
    EXPECT_EQ(child.wait(Deadline::after(100ms), token).error().kind, ProcessError::Kind::TimedOut);
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_EQ(child.read_all(Deadline::after(0ms), token).error().kind,
              ProcessError::Kind::TimedOut);
}

TEST(Subprocess, WriteToAChildThatStoppedReadingFails) {
    Subprocess child = start_ok(shell_command("exec 0<&-; echo closed"));
    CancellationToken token;
    auto output = child.read_all(patience(), token);
    ASSERT_TRUE(output);
    ASSERT_EQ(output->standard_output, "closed\n");
    // Without SIGPIPE ignored this would kill the test program.
    const auto written = child.write_stdin("anyone there?", patience(), token);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ProcessError::Kind::Io);
    EXPECT_EQ(written.error().error_number, EPIPE);
}

TEST(Subprocess, ChildrenGetTheDefaultSigpipe) {
    // This process ignores SIGPIPE; "yes" in the child must still die of it (status 128 + 13)
    // rather than see EPIPE and exit 1.
    Subprocess child =
        start_ok(shell_command("(yes; echo \"status $?\" >&2) | head -c 1 >/dev/null"));
    CancellationToken token;
    auto output = child.read_all(patience(), token);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->standard_error, "status 141\n");
}

TEST(Subprocess, GroupKillReachesGrandchildren) {
    for (const bool through_destructor : {false, true}) {
        std::optional<Subprocess> shell =
            start_ok(shell_command("sleep 30 & echo $!; wait; echo not killed"));
        CancellationToken token;
        std::string line;
        std::array<char, 32> buffer;
        while (line.find('\n') == std::string::npos) {
            auto n = shell->read_stdout(buffer, patience(), token);
            ASSERT_TRUE(n && *n > 0);
            line.append(buffer.data(), *n);
        }
        const pid_t grandchild = std::stoi(line);
        const pid_t shell_pid = shell->pid();
        ASSERT_FALSE(is_dead(grandchild));
        if (through_destructor) {
            shell.reset();
        } else {
            ASSERT_TRUE(shell->kill_group(SIGKILL));
            EXPECT_EQ(shell->wait(patience(), token), ExitStatus::signaled(SIGKILL));
        }
        EXPECT_TRUE(eventually([&] { return is_dead(grandchild); })) << grandchild;
        EXPECT_TRUE(eventually([&] { return is_dead(shell_pid); }));
    }
}

TEST(Subprocess, WithoutItsOwnGroupTheChildStaysInOurs) {
    SubprocessOptions options = run("/bin/sleep", {"30"});
    options.new_process_group = false;
    Subprocess child = start_ok(options);
    EXPECT_EQ(::getpgid(child.pid()), ::getpgrp());
    ASSERT_TRUE(child.kill_group(SIGKILL));  // the child alone, not this process
    CancellationToken token;
    EXPECT_EQ(child.wait(patience(), token), ExitStatus::signaled(SIGKILL));

    Subprocess leader = start_ok(run("/bin/sleep", {"30"}));
    EXPECT_EQ(::getpgid(leader.pid()), leader.pid());
}

TEST(Subprocess, DestructorLeavesNoZombie) {
    for (const std::string script : {"sleep 30", "exit 0", "trap '' TERM; sleep 30"}) {
        pid_t pid = -1;
        {
            Subprocess child = start_ok(shell_command(script));
            pid = child.pid();
            CancellationToken token;
            if (script == "exit 0") {
                ASSERT_TRUE(child.wait(patience(), token));
            }
        }
        // Reaped: it is no child of ours any more.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << script;
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(Subprocess, MovedFromObjectHasNoProcess) {
    Subprocess child = start_ok(run("/bin/true"));
    Subprocess other = std::move(child);
    CancellationToken token;
    EXPECT_EQ(child.pid(), -1);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(child.wait(patience(), token).error().kind, ProcessError::Kind::Unavailable);
    EXPECT_EQ(other.wait(patience(), token), ExitStatus::exited(0));
}

}  // namespace
}  // namespace kesto::support
