#include "kesto-agent/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "kesto-support/subprocess.h"

namespace kesto::agent {

namespace {

constexpr std::string_view kLogTarget = "kesto_agent::transport";
constexpr std::string_view kQueueFull =
    "outbound queue is full of reliable protocol frames or bytes";
constexpr std::string_view kFrameTooLarge = "outbound frame exceeded the negotiated protocol limit";
constexpr std::string_view kWriterClosed = "stdout writer is closed";
constexpr std::string_view kWriterCancelled = "stdout writer was cancelled";
constexpr std::string_view kClosedWithProducers =
    "stdout writer closed while producers were still active";
constexpr std::string_view kInvalidFrameLimit = "negotiated outbound frame limit is invalid";

// The accounting cannot go wrong while the invariants hold; if it does, nothing sent after it
// could be trusted.
[[noreturn]] void accounting_fault(const char* text) {
    std::fprintf(stderr, "kesto-agent: %s\n", text);
    std::abort();
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const char* text) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) accounting_fault(text);
    return sum;
}

std::uint64_t checked_sub(std::uint64_t a, std::uint64_t b, const char* text) {
    if (b > a) accounting_fault(text);
    return a - b;
}

std::string congestion_message(std::chrono::milliseconds timeout) {
    return "outbound queue remained congested for " + std::to_string(timeout.count()) + " ms";
}

// A fixed ring of frames: room for every frame the queue may hold is taken once, at creation.
class FrameRing {
  public:
    explicit FrameRing(std::size_t capacity) : slots_(capacity) {}

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    OutboundFrame& at(std::size_t index) noexcept {
        return slots_[(head_ + index) % slots_.size()];
    }

    // The caller has checked that there is room.
    void push_back(OutboundFrame&& frame) noexcept {
        at(count_) = std::move(frame);
        ++count_;
    }

    // Removes the frame at `index`, keeping the order of the rest. Frames in front of it move
    // back by one, which is cheap because the oldest transient frame is usually near the front.
    OutboundFrame erase(std::size_t index) noexcept {
        OutboundFrame frame = std::move(at(index));
        for (std::size_t i = index; i > 0; --i) at(i) = std::move(at(i - 1));
        at(0) = OutboundFrame{};
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return frame;
    }

    void clear() noexcept {
        for (std::size_t i = 0; i < count_; ++i) at(i) = OutboundFrame{};
        head_ = 0;
        count_ = 0;
    }

  private:
    std::vector<OutboundFrame> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// Notify-one with one stored permit: a wake-up given while nobody waits is kept for the next wait.
class WakeUp {
  public:
    void give() {
        {
            std::lock_guard lock(mutex_);
            permit_ = true;
        }
        cv_.notify_one();
    }

    // False when the token was cancelled first.
    bool wait(const support::CancellationToken& token) {
        std::unique_lock lock(mutex_);
        const auto status = support::wait_until(
            cv_, lock, [&] { return permit_; }, support::Deadline::never(), token);
        if (status != support::WaitStatus::Ready) return false;
        permit_ = false;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool permit_ = false;
};

struct Episode {
    support::CancellationToken token;
    std::uint64_t generation = 0;
};

// Episodes handed to the watchdog thread. Only the newest can still be running: an episode's
// token is cancelled whenever it stops being the current one.
struct WatchdogMailbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Episode> pending;
    support::TaskHandle task;
    bool started = false;
};

void emit(const TransportLogSink& log, std::string_view message, nlohmann::json fields) {
    log(TransportLogEvent{"debug", kLogTarget, message, std::move(fields)});
}

}  // namespace

namespace detail {

class TransportState : public std::enable_shared_from_this<TransportState> {
  public:
    TransportState(std::shared_ptr<const support::Clock> clock_in, TransportLogSink log_in)
        : clock(clock_in ? std::move(clock_in) : support::steady_clock()),
          log(std::move(log_in)),
          mailbox(std::make_shared<WatchdogMailbox>()) {}

