#pragma once

// A scripted HTTP/1.1 model server on 127.0.0.1 for tests that reach a model.
//
// It gives byte-level control of each response, which a packaged server library does not: the
// status line and headers as written, the body framing (Content-Length, chunked or ended by
// closing), body pieces split anywhere (inside a UTF-8 sequence, between CR and LF), stalls that
// the test releases, a close in the middle of the body, and a request that is read only when the
// test allows it. It records every request and counts connections, also those the client closed.
//
// Responses are queued with enqueue() and served in order, one per request, on whatever
// connection the request arrives (keep-alive is honoured). A request with no scripted response
// left gets 500 with the body "no scripted response".
//
// Nothing here sleeps: a stall waits on a Gate that the test opens, and every wait the test
// makes takes a deadline. Destroying the server releases every stall, closes every connection
// and joins its threads.
//
//     LoopbackModelServer server;
//     auto gate = std::make_shared<Gate>();
//     server.enqueue(ScriptedResponse::ok_event_stream(
//         {BodyStep::bytes("data: a\n"), BodyStep::stall(gate), BodyStep::bytes("data: b\n")}));
//     ... post to server.base_url() + "/v1/messages" ...
//     gate->open();

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto-support/deadline.h"

namespace kesto::models::testing {

// A one-shot latch the test opens to let a stalled response go on. It also tells the test when
// the server has reached it.
class Gate {
  public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void open();
    bool is_open() const;
    // True once the server has arrived at this gate (before it is opened, or at once if it was).
    bool wait_reached(support::Deadline deadline) const;

    // For the server: a descriptor that polls readable once the gate is open; and the mark that
    // it arrived.
    int open_fd() const noexcept { return event_fd_; }
    void mark_reached();

  private:
    struct State;
    std::unique_ptr<State> state_;
    int event_fd_ = -1;
};

// One step of a response body.
struct BodyStep {
    enum class Kind { bytes, stall, close_connection };
    Kind kind = Kind::bytes;
    std::string data;
    std::shared_ptr<Gate> gate;

    // Written with one send; with chunked framing, one chunk.
    static BodyStep bytes(std::string data) { return {Kind::bytes, std::move(data), nullptr}; }
    // Waits until the gate is opened (or the server is destroyed).
    static BodyStep stall(std::shared_ptr<Gate> gate) { return {Kind::stall, {}, std::move(gate)}; }
    // Closes the connection at once, leaving the body unfinished.
    static BodyStep close_connection() { return {Kind::close_connection, {}, nullptr}; }
};

// `bytes` cut at the given offsets (ascending, each within the text) into byte steps.
std::vector<BodyStep> split_body(std::string_view bytes, const std::vector<std::size_t>& cuts);

enum class BodyFraming {
    content_length,  // Content-Length: the sum of the byte steps, unless declared_length says else
    chunked,         // Transfer-Encoding: chunked, one chunk per byte step, then the last chunk
    close,           // no length: the body ends when the server closes the connection
};

struct ScriptedResponse {
    std::uint16_t status = 200;
    std::string reason = "OK";
    // Written in this order after the status line; the framing header is added by the server.
    std::vector<std::pair<std::string, std::string>> headers;
    BodyFraming framing = BodyFraming::content_length;
    // The Content-Length to announce instead of the real one (for a body that stops short).
    std::optional<std::size_t> declared_length;
    std::vector<BodyStep> body;
    // When set, the request is read only once this gate opens: a client whose request waits.
    std::shared_ptr<Gate> read_gate;

    // 200 with Content-Type text/event-stream, chunked, with these steps.
    static ScriptedResponse ok_event_stream(std::vector<BodyStep> body);
    // 200 event stream with the whole body as one piece.
    static ScriptedResponse ok_event_stream(std::string body);
    // A failed status with a JSON or plain body as one piece, sent with Content-Length.
    static ScriptedResponse error(std::uint16_t status, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers = {});
};

struct RecordedRequest {
    // When the request's first byte could be read (for timing the client between requests).
    std::chrono::steady_clock::time_point first_byte_at{};
    std::string method;
    std::string target;  // as on the request line, e.g. "/v1/messages"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (compared without regard to ASCII case).
    std::optional<std::string> header(std::string_view name) const;
};

class LoopbackModelServer {
  public:
    // Listens on 127.0.0.1 at a free port. Throws std::runtime_error when it cannot.
    LoopbackModelServer();
    ~LoopbackModelServer();
    LoopbackModelServer(const LoopbackModelServer&) = delete;
    LoopbackModelServer& operator=(const LoopbackModelServer&) = delete;

    std::uint16_t port() const noexcept;
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    void enqueue(ScriptedResponse response);

    // Requests whose head and body were read, in arrival order.
    std::vector<RecordedRequest> requests() const;
    bool wait_for_requests(std::size_t count, support::Deadline deadline) const;

    // Connections accepted so far.
    std::size_t connection_count() const;
    // Connections the client closed (or reset) while the server still held them open.
    std::size_t closed_by_client_count() const;
    bool wait_for_closed_by_client(std::size_t count, support::Deadline deadline) const;
    // Responses whose every step was written.
    std::size_t completed_response_count() const;
    // When each of those responses was written to its last byte, in order.
    std::vector<std::chrono::steady_clock::time_point> response_completion_times() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kesto::models::testing
