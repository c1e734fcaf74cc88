#include "kesto-language-service/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "kesto-language-service/frame_limit_reader.h"
#include "kesto-support/ascii.h"
#include "kesto-support/json_reader.h"

namespace kesto::lsp {

namespace {

ClientError protocol_error(std::string text) {
    return ClientError{ClientError::Kind::Protocol, {}, std::move(text), 0, {}};
}

ClientError io_error(IoKind kind, std::string text) {
    return ClientError::io(IoError{kind, std::move(text)});
}

// A response goes to the request that waits for it. An id we do not know, or one whose caller has
// gone, is dropped.
void deliver_response(OutgoingQueue& queue, nlohmann::json message) {
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) return;
    if (auto slot = queue.take_pending(id->get<std::int64_t>())) slot->fill(std::move(message));
}

bool any_cancelled(std::initializer_list<const support::CancellationToken*> tokens) {
    for (const auto* token : tokens) {
        if (token->is_cancelled()) return true;
    }
    return false;
}

}  // namespace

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
    const auto done = [&] { return settled_ || any_cancelled(tokens); };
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

// The server's standard output, its frame guard and the bytes read but not yet handled. Whoever
// holds the mutex reads: the protocol loop, or a request that waits for its answer. Such a request
// first takes the output out of the loop's wait set, so the server's answer wakes the thread that
// waits for it rather than the loop, which would then have to wake that thread in turn. It takes
// only responses; at any other frame, and at any failure, it gives the output back and tells the
// loop, which handles what is left as if it had read it itself.
class ServerOutput {
  public:
    enum class Read { Data, End, Empty };

    static support::Expected<std::shared_ptr<ServerOutput>, int> create(int fd, int loop_poll) {
        auto wake = support::EventFd::create();
        if (!wake) return support::unexpected(wake.error());
        auto handback = support::EventFd::create();
        if (!handback) return support::unexpected(handback.error());
        return std::shared_ptr<ServerOutput>(
            new ServerOutput(fd, loop_poll, std::move(*wake), std::move(*handback)));
    }

