#pragma once

// Reads the agent core's standard output on a thread of its own and cuts it into JSON Lines
// frames, handed over in batches of at most 256. The reader reads on only after the owner has
// acknowledged a batch, so a busy owner makes the core's writes block in its pipe instead of
// piling up here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kesto-support/expected.h"

namespace kesto {

enum class JSONLFrameError { oversized };

class JSONLFrameBuffer {
  public:
    // Appends bytes read from the pipe.
    void append(const char* data, std::size_t size) { bytes_.append(data, size); }
    // Up to `maximumFrames` complete lines without their line feeds; empty lines are skipped.
    // Fails when a line, complete or not, is longer than `maximumBytes`.
    support::Expected<std::vector<std::string>, JSONLFrameError> drain(std::size_t maximumBytes,
                                                                       std::size_t maximumFrames);
    bool hasUnconsumedBytes() const { return readOffset_ < bytes_.size(); }
    std::size_t size() const { return bytes_.size(); }
    std::size_t readOffset() const { return readOffset_; }

  private:
    void compactIfNeeded();

    std::string bytes_;
    std::size_t readOffset_ = 0;
};

struct AgentStdoutReaderError {
    enum class Kind { ioFailure, oversizedFrame };
    Kind kind = Kind::ioFailure;
    int errorNumber = 0;

    friend bool operator==(const AgentStdoutReaderError&, const AgentStdoutReaderError&) = default;
};

class AgentStdoutReader {
  public:
    // Calls the owner's acknowledgement once, from any thread, when it is done with a hand-over.
    using Acknowledge = std::function<void()>;
    using FrameHandler =
        std::function<void(std::vector<std::string> frames, std::uint64_t generation, Acknowledge)>;
    using ErrorHandler =
        std::function<void(AgentStdoutReaderError, std::uint64_t generation, Acknowledge)>;
    using EndHandler =
        std::function<void(bool hasPartialFrame, std::uint64_t generation, Acknowledge)>;

    static constexpr std::size_t kMaximumFramesPerBatch = 256;

    // Takes ownership of `descriptor` and makes it non-blocking; on failure the descriptor is
    // closed and the error number returned.
    static support::Expected<std::unique_ptr<AgentStdoutReader>, AgentStdoutReaderError> create(
        int descriptor, std::uint64_t generation, std::int64_t maximumMessageBytes,
        FrameHandler frameHandler, ErrorHandler errorHandler, EndHandler endHandler);

    // Closes and waits for the loop, which notices within about 50 milliseconds.
    ~AgentStdoutReader();
    AgentStdoutReader(const AgentStdoutReader&) = delete;
    AgentStdoutReader& operator=(const AgentStdoutReader&) = delete;

    void start();
    void close(std::uint64_t generation);
    void updateMaximumMessageBytes(std::int64_t limit, std::uint64_t generation);

    std::uint64_t generation() const { return generation_; }
    std::string label() const { return "com.kesto.agent-stdout." + std::to_string(generation_); }

  private:
    struct Shared;
    AgentStdoutReader(std::shared_ptr<Shared> shared, std::uint64_t generation);
    static void readLoop(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::uint64_t generation_;
    std::thread thread_;
};

}  // namespace kesto