    ~TransportState() {
        // The writer's end has normally stopped the episode already; this covers a state that
        // goes while one is still being watched. Then the watchdog thread is stopped and joined
        // (or left to finish if this runs on it).
        if (congestion_watchdog) congestion_watchdog->token.cancel();
        support::TaskHandle task;
        {
            std::lock_guard lock(mailbox->mutex);
            task = std::move(mailbox->task);
        }
        task.abort();
    }

    // --- guarded by mutex ---
    std::mutex mutex;
    FrameRing queue{kOutboundMaxFrames};
    std::optional<std::string> failure_reason;
    const std::uint64_t max_frames = kOutboundMaxFrames;
    const std::uint64_t reserved_for_reliable = kOutboundReservedForReliable;
    std::uint64_t max_frame_bytes = kMaxOutboundFrameLimit;
    std::uint64_t max_queued_bytes = 2 * kMaxOutboundFrameLimit + 2;
    std::uint64_t max_transient_bytes = kMaxOutboundFrameLimit + 1;
    std::uint64_t queued_bytes = 0;
    std::uint64_t transient_frames = 0;
    std::uint64_t transient_bytes = 0;
    std::optional<Episode> congestion_watchdog;
    bool writer_closed = false;
    // A producer that finds the writer idle and the queue empty writes its frame itself, which
    // spares the hand-off to the writer thread. The writer thread is busy from the frame it takes
    // until it finds nothing left; a producer's unwritten end waits in `remainder` for it.
    OutputSink* direct_sink = nullptr;
    bool writer_busy = false;
    bool producer_writing = false;
    std::string remainder;
    std::condition_variable producer_done;

    // --- outside the mutex ---
    std::atomic<std::uint64_t> producer_count{1};
    std::atomic<std::uint64_t> next_watchdog_generation{1};
    WakeUp writer_wakeup;
    support::CancellationToken shutdown_token;
    const std::chrono::milliseconds congestion_timeout = kCongestionTimeout;
    const std::shared_ptr<const support::Clock> clock;
    const TransportLogSink log;
    const std::shared_ptr<WatchdogMailbox> mailbox;

    std::uint64_t transient_frame_room() const {
        return max_frames > reserved_for_reliable ? max_frames - reserved_for_reliable : 0;
    }

    // Under the mutex.
    bool fits(std::uint64_t length, bool transient) const {
        if (queue.size() >= max_frames) return false;
        if (queued_bytes + length > max_queued_bytes) return false;
        if (!transient) return true;
        return transient_frames < transient_frame_room() &&
               transient_bytes + length <= max_transient_bytes;
    }

    // Under the mutex: every limit has room, strictly.
    bool has_room() const {
        return queue.size() < max_frames && queued_bytes < max_queued_bytes &&
               transient_frames < transient_frame_room() && transient_bytes < max_transient_bytes;
    }

    // Under the mutex.
    bool evict_oldest_transient() {
        for (std::size_t i = 0; i < queue.size(); ++i) {
            if (!queue.at(i).transient) continue;
            const OutboundFrame frame = queue.erase(i);
            const std::uint64_t length = frame.bytes.size();
            constexpr const char* kInconsistent =
                "outbound transient accounting became inconsistent";
            queued_bytes = checked_sub(queued_bytes, length, kInconsistent);
            transient_frames = checked_sub(transient_frames, 1, kInconsistent);
            transient_bytes = checked_sub(transient_bytes, length, kInconsistent);
            return true;
        }
        return false;
    }

    // Under the mutex: removes the front frame and releases its accounting. The episode, if the
    // take ended it, is left in `ended` to be cancelled after unlocking.
    OutboundFrame take_front(std::optional<Episode>& ended) {
        OutboundFrame frame = queue.erase(0);
        const std::uint64_t length = frame.bytes.size();
        queued_bytes = checked_sub(queued_bytes, length, "outbound byte accounting underflowed");
        if (frame.transient) {
            transient_frames =
                checked_sub(transient_frames, 1, "outbound frame accounting underflowed");
            transient_bytes =
                checked_sub(transient_bytes, length, "outbound byte accounting underflowed");
        }
        if (congestion_watchdog && has_room()) {
            ended = std::move(congestion_watchdog);
            congestion_watchdog.reset();
        }
        return frame;
    }

