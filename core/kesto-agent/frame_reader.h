#pragma once

// Splits standard input into frames at line feeds under the frame limit in force. An over-long
// frame is skipped to its line feed without being kept in memory.
//
// A read interrupted by a signal, or one that would block (standard input may have been left
// non-blocking by whoever shares it), is simply tried again once poll() reports input. Any other
// read error is reported once as ReadFailed; the input is then over, and every later call gives
// EndOfInput: an error such as EISDIR, EIO after a terminal hang-up or EBADF would only repeat.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kesto-support/expected.h"

namespace kesto::agent {

struct InboundFrameError {
    enum class Kind { ReadFailed, FrameTooLarge, UnterminatedFrame };
    Kind kind = Kind::ReadFailed;
    int error_number = 0;  // ReadFailed only

    std::string display() const;
};

class FrameReader {
  public:
    static constexpr std::size_t kReadBufferSize = 65536;

    // Reads `input`; `interrupt` (an eventfd or pipe, or -1) ends a wait for input when it becomes
    // readable, so host loss and transport failure stop the loop without more input.
    explicit FrameReader(int input, int interrupt = -1);

    struct Interrupted {};
    struct EndOfInput {};
    using Outcome = std::variant<std::string, EndOfInput, Interrupted>;

    // One frame (its bytes without the line feed), the end of input, or an interruption.
    support::Expected<Outcome, InboundFrameError> read_frame(std::size_t limit);

    // --- reading by another thread of the frame loop's input (see inbound_input.h) ---
    // Bytes were read and not yet framed: the frame loop has work without new input.
    bool holds_input() const noexcept {
        return consumed_ < filled_ || !frame_.empty() || discarding_ || met_ != 0;
    }
    // One read when nothing is held; true when it brought bytes. The end of input and a failure
    // give false and are kept for read_frame() to report.
    bool fill_once();
    // The complete frame at the front of what is held, when it fits `limit`; not consumed.
    std::optional<std::string_view> peek_frame(std::size_t limit) const;
    // Consumes the frame peek_frame() gave.
    void consume_frame(std::string_view frame) noexcept;

  private:
    // Waits for input or the interrupt; false when interrupted.
    bool wait_readable();

    int input_;
    int interrupt_;
    std::vector<char> buffer_;
    std::size_t consumed_ = 0;
    std::size_t filled_ = 0;
    std::string frame_;
    bool discarding_ = false;
    bool failed_ = false;  // a read error ended the input
    int met_ = 0;          // fill_once() met the end (1) or the error -met_, not yet reported
};

}  // namespace kesto::agent