    // A request waiting for `slot` reads in the loop's place until the slot is settled, the
    // deadline passes, a token is cancelled or the loop ends; it returns at once when another
    // thread holds the output.
    void read_for(ResponseSlot& slot, OutgoingQueue& queue, support::Deadline deadline,
                  std::initializer_list<const support::CancellationToken*> tokens) {
        std::unique_lock hold(mutex_, std::try_to_lock);
        if (!hold || closed_ || failure_) return;
        if (::epoll_ctl(loop_poll_, EPOLL_CTL_DEL, fd_, nullptr) != 0) return;
        std::vector<support::CancellationRegistration> registrations;
        registrations.reserve(tokens.size());
        for (const auto* token : tokens) registrations.push_back(wake_.wake_on(*token));
        bool hand_back = false;
        for (;;) {
            if (!take_responses(queue)) {
                hand_back = true;
                break;
            }
            if (slot.settled() || closing_.load() || any_cancelled(tokens) || deadline.expired())
                break;
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, deadline.poll_timeout());
            if (ready < 0 && errno != EINTR) break;
            // Cleared only when given; what woke the wait is checked above.
            if (ready > 0 && fds[1].revents != 0) wake_.clear();
            if (ready <= 0 || fds[0].revents == 0) continue;
            auto got = read();
            if (!got) {
                failure_ = std::move(got).error();
                hand_back = true;
                break;
            }
            // The loop meets the end of the output itself once it watches it again.
            if (*got == Read::End) break;
        }
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.u32 = kOutputEvent;
        if (::epoll_ctl(loop_poll_, EPOLL_CTL_ADD, fd_, &watch) != 0) {
            failure_ = io_error(IoKind::Other, support::errno_text(errno));
            hand_back = true;
        }
        hold.unlock();
        if (hand_back) handback_.signal();
    }

    // The loop ends: a reading request stops, and none reads afterwards.
    void close() {
        closing_.store(true);
        wake_.signal();
        std::lock_guard hold(mutex_);
        closed_ = true;
    }

    int handback_fd() const noexcept { return handback_.fd(); }
    void clear_handback() const noexcept { handback_.clear(); }

    // --- for the loop, under the mutex ---
    std::mutex& mutex() noexcept { return mutex_; }
    // What a reading request failed with, to end the loop.
    const std::optional<ClientError>& failure() const noexcept { return failure_; }

    // One read of what the pipe holds: data, the end of the output, or nothing yet.
    support::Expected<Read, ClientError> read() {
        empty_ = false;
        auto got = reader_.read(buffer_, kLoopReadBufferBytes);
        if (!got) return support::unexpected(ClientError::io(std::move(got).error()));
        if (*got > 0) return Read::Data;
        return empty_ ? Read::Empty : Read::End;
    }

    // The body of the complete frame at the front of what was read, if there is one.
    support::Expected<std::optional<std::string_view>, ClientError> front_frame() {
        const std::size_t end = buffer_.find("\r\n\r\n", at_);
        if (end == std::string::npos) return std::nullopt;
        std::optional<std::size_t> length;
        std::string_view headers(buffer_.data() + at_, end - at_);
        while (!headers.empty()) {
            const std::size_t line_end = headers.find("\r\n");
            const std::string_view line = headers.substr(0, line_end);
            headers.remove_prefix(line_end == std::string_view::npos ? headers.size()
                                                                     : line_end + 2);
            const std::size_t colon = line.find(": ");
            if (colon == std::string_view::npos) {
                return support::unexpected(protocol_error("header line without a separator"));
            }
            if (support::equal_ignoring_ascii_case(line.substr(0, colon), "content-length")) {
                std::string_view value = line.substr(colon + 2);
                if (!value.empty() && value.front() == '+') value.remove_prefix(1);
                std::size_t parsed = 0;
                const auto result =
                    std::from_chars(value.data(), value.data() + value.size(), parsed);
                if (result.ec != std::errc() || result.ptr != value.data() + value.size()) {
                    return support::unexpected(protocol_error("invalid Content-Length"));
                }
                length = parsed;
            }
        }
        if (!length) return support::unexpected(protocol_error("missing Content-Length"));
        const std::size_t body = end + 4;
        if (buffer_.size() - body < *length) return std::nullopt;
        frame_end_ = body + *length;
        return std::string_view(buffer_.data() + body, *length);
    }
    // Past the frame front_frame() gave.
    void pop_frame() noexcept { at_ = frame_end_; }
    // Drops the frames handled, before the next read appends.
    void compact() {
        buffer_.erase(0, at_);
        at_ = 0;
    }

    static constexpr std::uint32_t kOutputEvent = 0;

  private:
    ServerOutput(int fd, int loop_poll, support::EventFd wake, support::EventFd handback)
        : fd_(fd),
          loop_poll_(loop_poll),
          wake_(std::move(wake)),
          handback_(std::move(handback)),
          reader_([this](std::span<char> buffer) -> support::Expected<std::size_t, IoError> {
              for (;;) {
                  const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
                  if (n >= 0) return static_cast<std::size_t>(n);
                  if (errno == EINTR) continue;
                  if (errno == EAGAIN || errno == EWOULDBLOCK) {
                      empty_ = true;
                      return 0;
                  }
                  return support::unexpected(IoError{IoKind::Other, support::errno_text(errno)});
              }
          }) {}

    // Delivers the responses at the front of what was read; false at a frame that is not one,
    // which the loop must see.
    bool take_responses(OutgoingQueue& queue) {
        for (;;) {
            auto frame = front_frame();
            if (!frame) return false;
            if (!*frame) {
                compact();
                return true;
            }
            auto message = support::parse_json(**frame);
            if (!message || !message->is_object() || message->contains("method")) return false;
            pop_frame();
            deliver_response(queue, std::move(*message));
        }
    }

    const int fd_;                 // non-blocking; owned by the loop, which closes it after close()
    const int loop_poll_;          // the loop's epoll set
    const support::EventFd wake_;  // stops a reading request
    const support::EventFd handback_;  // tells the loop that a request has given the output back
    std::atomic<bool> closing_ = false;

    std::mutex mutex_;
    bool closed_ = false;  // guarded by mutex_, like everything below
    std::optional<ClientError> failure_;
    FrameLimitReader reader_;
    bool empty_ = false;  // the last read found the pipe empty
    std::string buffer_;
    std::size_t at_ = 0;         // where the unhandled frames begin
    std::size_t frame_end_ = 0;  // the end of the frame front_frame() last gave
};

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

void OutgoingQueue::attach(int input, std::shared_ptr<detail::ServerOutput> output) {
    std::lock_guard lock(mutex_);
    const int flags = ::fcntl(input, F_GETFL);
    if (flags >= 0) ::fcntl(input, F_SETFL, flags | O_NONBLOCK);
    input_ = input;
    output_ = std::move(output);
    for (auto& event : std::exchange(events_, {})) emit(event);
}

