#include "kesto-language-service/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "kesto-support/posix.h"
#include "kesto-support/subprocess.h"

namespace kesto::lsp {

std::vector<std::pair<std::string, std::string>> server_environment(const SessionLaunch& launch) {
    const auto& profile = launch.server;
    const auto binary_dir = profile.program.parent_path();
    std::string path;
    if (!binary_dir.empty()) {
        path = binary_dir.string();
        // Equal byte for byte or component by component (a trailing separator does not count).
        const auto same_folder = [](const std::filesystem::path& a,
                                    const std::filesystem::path& b) {
            const auto parts = [](const std::filesystem::path& p) {
                std::vector<std::string> out;
                for (const auto& part : p) {
                    if (!part.empty()) out.push_back(part.string());
                }
                return out;
            };
            return a.native() == b.native() || parts(a) == parts(b);
        };
        if (profile.runtime_dir && !same_folder(*profile.runtime_dir, binary_dir)) {
            path += ":" + profile.runtime_dir->string();
        }
        path += ":";
    }
    path += "/usr/bin:/bin:/usr/sbin:/sbin";
    const auto& s = launch.scratch;
    std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", path},
        {"HOME", (s / "home").string()},
        {"TMPDIR", (s / "tmp").string()},
        {"XDG_CACHE_HOME", (s / "cache").string()},
        {"CARGO_HOME", (s / "cargo-home").string()},
        {"CARGO_TARGET_DIR", (s / "cargo-target").string()},
        {"CARGO_NET_OFFLINE", "true"},
        {"NO_COLOR", "1"},
    };
    if (profile.python_site_packages) {
        env.emplace_back("PYTHONPATH", profile.python_site_packages->string());
        env.emplace_back("PYTHONNOUSERSITE", "1");
    }
    if (launch.developer_dir) env.emplace_back("DEVELOPER_DIR", launch.developer_dir->string());
    return env;
}

namespace {

// The session's pipes are read and written with blocking calls on their own threads.
support::UniqueFd blocking(int fd) {
    if (fd >= 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return support::UniqueFd(fd);
}

// How long a server whose output has ended gets to exit by itself before it is killed.
constexpr auto kExitGrace = std::chrono::seconds(1);

void run_protocol_loop(support::UniqueFd output, support::UniqueFd input,
                       std::shared_ptr<OutgoingQueue> queue,
                       std::shared_ptr<ServerMessageHandler> router,
                       support::CancellationToken token,
                       std::shared_ptr<std::atomic<bool>> output_ended, LogSink log) {
    ClientError error{ClientError::Kind::Protocol, {}, "protocol loop failed", 0, {}};
    try {
        error = run_main_loop(std::move(output), std::move(input), queue, *router, token);
    } catch (...) {
        // Whatever went wrong, the session must still end.
    }
    if (error.kind == ClientError::Kind::Io && error.io_kind == IoKind::UnexpectedEof &&
        !token.is_cancelled()) {
        output_ended->store(true);
    }
    log_event(log, LogLevel::Warn, kSessionLogTarget, "language-server protocol loop stopped",
              {{"error", safe_lsp_error(error)}});
    token.cancel();
}

void supervise_child(std::shared_ptr<support::Subprocess> child, support::CancellationToken token,
                     std::shared_ptr<std::atomic<bool>> output_ended, LogSink log) {
    const pid_t pid = child->pid();
    const bool known = pid > 0;
    auto status = child->wait(support::Deadline::never(), token);
    if (status || status.error().kind != support::ProcessError::Kind::Cancelled) {
        log_event(log, LogLevel::Info, kSessionLogTarget, "language-server process exited",
                  {{"success", status && status->success()}});
        if (known) (void)child->kill_group(SIGKILL);
        token.cancel();
        return;
    }
    // A server that closed its output first is usually exiting: its exit closed the output, and
    // the protocol loop saw that before the exit could be waited for.
    if (output_ended->load()) {
        const auto ended =
            child->wait(support::Deadline::after(kExitGrace), support::CancellationToken::none());
        if (ended) {
            log_event(log, LogLevel::Info, kSessionLogTarget, "language-server process exited",
                      {{"success", ended->success()}});
            if (known) (void)child->kill_group(SIGKILL);
            return;
        }
    }
    if (known) (void)child->kill_group(SIGKILL);
    (void)child->kill_process(SIGKILL);
    (void)child->wait(support::Deadline::never(), support::CancellationToken::none());
}

void drain_stderr(support::UniqueFd pipe, support::CancellationToken token, LogSink log) {
    auto wake = support::EventFd::create();
    support::CancellationRegistration registration;
    if (wake) registration = wake->wake_on(token);
    char buffer[8192];
    std::uint64_t count = 0;
    bool truncated = false;
    std::optional<std::chrono::steady_clock::time_point> grace_end;
    for (;;) {
        // Once the session has ended its group is killed and the pipe ends soon; a descendant
        // that escaped the group must not keep the session's shutdown waiting.
        int timeout = -1;
        if (token.is_cancelled()) {
            const auto now = std::chrono::steady_clock::now();
            if (!grace_end) grace_end = now + std::chrono::seconds(1);
            if (now >= *grace_end) break;
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*grace_end - now).count() +
                1);
        }
        pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, token.is_cancelled() ? 1 : 2, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0 || fds[0].revents == 0) continue;
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::uint64_t room = count <= kStderrCountLimit ? kStderrCountLimit - count : 0;
        const auto got = static_cast<std::uint64_t>(n);
        count += std::min(room, got);
        if (room < got) truncated = true;
    }
    registration.reset();
    if (count > 0) {
        log_event(log, LogLevel::Debug, kSessionLogTarget,
                  "language server emitted redacted stderr",
                  {{"stderr_bytes", count}, {"truncated", truncated}});
    }
}

}  // namespace

