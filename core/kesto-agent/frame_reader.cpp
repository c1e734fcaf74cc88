#include "kesto-agent/frame_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kesto::agent {

std::string InboundFrameError::display() const {
    switch (kind) {
        case Kind::ReadFailed:
            return "input read failed";
        case Kind::FrameTooLarge:
            return "frame exceeded the negotiated limit";
        case Kind::UnterminatedFrame:
            return "input ended before the frame delimiter";
    }
    return {};
}

FrameReader::FrameReader(int input, int interrupt)
    : input_(input), interrupt_(interrupt), buffer_(kReadBufferSize) {}

bool FrameReader::wait_readable() {
    pollfd fds[2] = {{input_, POLLIN, 0}, {interrupt_, POLLIN, 0}};
    const nfds_t count = interrupt_ < 0 ? 1 : 2;
    for (;;) {
        int n = ::poll(fds, count, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;  // let the read report the failure
        if (count == 2 && fds[1].revents != 0) return false;
        return true;
    }
}

support::Expected<FrameReader::Outcome, InboundFrameError> FrameReader::read_frame(
    std::size_t limit) {
    using Kind = InboundFrameError::Kind;
    for (;;) {
        if (consumed_ == filled_) {
            if (failed_) return Outcome{EndOfInput{}};
            ssize_t n;
            for (;;) {
                if (met_ != 0) {
                    // What another thread's read met is met here in its place.
                    n = met_ > 0 ? 0 : -1;
                    errno = met_ > 0 ? 0 : -met_;
                    met_ = 0;
                } else {
                    if (!wait_readable()) return Outcome{Interrupted{}};
                    n = ::read(input_, buffer_.data(), buffer_.size());
                }
                if (n >= 0) break;
                const int error = errno;
                // Interrupted, or nothing there after all: wait for input again.
                if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
                // What was gathered of the current frame goes with the input.
                failed_ = true;
                discarding_ = false;
                frame_.clear();
                return support::unexpected(InboundFrameError{Kind::ReadFailed, error});
            }
            consumed_ = 0;
            filled_ = static_cast<std::size_t>(n);
            if (n == 0) {
                if (discarding_) {
                    discarding_ = false;
                    frame_.clear();
                    return support::unexpected(InboundFrameError{Kind::FrameTooLarge, 0});
                }
                if (!frame_.empty()) {
                    frame_.clear();
                    return support::unexpected(InboundFrameError{Kind::UnterminatedFrame, 0});
                }
                return Outcome{EndOfInput{}};
            }
        }
        const char* start = buffer_.data() + consumed_;
        std::size_t available = filled_ - consumed_;
        const void* newline = std::memchr(start, '\n', available);
        if (newline != nullptr) {
            std::size_t p = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
            consumed_ += p + 1;
            if (discarding_) {
                discarding_ = false;
                return support::unexpected(InboundFrameError{Kind::FrameTooLarge, 0});
            }
            if (frame_.size() + p > limit) {
                frame_.clear();
                return support::unexpected(InboundFrameError{Kind::FrameTooLarge, 0});
            }
            frame_.append(start, p);
            std::string frame = std::move(frame_);
            frame_.clear();
            return Outcome{std::move(frame)};
        }
        consumed_ = filled_;
        if (discarding_) continue;
        if (frame_.size() + available > limit) {
            frame_.clear();
            frame_.shrink_to_fit();
            discarding_ = true;
            continue;
        }
        frame_.append(start, available);
    }
}

bool FrameReader::fill_once() {
    if (holds_input() || failed_ || met_ != 0) return false;
    for (;;) {
        const ssize_t n = ::read(input_, buffer_.data(), buffer_.size());
        if (n > 0) {
            consumed_ = 0;
            filled_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            met_ = 1;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            met_ = -errno;
        }
        return false;
    }
}

std::optional<std::string_view> FrameReader::peek_frame(std::size_t limit) const {
    if (!frame_.empty() || discarding_) return std::nullopt;
    const char* start = buffer_.data() + consumed_;
    const void* newline = std::memchr(start, '\n', filled_ - consumed_);
    if (newline == nullptr) return std::nullopt;
    const auto size = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
    if (size > limit) return std::nullopt;
    return std::string_view(start, size);
}

void FrameReader::consume_frame(std::string_view frame) noexcept {
    consumed_ += frame.size() + 1;
}

}  // namespace kesto::agent