    void fail(std::string reason) {
        std::optional<Episode> ended;
        {
            std::lock_guard lock(mutex);
            if (failure_reason) return;
            failure_reason = std::move(reason);
            ended = std::move(congestion_watchdog);
            congestion_watchdog.reset();
        }
        if (ended) ended->token.cancel();
        shutdown_token.cancel();
        writer_wakeup.give();
    }

    support::Expected<void, std::string> admit(OutboundFrame frame) {
        const std::uint64_t length = frame.bytes.size();
        const bool transient = frame.transient;
        std::uint64_t evicted = 0;
        bool admitted = true;
        std::optional<Episode> started;
        std::uint64_t pending_frames = 0;
        std::uint64_t pending_bytes = 0;
        {
            std::unique_lock lock(mutex);
            if (failure_reason) return support::unexpected(*failure_reason);
            if (writer_closed) return support::unexpected(std::string(kWriterClosed));
            if (length - 1 > max_frame_bytes) {
                return support::unexpected(std::string(kFrameTooLarge));
            }
            if (direct_sink != nullptr && !writer_busy && !producer_writing && queue.empty() &&
                remainder.empty()) {
                producer_writing = true;
                OutputSink& sink = *direct_sink;
                lock.unlock();
                write_directly(sink, std::move(frame));
                return {};
            }
            while (!fits(length, transient)) {
                if (!congestion_watchdog && !started) {
                    started = Episode{support::CancellationToken(),
                                      next_watchdog_generation.fetch_add(1)};
                    congestion_watchdog = started;
                }
                if (evict_oldest_transient()) {
                    ++evicted;
                    continue;
                }
                if (!transient) {
                    lock.unlock();
                    fail(std::string(kQueueFull));
                    return support::unexpected(std::string(kQueueFull));
                }
                admitted = false;
                break;
            }
            if (admitted) {
                queue.push_back(std::move(frame));
                queued_bytes =
                    checked_add(queued_bytes, length, "outbound byte accounting overflowed");
                if (transient) {
                    transient_frames =
                        checked_add(transient_frames, 1, "outbound frame accounting overflowed");
                    transient_bytes =
                        checked_add(transient_bytes, length, "outbound byte accounting overflowed");
                }
            }
            pending_frames = queue.size();
            pending_bytes = queued_bytes;
        }
        if (admitted) writer_wakeup.give();
        if ((evicted > 0 || !admitted) && log) {
            emit(log, "outbound queue applied backpressure",
                 {{"category", "transport"},
                  {"transient", transient},
                  {"payload_bytes", length - 1},
                  {"evicted_frames", evicted},
                  {"admitted", admitted},
                  {"pending_frames", pending_frames},
                  {"pending_bytes", pending_bytes}});
        }
        if (started) start_watchdog(std::move(*started));
        return {};
    }

    // On the producer's thread, with `producer_writing` set: the writer thread waits meanwhile.
    void write_directly(OutputSink& sink, OutboundFrame frame) {
        if (log) {
            emit(log, "writing outbound JSONL batch",
                 {{"category", "transport"},
                  {"frame_count", 1},
                  {"encoded_bytes", frame.bytes.size()},
                  {"contains_reliable", !frame.transient}});
        }
        const std::size_t written = sink.write_without_waiting(frame.bytes);
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            producer_writing = false;
            if (written < frame.bytes.size()) {
                frame.bytes.erase(0, written);
                remainder = std::move(frame.bytes);
            }
            wake = !remainder.empty() || !queue.empty();
        }
        producer_done.notify_all();
        if (wake) writer_wakeup.give();
    }

    void start_watchdog(Episode episode) {
        std::lock_guard lock(mailbox->mutex);
        mailbox->pending.push_back(std::move(episode));
        if (!mailbox->started) {
            mailbox->started = true;
            // One thread serves every episode of this transport; it holds the state only weakly.
            mailbox->task = support::spawn(
                "kesto-congest",
                [weak = weak_from_this(), box = mailbox, clock = clock,
                 timeout = congestion_timeout](const support::CancellationToken& token) {
                    run_watchdogs(weak, *box, *clock, timeout, token);
                });
        }
        mailbox->cv.notify_one();
    }

