// The language-server client framework: the session's outgoing queue and server socket, pending
// requests with their one-shot id and response slots, and the protocol loop that reads the
// server's (guarded) standard output and writes to its standard input what a post could not. A
// request waiting for its answer reads the output in the loop's place while no one else does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "kesto-language-service/client_error.h"
#include "kesto-language-service/lsp_types.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/deadline.h"
#include "kesto-support/expected.h"
#include "kesto-support/posix.h"

namespace kesto::lsp {

namespace detail {

// Where the protocol loop puts the id of a request it writes. Either side may close it; whoever
// comes first decides whether the request is written.
class IdSlot {
  public:
    // The loop: false when the slot was closed (the request is then discarded).
    bool offer(std::int64_t id);
    // The cancelling side: the id when the request was written.
    std::optional<std::int64_t> close();

  private:
    std::mutex mutex_;
    bool closed_ = false;
    std::optional<std::int64_t> id_;
};

// Where the protocol loop puts the server's response, or closes without one.
class ResponseSlot {
  public:
    void fill(nlohmann::json response);
    void close();
    bool settled();
    // The response, or nothing when closed without one. Call once settled.
    std::optional<nlohmann::json> take();

    // Waits until settled, any of `tokens` is cancelled or the deadline passes.
    void wait(support::Deadline deadline,
              std::initializer_list<const support::CancellationToken*> tokens);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool settled_ = false;
    std::optional<nlohmann::json> response_;
};

// The server's standard output and what has been read of it (see client.cpp).
class ServerOutput;

}  // namespace detail

struct OutgoingRequest {
    std::string method;
    nlohmann::json params;
    std::shared_ptr<detail::ResponseSlot> response;
    std::shared_ptr<detail::IdSlot> id;
};

struct OutgoingNotification {
    std::string method;
    nlohmann::json params;
};

using Outgoing = std::variant<OutgoingRequest, OutgoingNotification>;

// The way from request operations to the server's standard input. Once the protocol loop has
// attached the pipe, a post writes its frame at once from the posting thread; what the pipe does
// not take at once waits, in order, for the loop to write it when the pipe has room. Before the
// loop attaches, posts wait in an unbounded queue. The eventfd wakes the loop. The queue also
// hands the server's output to requests that wait for their answers, while the loop runs.
class OutgoingQueue {
  public:
    static std::shared_ptr<OutgoingQueue> create();

    // False once the loop has ended; the event is then dropped.
    bool post(Outgoing event);
    bool closed();
    int wake_fd() const noexcept { return wake_.fd(); }

    // The server's output while the loop runs, for a waiting request to read; null otherwise.
    std::shared_ptr<detail::ServerOutput> output();

    // --- for the protocol loop ---
    // Makes `input` non-blocking and writes what was queued before.
    void attach(int input, std::shared_ptr<detail::ServerOutput> output);
    // Clears the wake-up and writes what waits, as far as the pipe takes it; the errno of a
    // failed write, or 0.
    int service();
    // Bytes wait for room in the pipe.
    bool has_unsent();
    // A frame of the loop's own (an answer to a server request).
    void write_frame(std::string frame);
    // The response slot of request `id`, taken out of the pending table.
    std::shared_ptr<detail::ResponseSlot> take_pending(std::int64_t id);
    // Refuses later posts; closes every response slot still waiting. Notifications already
    // posted go out as far as the pipe takes them at once.
    void finish();

  private:
    explicit OutgoingQueue(support::EventFd wake) : wake_(std::move(wake)) {}

    // Under the mutex.
    void emit(Outgoing& event);
    void send(std::string frame);
    void flush();

    std::mutex mutex_;
    std::deque<Outgoing> events_;
    bool closed_ = false;
    support::EventFd wake_;
    int input_ = -1;
    std::shared_ptr<detail::ServerOutput> output_;
    std::string unsent_;
    std::size_t unsent_at_ = 0;
    int write_error_ = 0;
    std::unordered_map<std::int64_t, std::shared_ptr<detail::ResponseSlot>> table_;
    std::int32_t next_id_ = 0;
};

// The state of one request shared by its typed handle; see PendingRequest.
class PendingCore {
  public:
    PendingCore(std::shared_ptr<OutgoingQueue> queue, std::string method);
    PendingCore(PendingCore&&) noexcept = default;
    PendingCore& operator=(PendingCore&& other) noexcept;
    PendingCore(const PendingCore&) = delete;
    PendingCore& operator=(const PendingCore&) = delete;
    ~PendingCore();

