#include "kesto-support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "kesto-support/posix.h"

extern char** environ;

namespace kesto::support {

namespace {

using std::chrono::milliseconds;

// `what` is a plain string so that nothing runs between the failed call and the reading of errno.
ProcessError io_error(int error, const char* what) {
    return ProcessError{ProcessError::Kind::Io, error, what + (": " + errno_text(error))};
}

ProcessError unavailable(const char* what) {
    return ProcessError{ProcessError::Kind::Unavailable, 0, what};
}

// Wakes a poll() when the token is cancelled or the signal fires. The eventfd is made only when a
// call actually has to wait; it is per call, so no wake-up meant for one caller reaches another.
class Waker {
  public:
    Waker(const CancellationToken& token, const AbortSignal* abort)
        : token_(token), abort_(abort) {}

    std::optional<ProcessError> fired() const {
        if (abort_ != nullptr && abort_->is_aborted()) {
            return ProcessError{ProcessError::Kind::Aborted, 0, "aborted"};
        }
        if (token_.is_cancelled()) {
            return ProcessError{ProcessError::Kind::Cancelled, 0, "cancelled"};
        }
        return std::nullopt;
    }

    Expected<int, ProcessError> fd() {
        if (event_) return event_->fd();
        auto made = EventFd::create();
        if (!made) return unexpected(io_error(made.error(), "eventfd"));
        event_.emplace(std::move(made).value());
        on_cancel_ = event_->wake_on(token_);
        if (abort_ != nullptr) on_abort_ = event_->wake_on(*abort_);
        return event_->fd();
    }

  private:
    const CancellationToken& token_;
    const AbortSignal* abort_;
    std::optional<EventFd> event_;  // declared first: closed after the registrations are gone
    CancellationRegistration on_cancel_;
    CancellationRegistration on_abort_;
};

// Polls `fds` and the waker until something is ready, the deadline passes or the waker fires.
// Returns nothing when the caller should try its operation again. `slice` caps one poll.
std::optional<ProcessError> block(pollfd* fds, std::size_t count, Deadline deadline, Waker& waker,
                                  milliseconds slice = milliseconds::max()) {
    if (auto fired = waker.fired()) return fired;
    if (deadline.expired()) return ProcessError{ProcessError::Kind::TimedOut, 0, "timed out"};
    auto wake_fd = waker.fd();
    if (!wake_fd) return wake_fd.error();

    pollfd all[4];
    std::copy(fds, fds + count, all);
    all[count] = pollfd{*wake_fd, POLLIN, 0};

    int timeout = deadline.poll_timeout();
    if (slice != milliseconds::max()) {
        const int cap = static_cast<int>(std::min<milliseconds::rep>(slice.count(), INT_MAX));
        timeout = timeout < 0 ? cap : std::min(timeout, cap);
    }
    if (::poll(all, count + 1, timeout) < 0 && errno != EINTR) return io_error(errno, "poll");
    return std::nullopt;
}

Expected<std::size_t, ProcessError> read_stream(int fd, std::span<char> buffer, Deadline deadline,
                                                const CancellationToken& token,
                                                const AbortSignal* abort) {
    if (fd < 0) return unexpected(unavailable("the stream is not a pipe"));
    if (buffer.empty()) return std::size_t{0};
    Waker waker(token, abort);
    for (;;) {
        if (auto fired = waker.fired()) return unexpected(std::move(*fired));
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(io_error(errno, "read"));
        pollfd ready{fd, POLLIN, 0};
        if (auto stop = block(&ready, 1, deadline, waker)) return unexpected(std::move(*stop));
    }
}

// Moves a descriptor to 3 or above, so that dup2 onto 0, 1 or 2 in the child is never a no-op
// that would keep the close-on-exec flag.
bool lift(UniqueFd& fd) {
    if (fd.get() > 2) return true;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd = UniqueFd(moved);
    return true;
}

bool has_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// Owns the posix_spawn attribute and file-action objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

struct Subprocess::Impl {
    pid_t pid = -1;
    bool own_group = true;
    UniqueFd stdin_fd;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
    UniqueFd pidfd;  // readable once the child has ended; absent on kernels without pidfd_open

    std::mutex status_mutex;
    std::optional<ExitStatus> status;