    static void run_watchdogs(const std::weak_ptr<TransportState>& weak, WatchdogMailbox& box,
                              const support::Clock& clock, std::chrono::milliseconds timeout,
                              const support::CancellationToken& token) {
        for (;;) {
            std::optional<Episode> episode;
            {
                std::unique_lock lock(box.mutex);
                const auto status = support::wait_until(
                    box.cv, lock, [&] { return !box.pending.empty(); }, support::Deadline::never(),
                    token);
                if (status != support::WaitStatus::Ready) return;
                episode = std::move(box.pending.front());
                box.pending.pop_front();
            }
            watch_congestion(weak, episode->token, episode->generation, clock, timeout);
        }
    }

    static void watch_congestion(const std::weak_ptr<TransportState>& weak,
                                 const support::CancellationToken& token, std::uint64_t generation,
                                 const support::Clock& clock, std::chrono::milliseconds timeout) {
        if (weak.expired()) return;
        if (!clock.sleep_for(timeout, token)) return;
        const std::shared_ptr<TransportState> state = weak.lock();
        if (!state) return;
        bool current = false;
        {
            std::lock_guard lock(state->mutex);
            current =
                state->congestion_watchdog && state->congestion_watchdog->generation == generation;
        }
        if (current) state->fail(congestion_message(timeout));
    }
};

}  // namespace detail

bool is_transient_agent_event_type(std::string_view type) {
    return type == "liveStep" || type == "answerDelta" || type == "answerCandidateDelta";
}

// ---------------------------------------------------------------------------------------------
// Producer handle

std::pair<OutboundTransport, OutboundWriter> OutboundTransport::create(TransportOptions options) {
    auto state =
        std::make_shared<detail::TransportState>(std::move(options.clock), std::move(options.log));
    return {OutboundTransport(state), OutboundWriter(state)};
}

OutboundTransport::OutboundTransport(std::shared_ptr<detail::TransportState> state) noexcept
    : state_(std::move(state)) {}

OutboundTransport::OutboundTransport(const OutboundTransport& other) noexcept
    : state_(other.state_) {
    if (state_) state_->producer_count.fetch_add(1);
}

OutboundTransport::OutboundTransport(OutboundTransport&& other) noexcept
    : state_(std::move(other.state_)) {}

OutboundTransport& OutboundTransport::operator=(const OutboundTransport& other) noexcept {
    if (this != &other) {
        if (other.state_) other.state_->producer_count.fetch_add(1);
        release();
        state_ = other.state_;
    }
    return *this;
}

