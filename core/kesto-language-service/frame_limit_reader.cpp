#include "kesto-language-service/frame_limit_reader.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "kesto-support/ascii.h"
#include "kesto-support/utf8.h"

namespace kesto::lsp {

namespace {

IoError frame_error() {
    return {IoKind::InvalidData, kFrameLimitMessage};
}

// An optional single '+', then ASCII digits only, fitting in 64 bits.
bool parse_length(std::string_view text, std::uint64_t& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

}  // namespace

FrameLimitReader::FrameLimitReader(Source source) : source_(std::move(source)) {
    header_.reserve(kMaxHeaderBlockBytes);
}

support::Expected<std::size_t, IoError> FrameLimitReader::read(std::string& buffer,
                                                               std::size_t max_bytes) {
    if (failed_) return support::unexpected(frame_error());
    const std::size_t before = buffer.size();
    buffer.resize(before + max_bytes);
    auto got = source_(std::span<char>(buffer.data() + before, max_bytes));
    if (!got) {
        buffer.resize(before);
        return got;
    }
    buffer.resize(before + *got);
    for (std::size_t i = before; i < buffer.size(); ++i) {
        if (body_left_ > 0) {
            // Body bytes are only counted; skip the whole run at once.
            const std::uint64_t run = std::min<std::uint64_t>(body_left_, buffer.size() - i);
            body_left_ -= run;
            i += static_cast<std::size_t>(run) - 1;
            continue;
        }
        if (header_.size() >= kMaxHeaderBlockBytes) {
            failed_ = true;
            break;
        }
        header_.push_back(buffer[i]);
        if (header_.size() >= 4 && header_.compare(header_.size() - 4, 4, "\r\n\r\n") == 0) {
            const auto length = announced_length();
            if (!length) {
                failed_ = true;
                break;
            }
            body_left_ = *length;
            header_.clear();
        }
    }
    if (failed_) {
        buffer.resize(before);
        return support::unexpected(frame_error());
    }
    return *got;
}

std::optional<std::uint64_t> FrameLimitReader::announced_length() const {
    if (!support::is_valid_utf8(header_)) return std::nullopt;
    std::string_view rest(header_);
    bool seen = false;
    std::uint64_t length = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        if (line.empty()) continue;
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) return std::nullopt;
        if (!support::equal_ignoring_ascii_case(line.substr(0, colon), "Content-Length")) continue;
        if (seen) return std::nullopt;
        seen = true;
        if (!parse_length(line.substr(colon + 2), length)) return std::nullopt;
    }
    if (!seen || length > kMaxFrameBodyBytes) return std::nullopt;
    return length;
}

}  // namespace kesto::lsp
