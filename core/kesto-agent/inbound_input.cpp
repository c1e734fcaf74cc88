#include "kesto-agent/inbound_input.h"

#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>

#include "kesto-agent/logging.h"

namespace kesto::agent {

namespace {

constexpr std::uint32_t kInputEvent = 0;
constexpr std::uint32_t kInterruptEvent = 1;
constexpr std::uint32_t kHandbackEvent = 2;

bool watch_fd(int poll, int fd, std::uint32_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = tag;
    return ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

void log_request_received(const protocol::RpcRequest& request) {
    logging::info("kesto_agent::app", "RPC request received",
                  {{"category", "rpc"},
                   {"rpc_id", request.id},
                   {"method", request.method},
                   {"direction", "inbound"}});
}

std::unique_ptr<InboundInput> InboundInput::create(FrameReader& reader, int input, int interrupt) {
    support::UniqueFd poll(::epoll_create1(EPOLL_CLOEXEC));
    auto wake = support::EventFd::create();
    auto handback = support::EventFd::create();
    if (!poll || !wake || !handback) return nullptr;
    if (!watch_fd(poll.get(), input, kInputEvent) ||
        (interrupt >= 0 && !watch_fd(poll.get(), interrupt, kInterruptEvent)) ||
        !watch_fd(poll.get(), handback->fd(), kHandbackEvent)) {
        return nullptr;
    }
    return std::unique_ptr<InboundInput>(
        new InboundInput(reader, input, std::move(poll), std::move(*wake), std::move(*handback)));
}

InboundInput::InboundInput(FrameReader& reader, int input, support::UniqueFd poll,
                           support::EventFd wake, support::EventFd handback)
    : reader_(reader),
      input_(input),
      poll_(std::move(poll)),
      wake_(std::move(wake)),
      handback_(std::move(handback)) {}

InboundInput::~InboundInput() {
    stop();
}

bool InboundInput::input_ready_now() const {
    pollfd fd{input_, POLLIN, 0};
    return ::poll(&fd, 1, 0) != 0;
}

support::Expected<FrameReader::Outcome, InboundFrameError> InboundInput::read_frame(
    std::size_t limit) {
    for (;;) {
        if (unwatched_.load()) {
            // The input could not be put back in the wait: the loop reads it alone from now on.
            std::lock_guard hold(mutex_);
            return reader_.read_frame(limit);
        }
        {
            // Never waits for input while holding it: a thread without work may watch it then.
            std::unique_lock hold(mutex_, std::try_to_lock);
            if (hold && (reader_.holds_input() || input_ready_now())) {
                return reader_.read_frame(limit);
            }
        }
        epoll_event events[3];
        const int ready = ::epoll_wait(poll_.get(), events, 3, -1);
        if (ready < 0 && errno != EINTR) {
            // The wait itself failed: read as the loop alone would.
            std::lock_guard hold(mutex_);
            return reader_.read_frame(limit);
        }
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u32 == kInterruptEvent)
                return FrameReader::Outcome{FrameReader::Interrupted{}};
            if (events[i].data.u32 == kHandbackEvent) handback_.clear();
        }
    }
}

void InboundInput::stop() {
    stopped_.store(true);
    wake_.signal();
    // A watch that is taking a request registers it before it lets go.
    std::lock_guard hold(mutex_);
}

std::optional<InboundInput::Watch> InboundInput::try_watch() {
    std::unique_lock hold(mutex_, std::try_to_lock);
    if (!hold || stopped_.load() || unwatched_.load() || reader_.holds_input()) return std::nullopt;
    if (::epoll_ctl(poll_.get(), EPOLL_CTL_DEL, input_, nullptr) != 0) return std::nullopt;
    return Watch(*this, std::move(hold));
}

InboundInput::Watch::~Watch() {
    if (!hold_.owns_lock()) return;
    InboundInput& input = *input_;
    // Watched again by the loop, which wakes at once if input waits.
    bool for_loop = input.reader_.holds_input();
    if (!watch_fd(input.poll_.get(), input.input_, kInputEvent)) {
        logging::error("kesto_agent::app", "standard input could not be watched again",
                       {{"category", "protocol"}, {"os_error", support::errno_text(errno)}});
        input.unwatched_.store(true);
        for_loop = true;
    }
    hold_.unlock();
    if (for_loop) input.handback_.signal();
}

std::optional<std::string_view> InboundInput::Watch::next(support::Deadline deadline,
                                                          std::size_t limit) {
    InboundInput& input = *input_;
    for (;;) {
        if (auto frame = input.reader_.peek_frame(limit)) return frame;
        if (input.reader_.holds_input() || input.stopped_.load()) return std::nullopt;
        if (deadline.expired()) {
            timed_out_ = true;
            return std::nullopt;
        }
        pollfd fds[2] = {{input.input_, POLLIN, 0}, {input.wake_.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, deadline.poll_timeout());
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        if (fds[1].revents != 0) {
            input.wake_.clear();
            return std::nullopt;
        }
        if (fds[0].revents != 0) input.reader_.fill_once();
    }
}

void InboundInput::Watch::take(std::string_view frame) noexcept {
    input_->reader_.consume_frame(frame);
}

}  // namespace kesto::agent