OutboundTransport& OutboundTransport::operator=(OutboundTransport&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

OutboundTransport::~OutboundTransport() {
    release();
}

void OutboundTransport::release() noexcept {
    if (!state_) return;
    // The last producer wakes the writer so that it drains and ends.
    if (state_->producer_count.fetch_sub(1) == 1) state_->writer_wakeup.give();
    state_.reset();
}

support::Expected<void, std::string> OutboundTransport::send(protocol::RpcMessage message,
                                                             bool transient) const {
    auto encoded = protocol::RpcMessage::encode(message);
    if (!encoded) return support::unexpected(encoded.error().display());
    if (!state_) return support::unexpected(std::string(kWriterClosed));
    OutboundFrame frame{std::move(encoded).value(), transient};
    frame.bytes.push_back('\n');
    return state_->admit(std::move(frame));
}

support::Expected<void, std::string> OutboundTransport::send_agent_event(
    protocol::rpc::AgentEventParams event) const {
    const bool transient = is_transient_agent_event_type(event.type);
    return send(protocol::rpc::agent_event_notification("agent/event", event), transient);
}

support::Expected<void, std::string> OutboundTransport::set_frame_limit(std::uint64_t n) const {
    if (n < 1 || n > kMaxOutboundFrameLimit) {
        return support::unexpected(std::string(kInvalidFrameLimit));
    }
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    state_->max_frame_bytes = n;
    state_->max_queued_bytes = 2 * n + 2;
    state_->max_transient_bytes = n + 1;
    return {};
}

void OutboundTransport::fail(std::string reason) const {
    if (state_) state_->fail(std::move(reason));
}

support::WaitStatus OutboundTransport::wait_for_failure(
    support::Deadline deadline, const support::CancellationToken& token) const {
    if (!state_) return support::WaitStatus::Cancelled;
    const support::CancellationToken failed = state_->shutdown_token;
    std::mutex mutex;
    std::condition_variable cv;
    auto registration = failed.on_cancel([&] {
        std::lock_guard lock(mutex);
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    const auto status = support::wait_until(
        cv, lock, [&] { return failed.is_cancelled(); }, deadline, token);
    lock.unlock();
    registration.reset();
    return status;
}

support::CancellationRegistration OutboundTransport::on_failure(std::function<void()> fn) const {
    if (!state_) return {};
    return state_->shutdown_token.on_cancel(std::move(fn));
}

TransportStats OutboundTransport::stats() const {
    TransportStats stats;
    if (!state_) return stats;
    stats.producer_count = state_->producer_count.load();
    std::lock_guard lock(state_->mutex);
    stats.pending_frames = state_->queue.size();
    stats.queued_bytes = state_->queued_bytes;
    stats.transient_frames = state_->transient_frames;
    stats.transient_bytes = state_->transient_bytes;
    stats.max_frame_bytes = state_->max_frame_bytes;
    stats.max_queued_bytes = state_->max_queued_bytes;
    stats.max_transient_bytes = state_->max_transient_bytes;
    if (state_->congestion_watchdog) {
        stats.congestion_generation = state_->congestion_watchdog->generation;
    }
    stats.writer_closed = state_->writer_closed;
    stats.failure_reason = state_->failure_reason;
    return stats;
}

// ---------------------------------------------------------------------------------------------
// Writer handle

OutboundWriter& OutboundWriter::operator=(OutboundWriter&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

OutboundWriter::~OutboundWriter() {
    release();
}

support::Expected<std::optional<OutboundFrame>, std::string> OutboundWriter::next_frame() {
    if (!state_) return support::unexpected(std::string(kWriterCancelled));
    std::optional<Episode> ended;
    std::optional<OutboundFrame> frame;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->failure_reason) return support::unexpected(*state_->failure_reason);
        if (!state_->queue.empty()) frame = state_->take_front(ended);
    }
    if (ended) ended->token.cancel();
    return frame;
}

std::string OutboundWriter::failure_text() const {
    if (!state_) return std::string(kWriterCancelled);
    std::lock_guard lock(state_->mutex);
    return state_->failure_reason ? *state_->failure_reason : std::string(kWriterCancelled);
}

void OutboundWriter::release() noexcept {
    if (!state_) return;
    const std::uint64_t producers = state_->producer_count.load();
    std::optional<Episode> ended;
    {
        std::lock_guard lock(state_->mutex);
        state_->writer_closed = true;
        state_->queue.clear();
        state_->queued_bytes = 0;
        state_->transient_frames = 0;
        state_->transient_bytes = 0;
        ended = std::move(state_->congestion_watchdog);
        state_->congestion_watchdog.reset();
    }
    if (ended) ended->token.cancel();
    if (producers != 0) state_->fail(std::string(kClosedWithProducers));
    state_.reset();
}

// ---------------------------------------------------------------------------------------------
// Descriptor sink

namespace {

// A description of its own for a pipe, FIFO or terminal, non-blocking, or an empty descriptor when
// the object cannot be reopened (no /proc, a FIFO whose readers have all gone, a terminal in
// exclusive mode). O_NOCTTY: a terminal opened here must not become the controlling one.
support::UniqueFd reopen_privately(int fd, const struct stat& shared) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    support::UniqueFd reopened(
        support::open_retrying(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!reopened) return {};
    // The path is a magic link: make sure it led to the very same object.
    struct stat mine {};
    if (::fstat(reopened.get(), &mine) != 0 || mine.st_dev != shared.st_dev ||
        mine.st_ino != shared.st_ino) {
        return {};
    }
    return reopened;
}

}  // namespace

DescriptorSink::DescriptorSink(int fd) : fd_(fd) {
    support::ignore_sigpipe();
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        setup_error_ = support::errno_text(errno);
        return;
    }
    if (S_ISFIFO(info.st_mode) || (S_ISCHR(info.st_mode) && ::isatty(fd) == 1)) {
        private_fd_ = reopen_privately(fd, info);
        if (private_fd_) {
            fd_ = private_fd_.get();
            mode_ = Mode::PrivateNonBlocking;
        }
    } else if (S_ISSOCK(info.st_mode)) {
        mode_ = Mode::Socket;
    }
    auto wake = support::EventFd::create();
    if (!wake) {
        setup_error_ = support::errno_text(wake.error());
        return;
    }
    wake_.emplace(std::move(wake).value());
}

ssize_t DescriptorSink::write_some(std::string_view bytes) const {
    switch (mode_) {
        case Mode::PrivateNonBlocking:
            return ::write(fd_, bytes.data(), bytes.size());
        case Mode::Socket:
            return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        case Mode::Polled:
            // After poll() reports room, a write of at most PIPE_BUF bytes finishes without waiting
            // on a pipe, and on a terminal waits only for what the room was short of.
            return ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    }
    return -1;
}

std::size_t DescriptorSink::write_without_waiting(std::string_view bytes) {
    if (!setup_error_.empty() || mode_ == Mode::Polled) return 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write_some(bytes.substr(done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return done;
}

support::Expected<void, WriteError> DescriptorSink::write_all(
    std::string_view bytes, const support::CancellationToken& stop) {
    if (!setup_error_.empty()) return support::unexpected(WriteError{false, setup_error_});
    std::size_t done = 0;
    support::CancellationRegistration wake;
    bool armed = false;
    // A blocking description is written only once poll() has reported room; the others are
    // written at once and polled when full.
    const bool blocking = mode_ == Mode::Polled;
    bool may_write = !blocking;
    while (done < bytes.size()) {
        if (stop.is_cancelled()) return support::unexpected(WriteError{true, {}});
        if (may_write) {
            const ssize_t n = write_some(bytes.substr(done));
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                may_write = !blocking;
                continue;
            }
            if (n == 0) {
                return support::unexpected(WriteError{false, "write accepted zero bytes"});
            }
            const int error = errno;
            if (error == EINTR) continue;
            if (error != EAGAIN && error != EWOULDBLOCK) {
                return support::unexpected(WriteError{false, support::errno_text(error)});
            }
        }
        if (!armed) {
            // Only a write that has to wait pays for the registration. Leftovers of an earlier
            // call are read away first; the token is checked again before polling.
            wake_->clear();
            wake = wake_->wake_on(stop);
            armed = true;
            continue;
        }
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_->fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) {
                return support::unexpected(WriteError{false, support::errno_text(errno)});
            }
            continue;
        }
        // Room, or an error condition that the write itself then reports.
        may_write = !blocking || fds[0].revents != 0;
    }
    // Nothing is buffered above the descriptor, so there is nothing to flush.
    return {};
}

