#pragma once

// The one way out of the agent core: every frame it sends is encoded, put in one bounded queue and
// written to standard output by a single writer thread.
//
// Frames are reliable (never dropped) or transient (live progress and answer deltas, dropped oldest
// first under pressure). A reliable frame that cannot be queued even with every transient frame
// evicted, or a queue that stays congested for 4 seconds, fails the transport; the inbound loop
// notices through wait_for_failure()/on_failure() and stops, and the writer ends with the reason.
//
// Handles: OutboundTransport is the producers' handle. Each copy counts as a producer; when the
// last one is gone the writer writes what is still queued and ends (the drain). OutboundWriter is
// the writer's handle; releasing it closes the writer, discards the queue and fails the transport
// if producers remain.
//
// Locks: one mutex guards the queue, its counters and limits. It is never held across a wait, a
// write, a log call or a cancellation callback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-protocol/responses.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/clock.h"
#include "kesto-support/deadline.h"
#include "kesto-support/expected.h"
#include "kesto-support/posix.h"
#include "kesto-support/task.h"

namespace kesto::agent {

inline constexpr std::uint64_t kOutboundMaxFrames = 1024;
inline constexpr std::uint64_t kOutboundReservedForReliable = 32;
inline constexpr std::uint64_t kMaxOutboundFrameLimit = 16'777'216;
inline constexpr std::chrono::milliseconds kCongestionTimeout{4000};
inline constexpr std::chrono::milliseconds kDrainTimeout{4000};
inline constexpr std::size_t kBatchMaxFrames = 64;
inline constexpr std::size_t kBatchMaxBytes = 65'536;

// One queued frame: compact JSON followed by one line feed.
struct OutboundFrame {
    std::string bytes;
    bool transient = false;
};

// True for the agent event types that may be dropped under pressure (exact, case-sensitive).
bool is_transient_agent_event_type(std::string_view type);

// A debug event of the transport, for the core log. `fields` is an object that always holds
// "category".
struct TransportLogEvent {
    std::string_view level;    // "debug"
    std::string_view target;   // "kesto_agent::transport"
    std::string_view message;  // e.g. "outbound queue applied backpressure"
    nlohmann::json fields;
};

// Called from producer threads and the writer thread alike, so it must be thread-safe. An empty
// sink means debug logging is off: the events are then not even built.
using TransportLogSink = std::function<void(const TransportLogEvent&)>;

struct TransportOptions {
    // The congestion watchdog's and the drain's time; null: support::steady_clock().
    std::shared_ptr<const support::Clock> clock;
    TransportLogSink log;
};

// A snapshot of the queue for diagnostics and tests.
struct TransportStats {
    std::uint64_t pending_frames = 0;
    std::uint64_t queued_bytes = 0;
    std::uint64_t transient_frames = 0;
    std::uint64_t transient_bytes = 0;
    std::uint64_t max_frame_bytes = 0;
    std::uint64_t max_queued_bytes = 0;
    std::uint64_t max_transient_bytes = 0;
    std::uint64_t producer_count = 0;
    std::optional<std::uint64_t> congestion_generation;  // the current episode's watchdog
    bool writer_closed = false;
    std::optional<std::string> failure_reason;
};

namespace detail {
class TransportState;
}

class OutboundWriter;
class OutputSink;

class OutboundTransport {
  public:
    // A new transport with its first producer handle and its writer handle. Start the writer at
    // once (StdoutWriterTask::start or run_stdout_writer).
    static std::pair<OutboundTransport, OutboundWriter> create(TransportOptions options = {});

    // A copy is another producer; a moved-from handle is empty and no longer counts.
    OutboundTransport(const OutboundTransport& other) noexcept;
    OutboundTransport(OutboundTransport&& other) noexcept;
    OutboundTransport& operator=(const OutboundTransport& other) noexcept;
    OutboundTransport& operator=(OutboundTransport&& other) noexcept;
    ~OutboundTransport();

    // Encodes and queues `message`. Success also covers a transient frame that was dropped for
    // lack of room. Errors: the encoder's text, the failure reason, "stdout writer is closed",
    // "outbound frame exceeded the negotiated protocol limit", and "outbound queue is full of
    // reliable protocol frames or bytes" (which also fails the transport).
    support::Expected<void, std::string> send(protocol::RpcMessage message, bool transient) const;

    // Sends the "agent/event" notification of `event`; transient for liveStep, answerDelta and
    // answerCandidateDelta.
    support::Expected<void, std::string> send_agent_event(
        protocol::rpc::AgentEventParams event) const;

    // Limits become n, 2n + 2 and n + 1 bytes; queued frames stay. A value outside 1 to
    // 16,777,216 changes nothing and gives "negotiated outbound frame limit is invalid".
    support::Expected<void, std::string> set_frame_limit(std::uint64_t n) const;

    // Records `reason` unless a reason is already recorded, then wakes everything that waits.
    void fail(std::string reason) const;

    // Ready once the transport has failed; TimedOut or Cancelled as wait_until() gives them.
    support::WaitStatus wait_for_failure(
        support::Deadline deadline = support::Deadline::never(),
        const support::CancellationToken& token = support::CancellationToken::none()) const;

    // Runs fn once when the transport fails (at once if it already has), for callers that wait
    // on several things through poll().
    [[nodiscard]] support::CancellationRegistration on_failure(std::function<void()> fn) const;

    TransportStats stats() const;