std::shared_ptr<detail::ServerOutput> OutgoingQueue::output() {
    std::lock_guard lock(mutex_);
    return output_;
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
        output_.reset();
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
    if (queue_ && !response_->settled()) {
        if (auto output = queue_->output()) output->read_for(*response_, *queue_, deadline, tokens);
    }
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

// The loop's state: the server's pipes and the epoll set it waits on.
class MainLoop {
  public:
    MainLoop(support::UniqueFd output, support::UniqueFd input,
             const std::shared_ptr<OutgoingQueue>& queue, ServerMessageHandler& handler)
        : output_fd_(std::move(output)),
          input_(std::move(input)),
          queue_(queue),
          handler_(handler) {}

    ~MainLoop() {
        if (output_) output_->close();
        queue_->finish();
    }

    ClientError run(const support::CancellationToken& token) {
        auto stop = support::EventFd::create();
        if (!stop) return io_error(IoKind::Other, support::errno_text(stop.error()));
        const auto registration = stop->wake_on(token);
        poll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!poll_) return io_error(IoKind::Other, support::errno_text(errno));
        const int flags = ::fcntl(output_fd_.get(), F_GETFL);
        if (flags >= 0) ::fcntl(output_fd_.get(), F_SETFL, flags | O_NONBLOCK);
        auto output = detail::ServerOutput::create(output_fd_.get(), poll_.get());
        if (!output) return io_error(IoKind::Other, support::errno_text(output.error()));
        output_ = std::move(*output);
        if (!watch(output_fd_.get(), EPOLLIN, detail::ServerOutput::kOutputEvent) ||
            !watch(queue_->wake_fd(), EPOLLIN, kWakeEvent) ||
            !watch(stop->fd(), EPOLLIN, kStopEvent) ||
            !watch(output_->handback_fd(), EPOLLIN, kHandbackEvent)) {
            return io_error(IoKind::Other, support::errno_text(errno));
        }
        queue_->attach(input_.get(), output_);
        bool woken = true;
        bool watching_input = false;
        for (;;) {
            if (token.is_cancelled()) return ClientError::service_stopped();
            // The wake-up is read only when it was given: most rounds only read an answer.
            if (woken) {
                if (const int error = queue_->service()) return write_error(error);
            }
            // The input is watched only while bytes wait for room, as a closed pipe is always
            // ready.
            if (const bool unsent = queue_->has_unsent(); unsent != watching_input) {
                const bool done =
                    unsent ? watch(input_.get(), EPOLLOUT, kInputEvent)
                           : ::epoll_ctl(poll_.get(), EPOLL_CTL_DEL, input_.get(), nullptr) == 0;
                if (!done) return io_error(IoKind::Other, support::errno_text(errno));
                watching_input = unsent;
            }
            epoll_event events[5];
            const int ready = ::epoll_wait(poll_.get(), events, 5, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return io_error(IoKind::Other, support::errno_text(errno));
            }
            if (token.is_cancelled()) return ClientError::service_stopped();
            woken = false;
            bool readable = false;
            bool handed_back = false;
            for (int i = 0; i < ready; ++i) {
                switch (events[i].data.u32) {
                    case detail::ServerOutput::kOutputEvent:
                        readable = true;
                        break;
                    case kWakeEvent:
                    case kInputEvent:
                        woken = true;
                        break;
                    case kHandbackEvent:
                        handed_back = true;
                        break;
                    default:
                        break;
                }
            }
            if (handed_back) output_->clear_handback();
            if (readable || handed_back) {
                if (auto failed = handle_output(readable)) return std::move(*failed);
            }
        }
    }

  private:
    static constexpr std::uint32_t kWakeEvent = 1;
    static constexpr std::uint32_t kStopEvent = 2;
    static constexpr std::uint32_t kHandbackEvent = 3;
    static constexpr std::uint32_t kInputEvent = 4;

    bool watch(int fd, std::uint32_t events, std::uint32_t tag) {
        epoll_event event{};
        event.events = events;
        event.data.u32 = tag;
        return ::epoll_ctl(poll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
    }

    static ClientError write_error(int error) {
        return io_error(error == EPIPE ? IoKind::BrokenPipe : IoKind::Other,
                        support::errno_text(error));
    }

    // Reads once when the output was ready, then handles every complete frame. A request that
    // holds the output gives it back when it stops, so the loop does not wait for it.
    std::optional<ClientError> handle_output(bool readable) {
        std::unique_lock hold(output_->mutex(), std::try_to_lock);
        if (!hold) return std::nullopt;
        if (output_->failure()) return *output_->failure();
        if (readable) {
            auto got = output_->read();
            if (!got) return std::move(got).error();
            if (*got == detail::ServerOutput::Read::End) {
                return io_error(IoKind::UnexpectedEof, "server output ended");
            }
        }
        for (;;) {
            auto frame = output_->front_frame();
            if (!frame) return std::move(frame).error();
            if (!*frame) break;
            // The view stays valid: handling a frame does not touch what was read.
            auto failed = dispatch(**frame);
            output_->pop_frame();
            if (failed) return failed;
        }
        output_->compact();
        return std::nullopt;
    }

    std::optional<ClientError> dispatch(std::string_view body) {
        auto parsed = support::parse_json(body);
        if (!parsed || !parsed->is_object()) return protocol_error("invalid JSON-RPC message");
        nlohmann::json& message = *parsed;
        const auto method = message.find("method");
        if (method == message.end()) {
            deliver_response(*queue_, std::move(message));
            return std::nullopt;
        }
        if (!method->is_string()) return protocol_error("invalid JSON-RPC message");
        const std::string name = method->get<std::string>();
        nlohmann::json params;
        if (const auto p = message.find("params"); p != message.end()) params = std::move(*p);
        const auto id = message.find("id");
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
    support::UniqueFd poll_;
    std::shared_ptr<detail::ServerOutput> output_;  // closed before the descriptors above
};

}  // namespace

ClientError run_main_loop(support::UniqueFd server_output, support::UniqueFd server_input,
                          const std::shared_ptr<OutgoingQueue>& queue,
                          ServerMessageHandler& handler, const support::CancellationToken& token) {
    MainLoop loop(std::move(server_output), std::move(server_input), queue, handler);
    return loop.run(token);
}

}  // namespace kesto::lsp
