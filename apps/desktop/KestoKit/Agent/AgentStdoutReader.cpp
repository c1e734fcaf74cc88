#include "Agent/AgentStdoutReader.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <semaphore>

namespace kesto {

namespace {
constexpr std::size_t kChunkBytes = 65536;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
}  // namespace

support::Expected<std::vector<std::string>, JSONLFrameError> JSONLFrameBuffer::drain(
    std::size_t maximumBytes, std::size_t maximumFrames) {
    std::vector<std::string> frames;
    if (maximumFrames >= 1) {
        while (readOffset_ < bytes_.size()) {
            const auto lineFeed = bytes_.find('\n', readOffset_);
            if (lineFeed == std::string::npos) break;
            const std::size_t length = lineFeed - readOffset_;
            const std::size_t start = readOffset_;
            readOffset_ = lineFeed + 1;
            if (length == 0) continue;
            if (length > maximumBytes) return support::unexpected(JSONLFrameError::oversized);
            frames.emplace_back(bytes_, start, length);
            if (frames.size() >= maximumFrames) break;
        }
    }
    // What follows: the next line, or the unterminated rest.
    const auto lineFeed = bytes_.find('\n', readOffset_);
    const std::size_t following =
        (lineFeed == std::string::npos ? bytes_.size() : lineFeed) - readOffset_;
    if (following > maximumBytes) return support::unexpected(JSONLFrameError::oversized);
    compactIfNeeded();
    return frames;
}

void JSONLFrameBuffer::compactIfNeeded() {
    if (readOffset_ == 0) return;
    if (readOffset_ == bytes_.size()) {
        bytes_.clear();
        readOffset_ = 0;
    } else if (readOffset_ >= 65536 && readOffset_ >= bytes_.size() / 2) {
        bytes_.erase(0, readOffset_);
        readOffset_ = 0;
    }
}

struct AgentStdoutReader::Shared {
    int descriptor = -1;
    std::uint64_t generation = 0;
    FrameHandler frameHandler;
    ErrorHandler errorHandler;
    EndHandler endHandler;
    std::mutex lock;
    std::int64_t maximumMessageBytes = 0;
    bool closed = false;

    bool isClosed() {
        std::lock_guard guard(lock);
        return closed;
    }
    std::size_t limit() {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(maximumMessageBytes);
    }
    void closeHandle() {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
    }
    // Whether the acknowledgement came before the reader was closed.
    template <class Call>
    bool handOver(Call&& call) {
        auto semaphore = std::make_shared<std::binary_semaphore>(0);
        call([semaphore] { semaphore->release(); });
        for (;;) {
            if (semaphore->try_acquire_for(kPollInterval)) return true;
            if (isClosed()) return false;
        }
    }
};

AgentStdoutReader::AgentStdoutReader(std::shared_ptr<Shared> shared, std::uint64_t generation)
    : shared_(std::move(shared)), generation_(generation) {}

support::Expected<std::unique_ptr<AgentStdoutReader>, AgentStdoutReaderError>
AgentStdoutReader::create(int descriptor, std::uint64_t generation,
                          std::int64_t maximumMessageBytes, FrameHandler frameHandler,
                          ErrorHandler errorHandler, EndHandler endHandler) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int error = errno;
        ::close(descriptor);
        return support::unexpected(
            AgentStdoutReaderError{AgentStdoutReaderError::Kind::ioFailure, error});
    }
    auto shared = std::make_shared<Shared>();
    shared->descriptor = descriptor;
    shared->generation = generation;
    shared->frameHandler = std::move(frameHandler);
    shared->errorHandler = std::move(errorHandler);
    shared->endHandler = std::move(endHandler);
    shared->maximumMessageBytes = maximumMessageBytes;
    return std::unique_ptr<AgentStdoutReader>(new AgentStdoutReader(std::move(shared), generation));
}

AgentStdoutReader::~AgentStdoutReader() {
    close(generation_);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    // Never started: the descriptor is still ours.
    if (!thread_.joinable() && shared_.use_count() == 1) shared_->closeHandle();
}

void AgentStdoutReader::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([shared = shared_] {
        const std::string name = "agent-stdout." + std::to_string(shared->generation);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        readLoop(shared);
    });
}

void AgentStdoutReader::close(std::uint64_t generation) {
    if (generation != generation_) return;
    std::lock_guard guard(shared_->lock);
    shared_->closed = true;
}

void AgentStdoutReader::updateMaximumMessageBytes(std::int64_t limit, std::uint64_t generation) {
    if (generation != generation_ || limit < 1) return;
    std::lock_guard guard(shared_->lock);
    shared_->maximumMessageBytes = limit;
}

void AgentStdoutReader::readLoop(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    const auto generation = s.generation;
    JSONLFrameBuffer buffer;
    std::vector<char> chunk(kChunkBytes);
    if (s.isClosed()) {
        s.closeHandle();
        return;
    }
    auto endAfterError = [&](AgentStdoutReaderError error) {
        s.handOver([&](Acknowledge ack) { s.errorHandler(error, generation, std::move(ack)); });
        s.closeHandle();
        const bool partial = buffer.hasUnconsumedBytes();
        s.handOver([&](Acknowledge ack) { s.endHandler(partial, generation, std::move(ack)); });
    };
    // Drains and hands over; false when the loop has ended.
    enum class Drained { none, frames, ended };
    auto drainAndDeliver = [&]() -> Drained {
        auto frames = buffer.drain(s.limit(), kMaximumFramesPerBatch);
        if (!frames) {
            endAfterError({AgentStdoutReaderError::Kind::oversizedFrame, 0});
            return Drained::ended;
        }
        if (frames->empty()) return Drained::none;
        const bool acknowledged = s.handOver([&](Acknowledge ack) {
            s.frameHandler(std::move(*frames), generation, std::move(ack));
        });
        if (!acknowledged || s.isClosed()) {
            s.closeHandle();
            return Drained::ended;
        }
        return Drained::frames;
    };

    for (;;) {
        const auto drained = drainAndDeliver();
        if (drained == Drained::ended) return;
        if (drained == Drained::frames) continue;

        const ssize_t count = ::read(s.descriptor, chunk.data(), chunk.size());
        if (count > 0) {
            buffer.append(chunk.data(), static_cast<std::size_t>(count));
            const auto after = drainAndDeliver();
            if (after == Drained::ended) return;
            if (after == Drained::none && s.isClosed()) {
                s.closeHandle();
                return;
            }
            continue;
        }
        if (count == 0) {
            s.closeHandle();
            const bool partial = buffer.hasUnconsumedBytes();
            s.handOver([&](Acknowledge ack) { s.endHandler(partial, generation, std::move(ack)); });
            return;
        }
        int error = errno;
        if (error == EINTR) {
            if (s.isClosed()) {
                s.closeHandle();
                return;
            }
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd readable{s.descriptor, POLLIN, 0};
            const int polled = ::poll(&readable, 1, static_cast<int>(kPollInterval.count()));
            if (polled >= 0 || errno == EINTR) {
                if (s.isClosed()) {
                    s.closeHandle();
                    return;
                }
                continue;
            }
            error = errno;
        }
        if (s.isClosed()) {
            s.closeHandle();
            return;
        }
        endAfterError({AgentStdoutReaderError::Kind::ioFailure, error});
        return;
    }
}

}  // namespace kesto
