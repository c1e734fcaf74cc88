#include "kesto-models/tests/support/loopback_model_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kesto-support/posix.h"

namespace kesto::models::testing {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void signal_event_fd(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

}  // namespace

struct Gate::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool reached = false;
    bool open = false;
};

Gate::Gate() : state_(std::make_unique<State>()), event_fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (event_fd_ < 0) throw std::runtime_error("eventfd failed");
}

Gate::~Gate() {
    ::close(event_fd_);
}

void Gate::open() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->open) return;
        state_->open = true;
    }
    // Never read, so it stays readable: every later poll sees the gate open.
    signal_event_fd(event_fd_);
}

bool Gate::is_open() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

bool Gate::wait_reached(support::Deadline deadline) const {
    std::unique_lock lock(state_->mutex);
    return support::wait_until(
               state_->changed, lock, [&] { return state_->reached; }, deadline,
               support::CancellationToken::none()) == support::WaitStatus::Ready;
}

void Gate::mark_reached() {
    std::lock_guard lock(state_->mutex);
    state_->reached = true;
    state_->changed.notify_all();
}

std::vector<BodyStep> split_body(std::string_view bytes, const std::vector<std::size_t>& cuts) {
    std::vector<BodyStep> steps;
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        steps.push_back(BodyStep::bytes(std::string(bytes.substr(start, cut - start))));
        start = cut;
    }
    steps.push_back(BodyStep::bytes(std::string(bytes.substr(start))));
    return steps;
}

ScriptedResponse ScriptedResponse::ok_event_stream(std::vector<BodyStep> body) {
    ScriptedResponse response;
    response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    response.framing = BodyFraming::chunked;
    response.body = std::move(body);
    return response;
}

ScriptedResponse ScriptedResponse::ok_event_stream(std::string body) {
    std::vector<BodyStep> steps;
    steps.push_back(BodyStep::bytes(std::move(body)));
    return ok_event_stream(std::move(steps));
}

