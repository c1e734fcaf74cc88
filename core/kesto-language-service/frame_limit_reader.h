// The guard between a language server's standard output and the client framework: every header
// block and announced body length is checked against fixed limits before the framework sees a
// byte, so a server cannot make us hold an unbounded header or allocate an unbounded body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "kesto-language-service/client_error.h"
#include "kesto-support/expected.h"

namespace kesto::lsp {

inline constexpr std::size_t kMaxHeaderBlockBytes = 4096;
inline constexpr std::uint64_t kMaxFrameBodyBytes = 8388608;

class FrameLimitReader {
  public:
    // Reads at most span.size() bytes; 0 at the end of the stream.
    using Source = std::function<support::Expected<std::size_t, IoError>(std::span<char>)>;

    explicit FrameLimitReader(Source source);

    // Reads once from the source, at most `max_bytes`, and appends what it read to `buffer`. On a
    // refused frame nothing of this read is appended and every later call fails without reading.
    // Errors of the source pass through unchanged; the end of the stream is a read of 0 bytes.
    support::Expected<std::size_t, IoError> read(std::string& buffer, std::size_t max_bytes);

    bool failed() const noexcept { return failed_; }

  private:
    // The block's one Content-Length, when the complete header block passes every check.
    std::optional<std::uint64_t> announced_length() const;

    Source source_;
    std::string header_;
    std::uint64_t body_left_ = 0;
    bool failed_ = false;
};

}  // namespace kesto::lsp
