#pragma once

// Writes JSON Lines frames to the agent core's standard input: a bounded queue in front of a
// non-blocking pipe, written in admission order on a thread of its own. Control frames have a
// share of their own, so the link stays steerable when ordinary traffic has filled its share.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kesto-support/expected.h"

namespace kesto {

enum class AgentStdinFrameClass { normal, control };

struct AgentStdinWriterError {
    enum class Kind { ioFailure, closed, staleGeneration, backpressured, pipeClosed };
    Kind kind = Kind::closed;
    int errorNumber = 0;

    // The case name, and for ioFailure the error number in parentheses.
    std::string name() const;

    friend bool operator==(const AgentStdinWriterError&, const AgentStdinWriterError&) = default;
};

class AgentStdinWriter {
  public:
    using Result = support::Expected<void, AgentStdinWriterError>;
    using Completion = std::function<void(Result)>;

    static constexpr std::int64_t kMaximumFrames = 256;
    static constexpr std::int64_t kMaximumNormalFrames = 224;

    // Takes ownership of `descriptor`; makes it non-blocking. On failure the descriptor is closed.
    static support::Expected<std::unique_ptr<AgentStdinWriter>, AgentStdinWriterError> create(
        int descriptor, std::uint64_t generation, std::int64_t maximumMessageBytes);

    // Closes at once and waits for the writing thread (at most one 50 ms poll).
    ~AgentStdinWriter();
    AgentStdinWriter(const AgentStdinWriter&) = delete;
    AgentStdinWriter& operator=(const AgentStdinWriter&) = delete;

    // Admits the frame (its completion is then called exactly once, on the writing thread) or
    // refuses it, and then nothing is written and no completion is called.
    Result enqueue(std::string frame, std::uint64_t generation, AgentStdinFrameClass frameClass,
                   Completion completion);
    // Stops admitting; the admitted frames are written, then the pipe is closed.
    void finish(std::uint64_t generation);
    // Stops at once: frames not yet written complete with `closed`.
    void close(std::uint64_t generation);
    void updateMaximumMessageBytes(std::int64_t limit, std::uint64_t generation);

    std::uint64_t generation() const { return generation_; }
    std::string label() const { return "com.kesto.agent-stdin." + std::to_string(generation_); }

  private:
    struct Item {
        enum class Kind { frame, finish, closeHandle } kind = Kind::frame;
        std::string bytes;
        AgentStdinFrameClass frameClass = AgentStdinFrameClass::normal;
        Completion completion;
    };

    AgentStdinWriter(int descriptor, std::uint64_t generation, std::int64_t maximumMessageBytes);
    void run();
    void writeFrames(Item* frames, std::size_t count);
    // Releases the frame's share of the budgets, then calls its completion.
    void complete(Item& item, Result result);
    void endWithError(AgentStdinWriterError error);
    void closeHandle();
    std::optional<AgentStdinWriterError> terminal();
    void schedule(Item item);

    const std::uint64_t generation_;
    int descriptor_;

    std::mutex lock_;
    bool acceptingWrites_ = true;
    std::optional<AgentStdinWriterError> terminalError_;
    // Mirrors whether terminalError_ is set, so that the writing thread checks it without the lock.
    std::atomic<bool> terminalSet_{false};
    std::int64_t maximumMessageBytes_;
    std::int64_t maximumQueuedBytes_;
    std::int64_t maximumNormalQueuedBytes_;
    std::int64_t pendingFrames_ = 0;
    std::int64_t pendingBytes_ = 0;
    std::int64_t pendingNormalFrames_ = 0;
    std::int64_t pendingNormalBytes_ = 0;

    // The writing thread's work, in order.
    std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::deque<Item> queue_;
    bool stopThread_ = false;
    std::thread thread_;
};

}  // namespace kesto