ScriptedResponse ScriptedResponse::error(std::uint16_t status, std::string body,
                                         std::vector<std::pair<std::string, std::string>> headers) {
    ScriptedResponse response;
    response.status = status;
    response.reason = "Scripted";
    response.headers = std::move(headers);
    response.body.push_back(BodyStep::bytes(std::move(body)));
    return response;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

struct LoopbackModelServer::State {
    support::UniqueFd listener;
    support::UniqueFd stop_fd;  // readable once the server is being destroyed
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<ScriptedResponse> script;
    std::vector<RecordedRequest> requests;
    std::vector<std::chrono::steady_clock::time_point> completed_at;
    std::size_t connections = 0;
    std::size_t closed_by_client = 0;
    std::size_t completed = 0;
    std::vector<int> open_sockets;

    std::thread acceptor;
    std::vector<std::thread> workers;

    void accept_loop();
    void serve(support::UniqueFd socket);

    void note_closed_by_client() {
        std::lock_guard lock(mutex);
        ++closed_by_client;
        changed.notify_all();
    }
};

namespace {

enum class Wait { readable, gate_open, stopped, peer_closed };

// Waits until the server stops, the gate (if any) opens, or the socket `fd` (if any) is readable.
// With `watch_close_only` the socket counts only when the peer has closed it: queued request
// bytes then do not end the wait.
Wait wait_for(int fd, int gate_fd, int stop_fd, bool watch_close_only = false) {
    while (true) {
        const short socket_events = watch_close_only ? POLLRDHUP : POLLIN | POLLRDHUP;
        pollfd fds[3] = {{stop_fd, POLLIN, 0}, {gate_fd, POLLIN, 0}, {fd, socket_events, 0}};
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[0].revents != 0) return Wait::stopped;
        if (fds[1].revents != 0) return Wait::gate_open;
        if (fds[2].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            if (!watch_close_only) {
                // Data may still be queued before the end; let the reader find the end itself.
                char probe;
                if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return Wait::readable;
            }
            return Wait::peer_closed;
        }
        if (fds[2].revents & POLLIN) return Wait::readable;
    }
}

// Waits at a gate while watching for the client to close the connection.
Wait wait_at_gate(int fd, Gate& gate, int stop_fd) {
    gate.mark_reached();
    return wait_for(fd, gate.open_fd(), stop_fd, true);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string to_hex(std::size_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[value % 16]);
        value /= 16;
    } while (value != 0);
    return out;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

void LoopbackModelServer::State::accept_loop() {
    while (true) {
        pollfd fds[2] = {{stop_fd.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[0].revents != 0) return;
        support::UniqueFd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket) continue;
        const int one = 1;
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex);
        ++connections;
        open_sockets.push_back(socket.get());
        changed.notify_all();
        workers.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
}

void LoopbackModelServer::State::serve(support::UniqueFd socket) {
    const int fd = socket.get();
    const int stop = stop_fd.get();
    std::string input;
    const auto forget_socket = [&] {
        std::lock_guard lock(mutex);
        std::erase(open_sockets, fd);
    };
    // Reads more request bytes; false when the connection ended or the server stops.
    const auto read_more = [&]() -> bool {
        if (wait_for(fd, -1, stop) == Wait::stopped) return false;
        char buffer[16384];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            note_closed_by_client();
            return false;
        }
        input.append(buffer, static_cast<std::size_t>(got));
        return true;
    };

    while (true) {
        // The script is taken when a request begins, so a read gate applies to that request.
        if (input.empty()) {
            const Wait wait = wait_for(fd, -1, stop);
            if (wait == Wait::stopped) break;
            if (wait == Wait::peer_closed) {
                note_closed_by_client();
                break;
            }
        }
        const auto began = std::chrono::steady_clock::now();
        ScriptedResponse response;
        {
            std::lock_guard lock(mutex);
            if (!script.empty()) {
                response = std::move(script.front());
                script.pop_front();
            } else {
                response = ScriptedResponse::error(500, "no scripted response");
            }
        }
        if (response.read_gate) {
            const Wait wait = wait_at_gate(fd, *response.read_gate, stop);
            if (wait == Wait::peer_closed) note_closed_by_client();
            if (wait != Wait::gate_open) break;
        }

        std::size_t head_end;
        while ((head_end = input.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more()) {
                forget_socket();
                return;
            }
        }
        RecordedRequest request;
        request.first_byte_at = began;
        std::string_view head(input.data(), head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string_view request_line = head.substr(0, line_end);
        const std::size_t first_space = request_line.find(' ');
        const std::size_t second_space = request_line.find(' ', first_space + 1);
        request.method = std::string(request_line.substr(0, first_space));
        request.target =
            std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
        std::size_t content_length = 0;
        bool expects_continue = false;
        while (line_end != std::string_view::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string_view line =
                head.substr(start, line_end == std::string_view::npos ? std::string_view::npos
                                                                      : line_end - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name(line.substr(0, colon));
            std::string value = trim(line.substr(colon + 1));
            if (equals_ignoring_case(name, "content-length")) content_length = std::stoul(value);
            if (equals_ignoring_case(name, "expect")) expects_continue = true;
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        input.erase(0, head_end + 4);
        if (expects_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
        while (input.size() < content_length) {
            if (!read_more()) {
                forget_socket();
                return;
            }
        }
        request.body = input.substr(0, content_length);
        input.erase(0, content_length);
        {
            std::lock_guard lock(mutex);
            requests.push_back(std::move(request));
            changed.notify_all();
        }

        std::size_t body_size = 0;
        for (const auto& step : response.body) body_size += step.data.size();
        std::string out =
            "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
        for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
        switch (response.framing) {
            case BodyFraming::content_length:
                out += "Content-Length: " +
                       std::to_string(response.declared_length.value_or(body_size)) + "\r\n";
                break;
            case BodyFraming::chunked:
                out += "Transfer-Encoding: chunked\r\n";
                break;
            case BodyFraming::close:
                out += "Connection: close\r\n";
                break;
        }
        out += "\r\n";
        bool alive = send_all(fd, out);
        for (const auto& step : response.body) {
            if (!alive) break;
            switch (step.kind) {
                case BodyStep::Kind::bytes:
                    if (step.data.empty()) break;
                    if (response.framing == BodyFraming::chunked) {
                        alive =
                            send_all(fd, to_hex(step.data.size()) + "\r\n" + step.data + "\r\n");
                    } else {
                        alive = send_all(fd, step.data);
                    }
                    break;
                case BodyStep::Kind::stall: {
                    // While stalled the client may give up; count that as it happens.
                    const Wait wait = wait_at_gate(fd, *step.gate, stop);
                    if (wait == Wait::peer_closed) note_closed_by_client();
                    if (wait != Wait::gate_open) alive = false;
                    break;
                }
                case BodyStep::Kind::close_connection:
                    alive = false;
                    break;
            }
        }
        if (!alive) break;
        if (response.framing == BodyFraming::chunked && !send_all(fd, "0\r\n\r\n")) break;
        {
            const auto finished = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex);
            ++completed;
            completed_at.push_back(finished);
            changed.notify_all();
        }
        if (response.framing == BodyFraming::close) break;
    }
    forget_socket();
}

LoopbackModelServer::LoopbackModelServer() : state_(std::make_shared<State>()) {
    state_->stop_fd = support::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    state_->listener = support::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state_->stop_fd || !state_->listener)
        throw std::runtime_error("loopback server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(state_->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0 ||
        ::listen(state_->listener.get(), 64) != 0 ||
        ::getsockname(state_->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) !=
            0) {
        throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
    }
    state_->port = ntohs(address.sin_port);
    state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

LoopbackModelServer::~LoopbackModelServer() {
    signal_event_fd(state_->stop_fd.get());
    state_->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        // Wakes a worker blocked in send() towards a client that stopped reading.
        for (int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
        workers = std::move(state_->workers);
    }
    for (auto& worker : workers) worker.join();
}

std::uint16_t LoopbackModelServer::port() const noexcept {
    return state_->port;
}

std::string LoopbackModelServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

void LoopbackModelServer::enqueue(ScriptedResponse response) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(response));
}

std::vector<RecordedRequest> LoopbackModelServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

bool LoopbackModelServer::wait_for_requests(std::size_t count, support::Deadline deadline) const {
    std::unique_lock lock(state_->mutex);
    return support::wait_until(
               state_->changed, lock, [&] { return state_->requests.size() >= count; }, deadline,
               support::CancellationToken::none()) == support::WaitStatus::Ready;
}

std::size_t LoopbackModelServer::connection_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::size_t LoopbackModelServer::closed_by_client_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed_by_client;
}

bool LoopbackModelServer::wait_for_closed_by_client(std::size_t count,
                                                    support::Deadline deadline) const {
    std::unique_lock lock(state_->mutex);
    return support::wait_until(
               state_->changed, lock, [&] { return state_->closed_by_client >= count; }, deadline,
               support::CancellationToken::none()) == support::WaitStatus::Ready;
}

std::vector<std::chrono::steady_clock::time_point> LoopbackModelServer::response_completion_times()
    const {
    std::lock_guard lock(state_->mutex);
    return state_->completed_at;
}

std::size_t LoopbackModelServer::completed_response_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->completed;
}

}  // namespace kesto::models::testing
