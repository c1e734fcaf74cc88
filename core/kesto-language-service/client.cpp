#include "kesto-language-service/client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "kesto-language-service/frame_limit_reader.h"
#include "kesto-support/json_reader.h"

namespace kesto::lsp {

namespace detail {

bool IdSlot::offer(std::int64_t id) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    id_ = id;
    return true;
}

std::optional<std::int64_t> IdSlot::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return id_;
}

// The waiter is woken after the unlock, so that it does not wake only to wait for the mutex; the
// caller holds the slot, so it outlives the wake-up.
void ResponseSlot::fill(nlohmann::json response) {
    {
        std::lock_guard lock(mutex_);
        if (settled_) return;
        response_ = std::move(response);
        settled_ = true;
    }
    changed_.notify_all();
}

void ResponseSlot::close() {
    {
        std::lock_guard lock(mutex_);
        settled_ = true;
    }
    changed_.notify_all();
}

bool ResponseSlot::settled() {
    std::lock_guard lock(mutex_);
    return settled_;
}

std::optional<nlohmann::json> ResponseSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(response_, std::nullopt);
}

void ResponseSlot::wait(support::Deadline deadline,
                        std::initializer_list<const support::CancellationToken*> tokens) {
    const auto wake = [this] {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    };
    std::vector<support::CancellationRegistration> registrations;
    registrations.reserve(tokens.size());
    for (const auto* token : tokens) registrations.push_back(token->on_cancel(wake));
    const auto done = [&] {
        if (settled_) return true;
        for (const auto* token : tokens) {
            if (token->is_cancelled()) return true;
        }
        return false;
    };
    std::unique_lock lock(mutex_);
    while (!done() && !deadline.expired()) {
        if (deadline.is_never()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, deadline.time_point());
        }
    }
    lock.unlock();
    // The registrations go without the lock: a callback running now needs it.
}

}  // namespace detail

std::shared_ptr<OutgoingQueue> OutgoingQueue::create() {
    auto wake = support::EventFd::create();
    if (!wake) throw std::system_error(wake.error(), std::generic_category(), "eventfd");
    return std::shared_ptr<OutgoingQueue>(new OutgoingQueue(std::move(*wake)));
}

bool OutgoingQueue::post(Outgoing event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (input_ < 0) {
            events_.push_back(std::move(event));
        } else {
            // Written here, so the loop is woken only when the pipe is full or failed.
            const bool waited = !unsent_.empty() || write_error_ != 0;
            emit(event);
            if (waited || (unsent_.empty() && write_error_ == 0)) return true;
        }
    }
    wake_.signal();
    return true;
}

void OutgoingQueue::emit(Outgoing& event) {
    if (auto* request = std::get_if<OutgoingRequest>(&event)) {
        const std::int64_t id = next_id_;
        if (!request->id->offer(id)) {
            // Cancelled or dropped before it was written: nothing goes out.
            request->response->close();
            return;
        }
        table_.emplace(id, request->response);
        next_id_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(next_id_) + 1);
        send(frame_message({{"jsonrpc", "2.0"},
                            {"id", id},
                            {"method", std::move(request->method)},
                            {"params", std::move(request->params)}}));
    } else {
        auto& note = std::get<OutgoingNotification>(event);
        send(frame_message({{"jsonrpc", "2.0"},
                            {"method", std::move(note.method)},
                            {"params", std::move(note.params)}}));
    }
}

void OutgoingQueue::send(std::string frame) {
    // After a failed write nothing more goes out; the loop ends with that failure.
    if (write_error_ != 0) return;
    if (unsent_.empty()) {
        unsent_ = std::move(frame);
        unsent_at_ = 0;
    } else {
        unsent_ += frame;
    }
    flush();
}

void OutgoingQueue::flush() {
    while (unsent_at_ < unsent_.size() && write_error_ == 0) {
        const ssize_t n = ::write(input_, unsent_.data() + unsent_at_, unsent_.size() - unsent_at_);
        if (n > 0) {
            unsent_at_ += static_cast<std::size_t>(n);
        } else if (n == 0) {
            write_error_ = EIO;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else if (errno != EINTR) {
            write_error_ = errno;
        }
    }
    unsent_.clear();
    unsent_at_ = 0;
}

void OutgoingQueue::attach(int input) {
    std::lock_guard lock(mutex_);
    const int flags = ::fcntl(input, F_GETFL);
    if (flags >= 0) ::fcntl(input, F_SETFL, flags | O_NONBLOCK);
    input_ = input;
    for (auto& event : std::exchange(events_, {})) emit(event);
}

int OutgoingQueue::service() {
    wake_.clear();
    std::lock_guard lock(mutex_);
    flush();
    return write_error_;
}

bool OutgoingQueue::has_unsent() {
    std::lock_guard lock(mutex_);
    return !unsent_.empty() && write_error_ == 0;
}

void OutgoingQueue::write_frame(std::string frame) {
    std::lock_guard lock(mutex_);
    send(std::move(frame));
}

std::shared_ptr<detail::ResponseSlot> OutgoingQueue::take_pending(std::int64_t id) {
    std::lock_guard lock(mutex_);
    const auto entry = table_.find(id);
    if (entry == table_.end()) return nullptr;
    auto slot = std::move(entry->second);
    table_.erase(entry);
    return slot;
}

void OutgoingQueue::finish() {
    std::deque<Outgoing> queued;
    std::unordered_map<std::int64_t, std::shared_ptr<detail::ResponseSlot>> waiting;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queued = std::exchange(events_, {});
        waiting = std::exchange(table_, {});
        if (input_ >= 0) flush();
        input_ = -1;
    }
    for (auto& event : queued) {
        if (auto* request = std::get_if<OutgoingRequest>(&event)) request->response->close();
    }
    for (auto& [id, slot] : waiting) slot->close();
}

