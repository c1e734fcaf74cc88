#include "Agent/AgentStdinWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <limits>
#include <vector>

namespace kesto {

namespace {

constexpr int kPollMilliseconds = 50;

bool validLimit(std::int64_t limit) {
    return limit >= 1 && limit <= (std::numeric_limits<std::int64_t>::max() - 2) / 2;
}

}  // namespace

std::string AgentStdinWriterError::name() const {
    switch (kind) {
        case Kind::ioFailure:
            return "ioFailure(" + std::to_string(errorNumber) + ")";
        case Kind::closed:
            return "closed";
        case Kind::staleGeneration:
            return "staleGeneration";
        case Kind::backpressured:
            return "backpressured";
        case Kind::pipeClosed:
            return "pipeClosed";
    }
    return "closed";
}

AgentStdinWriter::AgentStdinWriter(int descriptor, std::uint64_t generation,
                                   std::int64_t maximumMessageBytes)
    : generation_(generation),
      descriptor_(descriptor),
      maximumMessageBytes_(maximumMessageBytes),
      maximumQueuedBytes_(2 * (maximumMessageBytes + 1)),
      maximumNormalQueuedBytes_(maximumMessageBytes + 1) {}

support::Expected<std::unique_ptr<AgentStdinWriter>, AgentStdinWriterError>
AgentStdinWriter::create(int descriptor, std::uint64_t generation,
                         std::int64_t maximumMessageBytes) {
    if (!validLimit(maximumMessageBytes)) {
        ::close(descriptor);
        return support::unexpected(
            AgentStdinWriterError{AgentStdinWriterError::Kind::backpressured, 0});
    }
    // SIGPIPE is ignored for the whole process (ignore_sigpipe() in main), which is Linux's way
    // of keeping a vanished reader from raising the signal; writes then fail with EPIPE.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int error = errno;
        ::close(descriptor);
        return support::unexpected(
            AgentStdinWriterError{AgentStdinWriterError::Kind::ioFailure, error});
    }
    std::unique_ptr<AgentStdinWriter> writer(
        new AgentStdinWriter(descriptor, generation, maximumMessageBytes));
    writer->thread_ = std::thread([raw = writer.get()] {
        const std::string name = "agent-stdin." + std::to_string(raw->generation_);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        raw->run();
    });
    return writer;
}

AgentStdinWriter::~AgentStdinWriter() {
    close(generation_);
    {
        std::lock_guard guard(queueLock_);
        stopThread_ = true;
    }
    queueChanged_.notify_all();
    if (thread_.joinable()) thread_.join();
    closeHandle();
}

AgentStdinWriter::Result AgentStdinWriter::enqueue(std::string frame, std::uint64_t generation,
                                                   AgentStdinFrameClass frameClass,
                                                   Completion completion) {
    using Kind = AgentStdinWriterError::Kind;
    if (generation != generation_)
        return support::unexpected(AgentStdinWriterError{Kind::staleGeneration, 0});
    const auto length = static_cast<std::int64_t>(frame.size());
    {
        std::lock_guard guard(lock_);
        if (terminalError_) return support::unexpected(*terminalError_);
        if (!acceptingWrites_) return support::unexpected(AgentStdinWriterError{Kind::closed, 0});
        const AgentStdinWriterError busy{Kind::backpressured, 0};
        if (length > maximumMessageBytes_ + 1) return support::unexpected(busy);
        if (pendingFrames_ >= kMaximumFrames) return support::unexpected(busy);
        if (pendingBytes_ + length > maximumQueuedBytes_) return support::unexpected(busy);
        if (frameClass == AgentStdinFrameClass::normal) {
            if (pendingNormalFrames_ >= kMaximumNormalFrames ||
                pendingNormalBytes_ + length > maximumNormalQueuedBytes_) {
                return support::unexpected(busy);
            }
            pendingNormalFrames_ += 1;
            pendingNormalBytes_ += length;
        }
        pendingFrames_ += 1;
        pendingBytes_ += length;
    }
    schedule(Item{Item::Kind::frame, std::move(frame), frameClass, std::move(completion)});
    return {};
}

void AgentStdinWriter::finish(std::uint64_t generation) {
    if (generation != generation_) return;
    {
        std::lock_guard guard(lock_);
        if (!acceptingWrites_ || terminalError_) return;
        acceptingWrites_ = false;
    }
    schedule(Item{Item::Kind::finish, {}, AgentStdinFrameClass::control, {}});
}

void AgentStdinWriter::close(std::uint64_t generation) {
    if (generation != generation_) return;
    {
        std::lock_guard guard(lock_);
        if (terminalError_) return;
        acceptingWrites_ = false;
        terminalError_ = AgentStdinWriterError{AgentStdinWriterError::Kind::closed, 0};
        terminalSet_.store(true, std::memory_order_release);
    }
    schedule(Item{Item::Kind::closeHandle, {}, AgentStdinFrameClass::control, {}});
}