// ---------------------------------------------------------------------------------------------
// Writer

support::Expected<void, std::string> run_stdout_writer(OutboundWriter writer, OutputSink& sink,
                                                       const support::CancellationToken& abort) {
    // The writer's end happens here, whichever way the body leaves.
    struct Release {
        OutboundWriter& writer;
        ~Release() {
            // No producer may still be writing to the sink once this returns.
            if (writer.state_) {
                detail::TransportState& state = *writer.state_;
                std::unique_lock lock(state.mutex);
                state.direct_sink = nullptr;
                state.producer_done.wait(lock, [&] { return !state.producer_writing; });
            }
            writer.release();
        }
    } release{writer};
    if (!writer) return support::unexpected(std::string(kWriterCancelled));
    detail::TransportState& state = *writer.state_;
    {
        std::lock_guard lock(state.mutex);
        state.direct_sink = &sink;
    }

    // One token that a failure of the transport and an abort of the task both cancel.
    const support::CancellationToken stop = abort.child();
    auto link = state.shutdown_token.on_cancel([stop] { stop.cancel(); });

    std::optional<OutboundFrame> carried;
    std::string batch;
    batch.reserve(kBatchMaxBytes);
    for (;;) {
        OutboundFrame first;
        if (carried) {
            first = std::move(*carried);
            carried.reset();
        } else {
            for (;;) {
                std::optional<Episode> ended;
                bool drained = false;
                bool taken = false;
                {
                    std::lock_guard lock(state.mutex);
                    if (state.failure_reason) return support::unexpected(*state.failure_reason);
                    if (state.producer_writing) {
                        // Its frame goes first; it wakes this thread when it is done.
                        state.writer_busy = false;
                    } else if (!state.remainder.empty()) {
                        first = OutboundFrame{std::exchange(state.remainder, {}), false};
                        taken = true;
                    } else if (!state.queue.empty()) {
                        first = state.take_front(ended);
                        taken = true;
                    } else {
                        state.writer_busy = false;
                        drained = state.producer_count.load() == 0;
                    }
                    if (taken) state.writer_busy = true;
                }
                if (ended) ended->token.cancel();
                if (taken) break;
                if (drained) return {};
                if (!state.writer_wakeup.wait(stop)) {
                    return support::unexpected(writer.failure_text());
                }
            }
        }

        // A batch grows only behind a transient frame and ends at the first reliable one, so a
        // reliable frame is never held back.
        std::size_t frame_count = 1;
        bool contains_reliable = !first.transient;
        bool last_transient = first.transient;
        const std::string* out = &first.bytes;
        while (frame_count < kBatchMaxFrames && last_transient) {
            auto next = writer.next_frame();
            if (!next) return support::unexpected(std::move(next).error());
            if (!*next) break;
            OutboundFrame& frame = **next;
            if (out->size() + frame.bytes.size() > kBatchMaxBytes) {
                carried = std::move(frame);
                break;
            }
            if (frame_count == 1) {
                batch.assign(first.bytes);
                out = &batch;
            }
            batch += frame.bytes;
            ++frame_count;
            contains_reliable = contains_reliable || !frame.transient;
            last_transient = frame.transient;
        }

        if (state.log) {
            emit(state.log, "writing outbound JSONL batch",
                 {{"category", "transport"},
                  {"frame_count", frame_count},
                  {"encoded_bytes", out->size()},
                  {"contains_reliable", contains_reliable}});
        }

        if (state.shutdown_token.is_cancelled()) {
            return support::unexpected(writer.failure_text());
        }
        auto written = sink.write_all(*out, stop);
        if (!written) {
            if (written.error().cancelled) return support::unexpected(writer.failure_text());
            return support::unexpected(std::move(written).error().message);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Writer task

StdoutWriterTask StdoutWriterTask::start(OutboundWriter writer, std::unique_ptr<OutputSink> sink) {
    StdoutWriterTask task;
    task.clock_ = writer.state_ ? writer.state_->clock : support::steady_clock();
    // Held through shared pointers because the task's function must be copyable.
    struct Parts {
        OutboundWriter writer;
        std::unique_ptr<OutputSink> sink;
    };
    auto parts = std::make_shared<Parts>(Parts{std::move(writer), std::move(sink)});
    task.task_ = support::spawn_with_result(
        "kesto-stdout", [parts, done = task.done_](const support::CancellationToken& token) {
            // The sink goes first (it closes its private description), then the drain learns
            // that the writer has ended.
            struct Finish {
                Parts& parts;
                const support::CancellationToken& done;
                ~Finish() {
                    parts.sink.reset();
                    done.cancel();
                }
            } finish{*parts, done};
            return run_stdout_writer(std::move(parts->writer), *parts->sink, token);
        });
    return task;
}

support::Expected<void, std::string> StdoutWriterTask::drain(std::chrono::milliseconds timeout) {
    if (clock_->sleep_for(timeout, done_)) {
        task_.abort();
        return support::unexpected("stdout writer did not drain within " +
                                   std::to_string(timeout.count()) + " ms");
    }
    auto ended = task_.wait();
    if (!ended) return support::unexpected(std::move(ended).error().message);
    return std::move(ended).value();
}

void StdoutWriterTask::abort() {
    task_.abort();
}

}  // namespace kesto::agent