    ~Impl() {
        if (pid <= 0) return;
        // The child is not reaped yet, so its number is still its own.
        ::kill(own_group ? -pid : pid, SIGKILL);
        stdin_fd.reset();
        stdout_fd.reset();
        stderr_fd.reset();
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // Looks at the exit status without reaping the child.
    Expected<std::optional<ExitStatus>, ProcessError> poll_status() {
        std::lock_guard lock(status_mutex);
        if (status) return status;
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno != EINTR) return unexpected(io_error(errno, "waitid"));
        }
        if (info.si_pid == 0) return std::optional<ExitStatus>();
        status = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                            : ExitStatus::signaled(info.si_status);
        return status;
    }
};

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Subprocess::Subprocess(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Subprocess::Subprocess(Subprocess&& other) noexcept = default;
Subprocess& Subprocess::operator=(Subprocess&& other) noexcept = default;
Subprocess::~Subprocess() = default;

Expected<Subprocess, SpawnError> Subprocess::start(const SubprocessOptions& options) {
    const auto fail = [](int error, std::string message) {
        return unexpected(SpawnError{error, std::move(message)});
    };
    const auto fail_errno = [&fail](const char* what) {
        const int error = errno;
        return fail(error, what + (": " + errno_text(error)));
    };
    const std::string& program = options.program;
    if (program.empty()) return fail(EINVAL, "no program given");
    if (has_nul(program)) return fail(EINVAL, "the program name contains a NUL byte");
    for (const auto& argument : options.arguments) {
        if (has_nul(argument)) return fail(EINVAL, "an argument contains a NUL byte");
    }
    if (options.environment) {
        for (const auto& [name, value] : *options.environment) {
            if (name.empty() || name.find('=') != std::string::npos || has_nul(name) ||
                has_nul(value)) {
                return fail(EINVAL, "invalid environment variable '" + name + "'");
            }
        }
    }
    if (options.working_directory) {
        // Checked here so that the error names the directory rather than the program.
        const std::string& directory = *options.working_directory;
        struct stat info;
        int error = 0;
        if (has_nul(directory)) {
            error = EINVAL;
        } else if (::stat(directory.c_str(), &info) != 0) {
            error = errno;
        } else if (!S_ISDIR(info.st_mode)) {
            error = ENOTDIR;
        }
        if (error != 0) {
            return fail(error,
                        "cannot use working directory '" + directory + "': " + errno_text(error));
        }
    }

    ignore_sigpipe();

    auto impl = std::make_unique<Impl>();
    impl->own_group = options.new_process_group;
    SpawnSetup setup;
    UniqueFd child_ends[3];
    const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    UniqueFd* parent_ends[3] = {&impl->stdin_fd, &impl->stdout_fd, &impl->stderr_fd};
    int error = 0;
    for (int target = 0; target < 3 && error == 0; ++target) {
        if (modes[target] == StdioMode::Null) {
            error = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                     target == 0 ? O_RDONLY : O_WRONLY, 0);
            continue;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail_errno("cannot create a pipe");
        UniqueFd read_end(ends[0]);
        UniqueFd write_end(ends[1]);
        if (!lift(read_end) || !lift(write_end)) return fail_errno("cannot create a pipe");
        UniqueFd& parent = target == 0 ? write_end : read_end;
        UniqueFd& child = target == 0 ? read_end : write_end;
        // Only this side is non-blocking: waits here go through poll().
        const int flags = ::fcntl(parent.get(), F_GETFL);
        if (flags < 0 || ::fcntl(parent.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            return fail_errno("cannot set up a pipe");
        }
        error = posix_spawn_file_actions_adddup2(&setup.actions, child.get(), target);
        *parent_ends[target] = std::move(parent);
        child_ends[target] = std::move(child);
    }
    if (error == 0 && options.working_directory) {
        error = posix_spawn_file_actions_addchdir_np(&setup.actions,
                                                     options.working_directory->c_str());
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that other threads opened without close-on-exec must not leak into the child
    // (a leaked pipe end would keep some other reader from ever seeing end of file).
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
    if (error != 0)
        return fail(error, "cannot prepare to start '" + program + "': " + errno_text(error));

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attributes, 0);
    }
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
    // This process ignores SIGPIPE; the child must not inherit that.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, flags);

    std::vector<char*> argv;
    argv.reserve(options.arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : options.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> environment_text;
    std::vector<char*> envp;
    if (options.environment) {
        environment_text.reserve(options.environment->size());
        for (const auto& [name, value] : *options.environment) {
            environment_text.push_back(name + "=" + value);
        }
        for (auto& entry : environment_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    const bool search_path = program.find('/') == std::string::npos;
    error = (search_path ? ::posix_spawnp : ::posix_spawn)(
        &pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
        options.environment ? envp.data() : environ);
    if (error != 0) return fail(error, "cannot start '" + program + "': " + errno_text(error));
    impl->pid = pid;

    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd >= 0) impl->pidfd = UniqueFd(static_cast<int>(pidfd));
    return Subprocess(std::move(impl));
}

pid_t Subprocess::pid() const noexcept {
    return impl_ ? impl_->pid : -1;
}

Expected<void, ProcessError> Subprocess::write_stdin(std::string_view bytes, Deadline deadline,
                                                     const CancellationToken& token,
                                                     const AbortSignal* abort) {
    const int fd = impl_ ? impl_->stdin_fd.get() : -1;
    if (fd < 0) return unexpected(unavailable("standard input is not an open pipe"));
    Waker waker(token, abort);
    while (!bytes.empty()) {
        if (auto fired = waker.fired()) return unexpected(std::move(*fired));
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return unexpected(io_error(errno, "write to standard input"));
        }
        pollfd ready{fd, POLLOUT, 0};
        if (auto stop = block(&ready, 1, deadline, waker)) return unexpected(std::move(*stop));
    }
    return {};
}

void Subprocess::close_stdin() noexcept {
    if (impl_) impl_->stdin_fd.reset();
}

Expected<std::size_t, ProcessError> Subprocess::read_stdout(std::span<char> buffer,
                                                            Deadline deadline,
                                                            const CancellationToken& token,
                                                            const AbortSignal* abort) {
    return read_stream(impl_ ? impl_->stdout_fd.get() : -1, buffer, deadline, token, abort);
}

Expected<std::size_t, ProcessError> Subprocess::read_stderr(std::span<char> buffer,
                                                            Deadline deadline,
                                                            const CancellationToken& token,
                                                            const AbortSignal* abort) {
    return read_stream(impl_ ? impl_->stderr_fd.get() : -1, buffer, deadline, token, abort);
}

Expected<ProcessOutput, ProcessError> Subprocess::read_all(Deadline deadline,
                                                           const CancellationToken& token,
                                                           std::size_t max_bytes_per_stream,
                                                           const AbortSignal* abort) {
    ProcessOutput output;
    struct Stream {
        int fd;
        std::string* text;
        bool* truncated;
    };
    Stream streams[2] = {
        {impl_ ? impl_->stdout_fd.get() : -1, &output.standard_output,
         &output.standard_output_truncated},
        {impl_ ? impl_->stderr_fd.get() : -1, &output.standard_error,
         &output.standard_error_truncated},
    };
    std::vector<char> buffer(64 * 1024);
    Waker waker(token, abort);
    for (;;) {
        if (auto fired = waker.fired()) return unexpected(std::move(*fired));
        // One read per open stream per round, so a child that never stops writing cannot keep
        // this loop from seeing cancellation.
        bool progressed = false;
        pollfd waiting[2];
        std::size_t waiting_count = 0;
        for (auto& stream : streams) {
            if (stream.fd < 0) continue;
            const ssize_t n = ::read(stream.fd, buffer.data(), buffer.size());
            if (n > 0) {
                const std::size_t room =
                    max_bytes_per_stream - std::min(max_bytes_per_stream, stream.text->size());
                const std::size_t kept = std::min(room, static_cast<std::size_t>(n));
                stream.text->append(buffer.data(), kept);
                if (kept < static_cast<std::size_t>(n)) *stream.truncated = true;
                progressed = true;
            } else if (n == 0) {
                stream.fd = -1;  // end of file
                progressed = true;
            } else if (errno == EINTR) {
                progressed = true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waiting[waiting_count++] = pollfd{stream.fd, POLLIN, 0};
            } else {
                return unexpected(io_error(errno, "read"));
            }
        }
        if (streams[0].fd < 0 && streams[1].fd < 0) return output;
        if (progressed) continue;
        if (auto stop = block(waiting, waiting_count, deadline, waker)) {
            return unexpected(std::move(*stop));
        }
    }
}

Expected<void, ProcessError> Subprocess::kill_group(int signal) {
    if (!impl_) return unexpected(unavailable("no process"));
    const pid_t target = impl_->own_group ? -impl_->pid : impl_->pid;
    if (::kill(target, signal) != 0) return unexpected(io_error(errno, "kill"));
    return {};
}

Expected<void, ProcessError> Subprocess::kill_process(int signal) {
    if (!impl_) return unexpected(unavailable("no process"));
    if (::kill(impl_->pid, signal) != 0) return unexpected(io_error(errno, "kill"));
    return {};
}

int Subprocess::release_stdin() noexcept {
    return impl_ ? impl_->stdin_fd.release() : -1;
}

int Subprocess::release_stdout() noexcept {
    return impl_ ? impl_->stdout_fd.release() : -1;
}

int Subprocess::release_stderr() noexcept {
    return impl_ ? impl_->stderr_fd.release() : -1;
}

Expected<ExitStatus, ProcessError> Subprocess::wait(Deadline deadline,
                                                    const CancellationToken& token,
                                                    const AbortSignal* abort) {
    if (!impl_) return unexpected(unavailable("no process"));
    Waker waker(token, abort);
    milliseconds slice(1);
    for (;;) {
        if (auto fired = waker.fired()) return unexpected(std::move(*fired));
        auto status = impl_->poll_status();
        if (!status) return unexpected(std::move(status).error());
        if (*status) return **status;
        if (impl_->pidfd.get() >= 0) {
            pollfd ended{impl_->pidfd.get(), POLLIN, 0};
            if (auto stop = block(&ended, 1, deadline, waker)) return unexpected(std::move(*stop));
        } else {
            // Without a pidfd, look again after growing pauses.
            if (auto stop = block(nullptr, 0, deadline, waker, slice)) {
                return unexpected(std::move(*stop));
            }
            slice = std::min(slice * 2, milliseconds(50));
        }
    }
}

Expected<std::optional<ExitStatus>, ProcessError> Subprocess::try_wait() {
    if (!impl_) return unexpected(unavailable("no process"));
    return impl_->poll_status();
}

}  // namespace kesto::support
