#pragma once

// Child processes with pipes, for git, language servers and other helpers.
//
// The child is started with posix_spawn (never through a shell), by default as the leader of a
// process group of its own so that kill_group() reaches everything it starts. Every blocking call
// takes a deadline, a token and optionally an abort signal, and wakes at once when either fires:
// it polls the pipe together with an eventfd that the token's callback signals.
//
// The child is not reaped until the Subprocess is destroyed: wait() and try_wait() only look at
// its exit status. The process id, and with it the process group id, therefore stay reserved, so
// kill_group() can never reach an unrelated process that happens to get the number again.
//
// Threads: each stream may be used by one thread at a time (one reader of stdout, one of stderr,
// one writer of stdin; read_all() counts as both readers), and wait(), try_wait(), kill_group()
// and pid() may be called from any thread alongside. close_stdin() must not race write_stdin().
//
// Writing to a child that has closed its standard input gives EPIPE. For that, start() ignores
// SIGPIPE for the whole process (once, through ignore_sigpipe()); children get the default
// disposition back.

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto-support/cancellation.h"
#include "kesto-support/deadline.h"
#include "kesto-support/expected.h"

namespace kesto::support {

enum class StdioMode {
    Pipe,  // a pipe to this process
    Null,  // /dev/null
};

struct SubprocessOptions {
    // A path, or a name without '/' looked up on this process's PATH.
    std::string program;
    // The arguments after the program (the child's argv[0] is `program`).
    std::vector<std::string> arguments;
    // Absent: this process's working directory.
    std::optional<std::string> working_directory;
    // Absent: this process's environment. Present: exactly these NAME, value pairs (an empty list
    // gives an empty environment).
    std::optional<std::vector<std::pair<std::string, std::string>>> environment;
    // The child leads a new process group whose id is its process id.
    bool new_process_group = true;
    StdioMode stdin_mode = StdioMode::Pipe;
    StdioMode stdout_mode = StdioMode::Pipe;
    StdioMode stderr_mode = StdioMode::Pipe;
};

struct SpawnError {
    int error_number = 0;  // errno
    std::string message;   // e.g. "cannot start 'gitt': No such file or directory"
};

struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    int code = 0;  // the exit code, or the number of the signal that ended the process

    static ExitStatus exited(int code) { return {Kind::Exited, code}; }
    static ExitStatus signaled(int signal) { return {Kind::Signaled, signal}; }
    bool success() const noexcept { return kind == Kind::Exited && code == 0; }

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct ProcessError {
    enum class Kind {
        TimedOut,
        Cancelled,
        Aborted,
        Unavailable,  // the stream is /dev/null or already closed, or there is no process
        Io,  // a system call failed; error_number says why (EPIPE: the child closed its end)
    };
    Kind kind = Kind::Io;
    int error_number = 0;
    std::string message;
};

// Both output streams, read to their ends.
struct ProcessOutput {
    std::string standard_output;
    std::string standard_error;
    bool standard_output_truncated = false;  // more than the cap arrived and was dropped
    bool standard_error_truncated = false;
};

// Sets SIGPIPE to be ignored in this process. Idempotent; start() calls it.
void ignore_sigpipe();

class Subprocess {
  public:
    static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

    static Expected<Subprocess, SpawnError> start(const SubprocessOptions& options);

    Subprocess(Subprocess&& other) noexcept;
    // Kills and reaps the process held before, as the destructor does.
    Subprocess& operator=(Subprocess&& other) noexcept;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;
    // Sends SIGKILL to the process group (to the process alone without a group of its own),
    // closes the pipes and reaps the child, waiting for it if needed. Leaves no zombie.
    ~Subprocess();

    // -1 for a moved-from object.
    pid_t pid() const noexcept;

    // Writes all of `bytes`, waiting for room in the pipe as needed.
    Expected<void, ProcessError> write_stdin(std::string_view bytes, Deadline deadline,
                                             const CancellationToken& token,
                                             const AbortSignal* abort = nullptr);
    // The child then reads end of file. Closing again has no effect.
    void close_stdin() noexcept;

    // Reads what is available, at most buffer.size() bytes, waiting until something is. Returns the
    // number of bytes read, 0 at end of file (or for an empty buffer).
    Expected<std::size_t, ProcessError> read_stdout(std::span<char> buffer, Deadline deadline,
                                                    const CancellationToken& token,
                                                    const AbortSignal* abort = nullptr);
    Expected<std::size_t, ProcessError> read_stderr(std::span<char> buffer, Deadline deadline,
                                                    const CancellationToken& token,
                                                    const AbortSignal* abort = nullptr);

    // Reads standard output and standard error together to their ends (streams that are not pipes
    // stay empty). Keeps at most `max_bytes_per_stream` of each and reads on past the cap, so the
    // child never blocks on a full pipe. End of file comes when every process holding the write
    // end has closed it, which includes grandchildren that inherited it.
    Expected<ProcessOutput, ProcessError> read_all(Deadline deadline,
                                                   const CancellationToken& token,
                                                   std::size_t max_bytes_per_stream = kUnlimited,
                                                   const AbortSignal* abort = nullptr);

    // kill(-pgid, signal), or kill(pid, signal) when the child has no group of its own.
    Expected<void, ProcessError> kill_group(int signal);
    // kill(pid, signal): the child alone, not the rest of its group.
    Expected<void, ProcessError> kill_process(int signal);

    // Hands a pipe end over: the caller owns the descriptor from then on, and the calls above no
    // longer use that stream. -1 when the stream is not a pipe or was handed over or closed.
    int release_stdin() noexcept;
    int release_stdout() noexcept;
    int release_stderr() noexcept;

    // Waits until the child has ended.
    Expected<ExitStatus, ProcessError> wait(Deadline deadline, const CancellationToken& token,
                                            const AbortSignal* abort = nullptr);
    // The exit status if the child has ended, nullopt while it runs.
    Expected<std::optional<ExitStatus>, ProcessError> try_wait();

  private:
    struct Impl;
    explicit Subprocess(std::unique_ptr<Impl> impl) noexcept;

    std::unique_ptr<Impl> impl_;
};

}  // namespace kesto::support
