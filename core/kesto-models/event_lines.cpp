#include "kesto-models/event_lines.h"

#include <cstring>

namespace kesto::models {

void EventLineBuffer::append(std::string_view chunk) {
    buffer_.append(chunk);
}

support::Expected<std::optional<std::string_view>, ModelError> EventLineBuffer::next_line() {
    const char* start = buffer_.data() + consumed_;
    const std::size_t available = buffer_.size() - consumed_;
    const void* found =
        scanned_ < available ? std::memchr(start + scanned_, '\n', available - scanned_) : nullptr;
    if (found != nullptr) {
        const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - start);
        if (length > limit_)
            return support::unexpected(ModelError::invalid_stream(stream_error::kOversizedEvent));
        consumed_ += length + 1;
        scanned_ = 0;
        return std::optional<std::string_view>(std::string_view(start, length));
    }
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    scanned_ = buffer_.size();
    if (buffer_.size() > limit_)
        return support::unexpected(ModelError::invalid_stream(stream_error::kOversizedEvent));
    return std::optional<std::string_view>();
}

std::optional<std::string> EventLineBuffer::take_remainder() {
    std::string tail = buffer_.substr(consumed_);
    buffer_.clear();
    consumed_ = 0;
    scanned_ = 0;
    if (tail.empty()) return std::nullopt;
    return tail;
}

std::optional<std::string_view> sse_data_payload(std::string_view line) noexcept {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) return std::nullopt;
    line.remove_prefix(5);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line;
}

}  // namespace kesto::models