bool OutgoingQueue::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

PendingCore::PendingCore(std::shared_ptr<OutgoingQueue> queue, std::string method)
    : queue_(std::move(queue)),
      method_(std::move(method)),
      response_(std::make_shared<detail::ResponseSlot>()),
      id_(std::make_shared<detail::IdSlot>()) {}

PendingCore& PendingCore::operator=(PendingCore&& other) noexcept {
    if (this != &other) {
        if (id_) cancel();
        queue_ = std::move(other.queue_);
        method_ = std::move(other.method_);
        response_ = std::move(other.response_);
        id_ = std::move(other.id_);
        completed_ = other.completed_;
        cancel_handled_ = other.cancel_handled_;
    }
    return *this;
}

PendingCore::~PendingCore() {
    if (id_) cancel();
}

bool PendingCore::ready() const {
    return response_->settled();
}

void PendingCore::wait(support::Deadline deadline,
                       std::initializer_list<const support::CancellationToken*> tokens) const {
    response_->wait(deadline, tokens);
}

support::Expected<nlohmann::json, ClientError> PendingCore::take() {
    auto response = response_->take();
    if (!response) return support::unexpected(ClientError::service_stopped());
    completed_ = true;
    const auto error = response->find("error");
    if (error != response->end() && !error->is_null()) {
        ClientError failure{ClientError::Kind::Server, {}, {}, 0, {}};
        if (error->is_object()) {
            if (const auto code = error->find("code");
                code != error->end() && code->is_number_integer()) {
                failure.code = code->get<std::int64_t>();
            }
            if (const auto text = error->find("message");
                text != error->end() && text->is_string()) {
                failure.message = text->get<std::string>();
            }
            if (const auto data = error->find("data"); data != error->end()) failure.data = *data;
        }
        return support::unexpected(std::move(failure));
    }
    const auto result = response->find("result");
    if (result == response->end()) return nlohmann::json();
    return std::move(*result);
}

void PendingCore::cancel() {
    if (completed_ || cancel_handled_) return;
    cancel_handled_ = true;
    const auto id = id_->close();
    if (id && queue_) {
        queue_->post(OutgoingNotification{"$/cancelRequest", {{"id", *id}}});
    }
}

PendingCore ServerSocket::send_raw(std::string method, nlohmann::json params) const {
    PendingCore core(queue_, method);
    // A refused post drops the event and with it the response slot's writer: awaiting then
    // gives the service-stopped error.
    if (!queue_->post(OutgoingRequest{std::move(method), std::move(params), core.response_slot(),
                                      core.id_slot()})) {
        core.response_slot()->close();
    }
    return core;
}

bool ServerSocket::notify(std::string method, nlohmann::json params) const {
    return queue_->post(OutgoingNotification{std::move(method), std::move(params)});
}

