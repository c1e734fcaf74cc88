#pragma once

// The frame loop's input, shared with the request threads that have no work. While one of them
// waits for work it watches standard input in the loop's place, and when the next frame is a
// request of a concurrent method it takes it and runs it itself. The request then costs no
// hand-over from the loop to another thread, which on a machine whose idle processors sleep is
// most of a short request's time. Every other frame, and whatever else was read with it, is left
// to the frame loop, in order; a request is registered before the loop reads on, so a
// cancellation that follows it finds it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kesto-agent/frame_reader.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/deadline.h"
#include "kesto-support/posix.h"

namespace kesto::agent {

// "RPC request received", for the loop and the threads that read a request in its place.
void log_request_received(const protocol::RpcRequest& request);

class InboundInput {
  public:
    // Null when the input cannot be watched from another thread (a regular file, /dev/null): the
    // loop then reads it alone.
    static std::unique_ptr<InboundInput> create(FrameReader& reader, int input, int interrupt);
    ~InboundInput();
    InboundInput(const InboundInput&) = delete;
    InboundInput& operator=(const InboundInput&) = delete;

    // --- the frame loop ---
    // FrameReader::read_frame, waiting without the input while a request thread watches it.
    support::Expected<FrameReader::Outcome, InboundFrameError> read_frame(std::size_t limit);
    // The loop reads no more: a watch ends, and none starts. Returns once no thread watches.
    void stop();

    // --- a request thread without work ---
    class Watch {
      public:
        Watch(Watch&&) noexcept = default;
        Watch& operator=(Watch&&) noexcept = delete;
        // Gives the input back to the loop, and wakes it when something read waits for it.
        ~Watch();

        // The next complete frame, not yet consumed. Nothing once `deadline` passes, the watch is
        // woken, or what was read is for the loop (a frame over the limit, an unfinished frame,
        // the end of the input or a failure).
        std::optional<std::string_view> next(support::Deadline deadline, std::size_t limit);
        // Consumes the frame next() gave.
        void take(std::string_view frame) noexcept;
        // next() gave nothing because the deadline passed.
        bool timed_out() const noexcept { return timed_out_; }

      private:
        friend class InboundInput;
        Watch(InboundInput& input, std::unique_lock<std::mutex> hold)
            : input_(&input), hold_(std::move(hold)) {}

        InboundInput* input_;
        std::unique_lock<std::mutex> hold_;
        bool timed_out_ = false;
    };

    // The input to watch, unless the loop or another thread holds it or the loop has stopped.
    std::optional<Watch> try_watch();
    // Ends the current watch, if there is one (the runner is draining).
    void wake_watcher() const noexcept { wake_.signal(); }

  private:
    InboundInput(FrameReader& reader, int input, support::UniqueFd poll, support::EventFd wake,
                 support::EventFd handback);

    bool input_ready_now() const;

    FrameReader& reader_;  // guarded by mutex_
    const int input_;
    const support::UniqueFd poll_;     // the loop's wait: the input unless watched, the interrupt
                                       // and the hand-back
    const support::EventFd wake_;      // ends a watch
    const support::EventFd handback_;  // a watch left something read for the loop
    std::atomic<bool> stopped_ = false;
    std::atomic<bool> unwatched_ = false;  // the input could not be put back in the loop's wait
    std::mutex mutex_;  // held by whoever reads: the loop, or the watching thread
};

}  // namespace kesto::agent
