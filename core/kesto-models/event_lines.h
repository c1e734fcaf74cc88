#pragma once

// Splitting a response body into event lines under a per-line byte limit, as the body arrives.
// Only the unterminated tail and the latest chunk are held; consumed bytes leave the front.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kesto-models/error.h"
#include "kesto-support/expected.h"

namespace kesto::models {

inline constexpr std::size_t kMaxEventLineBytes = 1'048'576;

class EventLineBuffer {
  public:
    explicit EventLineBuffer(std::size_t max_line_bytes = kMaxEventLineBytes)
        : limit_(max_line_bytes) {}

    void append(std::string_view chunk);
    // The next complete line without its line feed (a carriage return stays for the reader to
    // trim), valid until the next call; nothing when no complete line is left. A line, or an
    // unterminated tail, longer than the limit is invalidStream "provider emitted an oversized
    // event".
    support::Expected<std::optional<std::string_view>, ModelError> next_line();
    // The unterminated tail at the end of the body, if any; leaves the buffer empty.
    std::optional<std::string> take_remainder();

  private:
    std::size_t limit_;
    std::string buffer_;
    std::size_t consumed_ = 0;
    std::size_t scanned_ = 0;  // no line feed before this offset past consumed_
};

// The payload of a server-sent event "data:" line (one trailing CR and one space after the colon
// removed); nothing for any other line.
std::optional<std::string_view> sse_data_payload(std::string_view line) noexcept;

}  // namespace kesto::models