std::string frame_message(const nlohmann::json& message) {
    const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

namespace {

ClientError protocol_error(std::string text) {
    return ClientError{ClientError::Kind::Protocol, {}, std::move(text), 0, {}};
}

ClientError io_error(IoKind kind, std::string text) {
    return ClientError::io(IoError{kind, std::move(text)});
}

// The loop's state: the pending table, the id counter and the server's pipes.
class MainLoop {
  public:
    MainLoop(support::UniqueFd output, support::UniqueFd input,
             const std::shared_ptr<OutgoingQueue>& queue, ServerMessageHandler& handler)
        : output_fd_(std::move(output)),
          input_(std::move(input)),
          queue_(queue),
          handler_(handler),
          reader_([fd = output_fd_.get()](
                      std::span<char> buffer) -> support::Expected<std::size_t, IoError> {
              for (;;) {
                  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                  if (n >= 0) return static_cast<std::size_t>(n);
                  if (errno == EINTR) continue;
                  return support::unexpected(IoError{IoKind::Other, support::errno_text(errno)});
              }
          }) {}

    ~MainLoop() { queue_->finish(); }

    ClientError run(const support::CancellationToken& token) {
        auto stop = support::EventFd::create();
        if (!stop) return io_error(IoKind::Other, support::errno_text(stop.error()));
        const auto registration = stop->wake_on(token);
        queue_->attach(input_.get());
        bool woken = true;
        for (;;) {
            if (token.is_cancelled()) return ClientError::service_stopped();
            // The wake-up is read only when it was given: most rounds only read an answer.
            if (woken) {
                if (const int error = queue_->service()) return write_error(error);
            }
            const bool unsent = queue_->has_unsent();
            pollfd fds[4] = {{output_fd_.get(), POLLIN, 0},
                             {queue_->wake_fd(), POLLIN, 0},
                             {stop->fd(), POLLIN, 0},
                             {input_.get(), POLLOUT, 0}};
            const int ready = ::poll(fds, unsent ? 4 : 3, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return io_error(IoKind::Other, support::errno_text(errno));
            }
            if (token.is_cancelled()) return ClientError::service_stopped();
            woken = fds[1].revents != 0 || (unsent && fds[3].revents != 0);
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                if (auto failed = read_once()) return std::move(*failed);
            }
        }
    }

  private:
    static ClientError write_error(int error) {
        return io_error(error == EPIPE ? IoKind::BrokenPipe : IoKind::Other,
                        support::errno_text(error));
    }

    std::optional<ClientError> read_once() {
        auto got = reader_.read(buffer_, kLoopReadBufferBytes);
        if (!got) return ClientError::io(std::move(got).error());
        if (*got == 0) return io_error(IoKind::UnexpectedEof, "server output ended");
        return take_frames();
    }

    // Handles every complete frame at the front of the buffer.
    std::optional<ClientError> take_frames() {
        std::size_t at = 0;
        std::optional<ClientError> failed;
        while (!failed) {
            const std::size_t end = buffer_.find("\r\n\r\n", at);
            if (end == std::string::npos) break;
            std::optional<std::size_t> length;
            std::string_view headers(buffer_.data() + at, end - at);
            while (!headers.empty()) {
                const std::size_t line_end = headers.find("\r\n");
                const std::string_view line = headers.substr(0, line_end);
                headers.remove_prefix(line_end == std::string_view::npos ? headers.size()
                                                                         : line_end + 2);
                const std::size_t colon = line.find(": ");
                if (colon == std::string_view::npos) {
                    return protocol_error("header line without a separator");
                }
                std::string name(line.substr(0, colon));
                for (auto& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (name == "content-length") {
                    std::string_view value = line.substr(colon + 2);
                    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
                    std::size_t parsed = 0;
                    const auto result =
                        std::from_chars(value.data(), value.data() + value.size(), parsed);
                    if (result.ec != std::errc() || result.ptr != value.data() + value.size()) {
                        return protocol_error("invalid Content-Length");
                    }
                    length = parsed;
                }
            }
            if (!length) return protocol_error("missing Content-Length");
            const std::size_t body = end + 4;
            if (buffer_.size() - body < *length) break;
            failed = dispatch(std::string_view(buffer_.data() + body, *length));
            at = body + *length;
        }
        buffer_.erase(0, at);
        return failed;
    }

    std::optional<ClientError> dispatch(std::string_view body) {
        auto parsed = support::parse_json(body);
        if (!parsed || !parsed->is_object()) return protocol_error("invalid JSON-RPC message");
        nlohmann::json& message = *parsed;
        const auto method = message.find("method");
        const auto id = message.find("id");
        if (method == message.end()) {
            // A response: hand it to the request that waits for it. An id we do not know, or
            // one whose caller has gone, is dropped.
            if (id == message.end() || !id->is_number_integer()) return std::nullopt;
            if (auto slot = queue_->take_pending(id->get<std::int64_t>())) {
                slot->fill(std::move(message));
            }
            return std::nullopt;
        }
        if (!method->is_string()) return protocol_error("invalid JSON-RPC message");
        const std::string name = method->get<std::string>();
        nlohmann::json params;
        if (const auto p = message.find("params"); p != message.end()) params = std::move(*p);
        if (id == message.end())
            return failed_of(handler_.on_notification(name, std::move(params)));
        auto answer = handler_.on_request(name, std::move(params));
        nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", std::move(*id)}};
        if (answer.error) {
            reply["error"] = {{"code", answer.error->first}, {"message", answer.error->second}};
        } else {
            reply["result"] = answer.result ? std::move(*answer.result) : nlohmann::json();
        }
        queue_->write_frame(frame_message(reply));
        return std::nullopt;
    }

    static std::optional<ClientError> failed_of(support::Expected<void, ClientError> outcome) {
        if (outcome) return std::nullopt;
        return std::move(outcome).error();
    }

    support::UniqueFd output_fd_;
    support::UniqueFd input_;
    std::shared_ptr<OutgoingQueue> queue_;
    ServerMessageHandler& handler_;
    FrameLimitReader reader_;
    std::string buffer_;
};

}  // namespace

ClientError run_main_loop(support::UniqueFd server_output, support::UniqueFd server_input,
                          const std::shared_ptr<OutgoingQueue>& queue,
                          ServerMessageHandler& handler, const support::CancellationToken& token) {
    MainLoop loop(std::move(server_output), std::move(server_input), queue, handler);
    return loop.run(token);
}

}  // namespace kesto::lsp
