#pragma once

// Small helpers the workspace rules share: ASCII case (from the support library), path
// components, saturating counts and bounded reads.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "kesto-support/ascii.h"
#include "kesto-support/expected.h"

namespace kesto::workspace {

using support::equal_ignoring_ascii_case;
using support::is_ascii;
using support::lower_ascii;

// Calls fn with each "/"-separated component, empty ones included, until it returns false.
template <class Fn>
void for_each_component(std::string_view path, Fn&& fn) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!fn(component) || slash == std::string_view::npos) return;
        start = slash + 1;
    }
}

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Reads `fd` to its end but at most `max` bytes; the errno of a failed read. The buffer grows with
// what the file proves to hold, so a small file never costs a buffer of the largest size.
inline support::Expected<std::string, int> read_at_most(int fd, std::size_t max) {
    constexpr std::size_t kFirstChunk = 16 * 1024;
    std::string bytes;
    std::size_t filled = 0;
    while (filled < max) {
        if (filled == bytes.size()) {
            bytes.resize(std::min(max, std::max(kFirstChunk, bytes.size() * 2)));
        }
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return support::unexpected(errno);
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace kesto::workspace