void AgentStdinWriter::updateMaximumMessageBytes(std::int64_t limit, std::uint64_t generation) {
    if (generation != generation_ || !validLimit(limit)) return;
    std::lock_guard guard(lock_);
    maximumMessageBytes_ = limit;
    maximumQueuedBytes_ = 2 * limit + 2;
    maximumNormalQueuedBytes_ = limit + 1;
}

void AgentStdinWriter::schedule(Item item) {
    bool wasEmpty = false;
    {
        std::lock_guard guard(queueLock_);
        wasEmpty = queue_.empty();
        queue_.push_back(std::move(item));
    }
    // The writing thread waits only on an empty queue.
    if (wasEmpty) queueChanged_.notify_one();
}

std::optional<AgentStdinWriterError> AgentStdinWriter::terminal() {
    if (!terminalSet_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard guard(lock_);
    return terminalError_;
}

void AgentStdinWriter::closeHandle() {
    // Only the writing thread (or the destructor after it has ended) closes the descriptor.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

void AgentStdinWriter::endWithError(AgentStdinWriterError error) {
    {
        std::lock_guard guard(lock_);
        if (terminalError_) return;
        acceptingWrites_ = false;
        terminalError_ = error;
        terminalSet_.store(true, std::memory_order_release);
    }
    closeHandle();
}

void AgentStdinWriter::complete(Item& item, Result result) {
    const auto length = static_cast<std::int64_t>(item.bytes.size());
    {
        std::lock_guard guard(lock_);
        pendingFrames_ -= 1;
        pendingBytes_ -= length;
        if (item.frameClass == AgentStdinFrameClass::normal) {
            pendingNormalFrames_ -= 1;
            pendingNormalBytes_ -= length;
        }
    }
    if (item.completion) item.completion(std::move(result));
}

void AgentStdinWriter::writeFrames(Item* frames, std::size_t count) {
    // Consecutive frames go out together in one writev; each completes once all of its bytes are
    // in the pipe, in admission order, and no frame's bytes are split by another's.
    constexpr std::size_t kMaximumVectors = 64;
    std::size_t next = 0;
    std::size_t offset = 0;  // bytes of frames[next] already written
    while (next < count) {
        if (auto error = terminal()) {
            for (; next < count; ++next) complete(frames[next], support::unexpected(*error));
            return;
        }
        while (next < count && frames[next].bytes.size() == offset) {
            complete(frames[next++], {});
            offset = 0;
        }
        if (next == count) return;
        iovec vectors[kMaximumVectors];
        std::size_t used = 0;
        for (std::size_t i = next; i < count && used < kMaximumVectors; ++i) {
            const std::size_t skip = i == next ? offset : 0;
            if (frames[i].bytes.size() == skip) continue;
            vectors[used].iov_base = frames[i].bytes.data() + skip;
            vectors[used].iov_len = frames[i].bytes.size() - skip;
            ++used;
        }
        ssize_t written =
            descriptor_ < 0 ? -1 : ::writev(descriptor_, vectors, static_cast<int>(used));
        if (written > 0) {
            auto remaining = static_cast<std::size_t>(written);
            while (next < count && remaining >= frames[next].bytes.size() - offset) {
                remaining -= frames[next].bytes.size() - offset;
                complete(frames[next++], {});
                offset = 0;
            }
            offset += remaining;
            continue;
        }
        int error = written < 0 ? errno : 0;
        if (descriptor_ < 0) error = EBADF;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd writable{descriptor_, POLLOUT, 0};
            if (::poll(&writable, 1, kPollMilliseconds) >= 0 || errno == EINTR) continue;
            error = errno;
        }
        const AgentStdinWriterError failure =
            error == EPIPE || error == EBADF
                ? AgentStdinWriterError{AgentStdinWriterError::Kind::pipeClosed, 0}
                : AgentStdinWriterError{AgentStdinWriterError::Kind::ioFailure, error};
        endWithError(failure);
        complete(frames[next++], support::unexpected(failure));
        offset = 0;
    }
}

void AgentStdinWriter::run() {
    std::vector<Item> batch;
    for (;;) {
        {
            std::unique_lock guard(queueLock_);
            queueChanged_.wait(guard, [this] { return stopThread_ || !queue_.empty(); });
            if (queue_.empty()) return;
            batch.assign(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.end()));
            queue_.clear();
        }
        std::size_t i = 0;
        while (i < batch.size()) {
            if (batch[i].kind == Item::Kind::frame) {
                std::size_t end = i;
                while (end < batch.size() && batch[end].kind == Item::Kind::frame) ++end;
                writeFrames(batch.data() + i, end - i);
                i = end;
                continue;
            }
            if (batch[i].kind == Item::Kind::finish) {
                bool close = false;
                {
                    std::lock_guard guard(lock_);
                    if (!terminalError_) {
                        terminalError_ =
                            AgentStdinWriterError{AgentStdinWriterError::Kind::closed, 0};
                        terminalSet_.store(true, std::memory_order_release);
                        close = true;
                    }
                }
                if (close) closeHandle();
            } else {
                closeHandle();
            }
            ++i;
        }
        batch.clear();
    }
}

}  // namespace kesto