support::Expected<std::shared_ptr<ServerSession>, LanguageServiceError> ServerSession::spawn(
    SessionLaunch launch) {
    support::SubprocessOptions options;
    options.program = launch.server.program.string();
    options.arguments = launch.server.args;
    options.environment = server_environment(launch);
    options.new_process_group = true;
    if (!launch.working_directory.empty())
        options.working_directory = launch.working_directory.string();
    auto started = support::Subprocess::start(options);
    if (!started) {
        return support::unexpected(LanguageServiceError{
            LanguageServiceError::Kind::Io, support::errno_text(started.error().error_number)});
    }
    auto child = std::make_shared<support::Subprocess>(std::move(*started));
    support::UniqueFd input = blocking(child->release_stdin());
    support::UniqueFd output = blocking(child->release_stdout());
    support::UniqueFd error = blocking(child->release_stderr());

    auto queue = OutgoingQueue::create();
    auto health = std::make_shared<HealthChannel>();
    health->publish(ServerHealth{});
    auto router = build_client_router(
        {health, launch.diagnostics, launch.editor, launch.health_switch, launch.log});
    std::shared_ptr<ServerSession> session(
        new ServerSession(ServerSocket(queue), health, launch.health_switch, child->pid()));
    const auto token = session->token_;
    auto output_ended = std::make_shared<std::atomic<bool>>(false);
    session->loop_ = support::spawn(
        "lsp-loop", [output = std::make_shared<support::UniqueFd>(std::move(output)),
                     input = std::make_shared<support::UniqueFd>(std::move(input)), queue,
                     router = std::shared_ptr<ServerMessageHandler>(std::move(router)), token,
                     output_ended, log = launch.log](const support::CancellationToken&) {
            run_protocol_loop(std::move(*output), std::move(*input), queue, router, token,
                              output_ended, log);
        });
    session->watch_ = support::spawn("lsp-watch", [child, token, output_ended, log = launch.log](
                                                      const support::CancellationToken&) {
        supervise_child(child, token, output_ended, log);
    });
    if (error) {
        session->drain_ = support::spawn(
            "lsp-stderr",
            [pipe = std::make_shared<support::UniqueFd>(std::move(error)), token, log = launch.log](
                const support::CancellationToken&) { drain_stderr(std::move(*pipe), token, log); });
    }
    return session;
}

ServerSession::~ServerSession() {
    stop();
    join();
}

void ServerSession::join() {
    watch_.join();
    loop_.join();
    drain_.join();
    request_tasks_.join();
}

}  // namespace kesto::lsp