  private:
    explicit OutboundTransport(std::shared_ptr<detail::TransportState> state) noexcept;
    void release() noexcept;

    std::shared_ptr<detail::TransportState> state_;
};

// The writer's handle. Move-only; releasing it (destruction or release()) is the writer's end.
class OutboundWriter {
  public:
    OutboundWriter() noexcept = default;
    OutboundWriter(OutboundWriter&& other) noexcept = default;
    OutboundWriter& operator=(OutboundWriter&& other) noexcept;
    OutboundWriter(const OutboundWriter&) = delete;
    OutboundWriter& operator=(const OutboundWriter&) = delete;
    ~OutboundWriter();

    explicit operator bool() const noexcept { return state_ != nullptr; }

    // The failure reason when one is recorded; otherwise the front frame, removed, or nothing when
    // the queue is empty.
    support::Expected<std::optional<OutboundFrame>, std::string> next_frame();

    // The failure reason, or "stdout writer was cancelled" when none is recorded.
    std::string failure_text() const;

    // Closes the writer: discards the queue, and fails the transport with "stdout writer closed
    // while producers were still active" if producers remain. Idempotent.
    void release() noexcept;

  private:
    friend class OutboundTransport;
    friend class StdoutWriterTask;
    friend support::Expected<void, std::string> run_stdout_writer(
        OutboundWriter writer, OutputSink& sink, const support::CancellationToken& abort);
    explicit OutboundWriter(std::shared_ptr<detail::TransportState> state) noexcept
        : state_(std::move(state)) {}

    std::shared_ptr<detail::TransportState> state_;
};

struct WriteError {
    bool cancelled = false;  // the stop token ended the write; `message` is then empty
    std::string message;     // the I/O error's text
};

// Where the writer puts its batches.
class OutputSink {
  public:
    virtual ~OutputSink() = default;
    // Writes every byte of `bytes` (and flushes), or gives up as soon as `stop` is cancelled.
    virtual support::Expected<void, WriteError> write_all(
        std::string_view bytes, const support::CancellationToken& stop) = 0;
    // Writes what goes without waiting and says how much that was; 0 also for an error, which
    // write_all then meets again. A sink that cannot write without waiting writes nothing.
    virtual std::size_t write_without_waiting(std::string_view) { return 0; }
};

// Writes to a descriptor that it does not own (standard output, or a pipe in tests) and never
// changes the flags of that descriptor's open file description, which a shell, a terminal or
// standard error may share: a flag set there outlives this process if it ends without restoring
// it (Ctrl-C). Instead:
//   - a pipe, FIFO or terminal is reopened through /proc/self/fd into a description of its own,
//     opened non-blocking;
//   - a socket is written with MSG_DONTWAIT;
//   - anything else (a file), and whatever cannot be reopened, is written in chunks of at most
//     PIPE_BUF bytes, each once poll() reports room. On a pipe such a chunk never waits; on a
//     terminal that could not be reopened a chunk can wait for a reader that has stopped.
// Every wait is a poll() beside an eventfd that the stop token signals, so a reader that never
// reads cannot hold the writer past a stop. SIGPIPE is ignored process-wide so that a closed
// reader is an error value rather than the end of the process.
class DescriptorSink final : public OutputSink {
  public:
    enum class Mode { PrivateNonBlocking, Socket, Polled };

    explicit DescriptorSink(int fd);

    Mode mode() const noexcept { return mode_; }

    support::Expected<void, WriteError> write_all(std::string_view bytes,
                                                  const support::CancellationToken& stop) override;
    std::size_t write_without_waiting(std::string_view bytes) override;

  private:
    // One write (a chunk only in Polled mode): the count, or -1 with errno set.
    ssize_t write_some(std::string_view bytes) const;

    int fd_;  // where the bytes go: the private description when there is one
    Mode mode_ = Mode::Polled;
    support::UniqueFd private_fd_;
    std::optional<support::EventFd> wake_;
    std::string setup_error_;
};

// The writer's body: writes batches until every producer is gone and the queue is empty (success)
// or until the transport fails, a write fails or `abort` is cancelled (the error text). Releases
// the writer handle before it returns.
support::Expected<void, std::string> run_stdout_writer(OutboundWriter writer, OutputSink& sink,
                                                       const support::CancellationToken& abort);

// run_stdout_writer on a thread of its own. Destroying the task aborts the writer and joins it.
class StdoutWriterTask {
  public:
    static StdoutWriterTask start(OutboundWriter writer, std::unique_ptr<OutputSink> sink);

    StdoutWriterTask(StdoutWriterTask&&) noexcept = default;
    StdoutWriterTask& operator=(StdoutWriterTask&&) noexcept = default;

    // The drain at shutdown, once the producers have released their handles: waits at most
    // `timeout` for the writer. Gives the writer's own result, the text of an abnormal end, or,
    // after aborting a writer that is still running, "stdout writer did not drain within
    // {timeout} ms". Call it once.
    support::Expected<void, std::string> drain(std::chrono::milliseconds timeout = kDrainTimeout);

    // Stops the writer at its next wait and joins it.
    void abort();
    bool is_finished() const noexcept { return task_.is_finished(); }

  private:
    StdoutWriterTask() = default;

    std::shared_ptr<const support::Clock> clock_;
    support::CancellationToken done_;
    support::Task<support::Expected<void, std::string>> task_;
};

}  // namespace kesto::agent