    // The response slot is settled (answered, or closed by the loop).
    bool ready() const;
    void wait(support::Deadline deadline,
              std::initializer_list<const support::CancellationToken*> tokens) const;
    // The raw result, or the error. Call once ready.
    support::Expected<nlohmann::json, ClientError> take();
    // Tells the server to stop working on the request if it has been written; at most once, and
    // never after the answer was taken. The answer may still be taken afterwards.
    void cancel();
    bool completed() const noexcept { return completed_; }
    const std::string& method() const noexcept { return method_; }

    std::shared_ptr<detail::ResponseSlot> response_slot() const { return response_; }
    std::shared_ptr<detail::IdSlot> id_slot() const { return id_; }

  private:
    std::shared_ptr<OutgoingQueue> queue_;  // for the cancellation and the server's output
    std::string method_;
    std::shared_ptr<detail::ResponseSlot> response_;
    std::shared_ptr<detail::IdSlot> id_;
    bool completed_ = false;
    bool cancel_handled_ = false;
};

// One request of method M: written as soon as it is posted and the loop runs; dropping it
// unanswered cancels it at the server.
template <class M>
class PendingRequest {
  public:
    using Result = typename M::Result;

    explicit PendingRequest(PendingCore core) : core_(std::move(core)) {}

    bool ready() const { return core_.ready(); }
    void wait(support::Deadline deadline,
              std::initializer_list<const support::CancellationToken*> tokens) const {
        core_.wait(deadline, tokens);
    }
    // Call once ready: the decoded result or the request error.
    support::Expected<Result, ClientError> take() {
        auto raw = core_.take();
        if (!raw) return support::unexpected(std::move(raw).error());
        auto decoded = M::decode(std::move(*raw));
        if (!decoded) {
            return support::unexpected(
                ClientError{ClientError::Kind::Decode, {}, std::move(decoded).error(), 0, {}});
        }
        return std::move(*decoded);
    }
    // Waits for the answer (or the end of the loop); a cancelled token gives nothing.
    std::optional<support::Expected<Result, ClientError>> await(
        const support::CancellationToken& token) {
        core_.wait(support::Deadline::never(), {&token});
        if (!core_.ready()) return std::nullopt;
        return take();
    }
    void cancel() { core_.cancel(); }
    bool completed() const noexcept { return core_.completed(); }

  private:
    PendingCore core_;
};

// The handle through which requests and notifications reach a session's protocol loop.
class ServerSocket {
  public:
    explicit ServerSocket(std::shared_ptr<OutgoingQueue> queue) : queue_(std::move(queue)) {}

    template <class M>
    PendingRequest<M> request(const typename M::Params& params) const {
        return PendingRequest<M>(send_raw(std::string(M::method), to_json(params)));
    }
    // A request posted with its parameters as they stand (initialize and the like).
    PendingCore send_raw(std::string method, nlohmann::json params) const;
    // False when the loop has ended.
    bool notify(std::string method, nlohmann::json params) const;

    const std::shared_ptr<OutgoingQueue>& queue() const noexcept { return queue_; }

  private:
    std::shared_ptr<OutgoingQueue> queue_;
};

// What the client answers to a server's request.
struct ServerRequestAnswer {
    std::optional<nlohmann::json> result;  // used when there is no error
    std::optional<std::pair<std::int64_t, std::string>> error;

    static ServerRequestAnswer ok(nlohmann::json value) { return {std::move(value), {}}; }
    static ServerRequestAnswer failed(std::int64_t code, std::string message) {
        return {std::nullopt, std::make_pair(code, std::move(message))};
    }
};

// The client-side handlers of server messages; called on the protocol loop's thread.
class ServerMessageHandler {
  public:
    virtual ~ServerMessageHandler() = default;
    virtual ServerRequestAnswer on_request(const std::string& method, nlohmann::json params) = 0;
    // An error ends the protocol loop.
    virtual support::Expected<void, ClientError> on_notification(const std::string& method,
                                                                 nlohmann::json params) = 0;
};

inline constexpr std::size_t kLoopReadBufferBytes = 8192;

// Runs until the server's output ends, reading or writing fails, the guard refuses a frame, a
// handler fails, or `token` is cancelled; always returns an error saying which. On return the
// queue is closed, and every request it held or that waits for an answer gets its response slot
// closed (the service-stopped error).
ClientError run_main_loop(support::UniqueFd server_output, support::UniqueFd server_input,
                          const std::shared_ptr<OutgoingQueue>& queue,
                          ServerMessageHandler& handler, const support::CancellationToken& token);

// The bytes of one framed message: a Content-Length header line, an empty line, the body.
std::string frame_message(const nlohmann::json& message);

}  // namespace kesto::lsp
