#include "kesto-models/error.h"

#include <array>
#include <charconv>

#include "kesto-support/ascii.h"
#include "kesto-support/json_reader.h"
#include "kesto-support/utf8.h"

namespace kesto::models {

ModelError ModelError::rate_limited(std::optional<std::uint64_t> retry_after_seconds) {
    ModelError error(ModelErrorKind::rateLimited);
    error.retry_after_ = retry_after_seconds;
    return error;
}

ModelError ModelError::http(std::uint16_t status,
                            std::optional<std::uint64_t> retry_after_seconds) {
    ModelError error(ModelErrorKind::http);
    error.status_ = status;
    error.retry_after_ = retry_after_seconds;
    return error;
}

ModelError ModelError::context_window_exceeded(std::optional<std::uint64_t> limit_tokens) {
    ModelError error(ModelErrorKind::contextWindowExceeded);
    error.context_limit_ = limit_tokens;
    return error;
}

ModelError ModelError::transport(std::string detail) {
    ModelError error(ModelErrorKind::transport);
    error.owned_detail_ = std::move(detail);
    return error;
}

ModelError ModelError::invalid_stream(std::string_view detail) {
    ModelError error(ModelErrorKind::invalidStream);
    error.static_detail_ = detail;
    return error;
}

ModelError ModelError::invalid_request(std::string detail) {
    ModelError error(ModelErrorKind::invalidRequest);
    error.owned_detail_ = std::move(detail);
    return error;
}

ModelError ModelError::invalid_configuration(std::string detail) {
    ModelError error(ModelErrorKind::invalidConfiguration);
    error.owned_detail_ = std::move(detail);
    return error;
}

std::string_view ModelError::detail() const noexcept {
    return kind_ == ModelErrorKind::invalidStream ? static_detail_
                                                  : std::string_view(owned_detail_);
}

std::string_view ModelError::code() const noexcept {
    return model_error_code(kind_);
}

std::string ModelError::message() const {
    switch (kind_) {
        case ModelErrorKind::cancelled:
            return "model request cancelled";
        case ModelErrorKind::missingCredential:
            return "provider authentication is unavailable";
        case ModelErrorKind::rateLimited:
            return "provider rate limited the request";
        case ModelErrorKind::authentication:
            return "provider rejected authentication";
        case ModelErrorKind::http:
            return "provider returned HTTP " + std::to_string(status_);
        case ModelErrorKind::contextWindowExceeded:
            return "provider rejected the request because it exceeds the context window";
        case ModelErrorKind::transport:
            return "provider transport failed: " + owned_detail_;
        case ModelErrorKind::requestTimeout:
            return "model request exceeded its total timeout";
        case ModelErrorKind::streamIdleTimeout:
            return "provider stream exceeded its inactivity timeout";
        case ModelErrorKind::invalidStream:
            return "provider stream was invalid: " + std::string(static_detail_);
        case ModelErrorKind::invalidRequest:
            return "model request history was invalid: " + owned_detail_;
        case ModelErrorKind::invalidConfiguration:
            return "provider configuration was invalid: " + owned_detail_;
    }
    return {};
}

bool operator==(const ModelError& a, const ModelError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.retry_after_ == b.retry_after_ &&
           a.context_limit_ == b.context_limit_ && a.detail() == b.detail();
}

std::string_view model_error_code(ModelErrorKind kind) noexcept {
    static constexpr std::array<std::string_view, 12> kCodes = {
        "cancelled",
        "missingCredential",
        "rateLimited",
        "authentication",
        "http",
        "contextWindowExceeded",
        "transport",
        "requestTimeout",
        "streamIdleTimeout",
        "invalidStream",
        "invalidRequest",
        "invalidConfiguration",
    };
    return kCodes[static_cast<std::size_t>(kind)];
}

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The string at `pointer`; when the pointer does not resolve, the top-level member `key` of an
// object. A value that is there but no string counts as absent, without falling back.
std::optional<std::string> member_text(const nlohmann::json& value, const char* pointer,
                                       const char* key) {
    const nlohmann::json::json_pointer ptr(pointer);
    if (value.contains(ptr)) {
        const auto& found = value.at(ptr);
        if (found.is_string()) return found.get<std::string>();
        return std::nullopt;
    }
    if (value.is_object()) {
        const auto it = value.find(key);
        if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

// A run of digits and commas that reads as a plausible context size.
std::optional<std::uint64_t> limit_of_run(std::string_view run) {
    std::string digits;
    for (char c : run) {
        if (c != ',') digits.push_back(c);
    }
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (value < 4096 || value > 10'000'000) return std::nullopt;
    return value;
}

template <class Visit>
void for_each_run(std::string_view text, Visit visit) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool separator =
            i == text.size() || !((text[i] >= '0' && text[i] <= '9') || text[i] == ',');
        if (!separator) continue;
        if (!visit(text.substr(start, i - start))) return;
        start = i + 1;
    }
}

std::optional<std::uint64_t> find_limit(std::string_view message) {
    for (std::string_view anchor : {"maximum context length", "context window", "maximum"}) {
        const std::size_t at = message.find(anchor);
        if (at == std::string_view::npos) continue;
        std::optional<std::uint64_t> limit;
        for_each_run(message.substr(at + anchor.size()), [&](std::string_view run) {
            limit = limit_of_run(run);
            return !limit;
        });
        if (limit) return limit;
        // Up to 80 bytes before the anchor, started on a character boundary.
        std::size_t from = at > 80 ? at - 80 : 0;
        while (from < at && (static_cast<unsigned char>(message[from]) & 0xC0) == 0x80) ++from;
        for_each_run(message.substr(from, at - from), [&](std::string_view run) {
            if (auto value = limit_of_run(run)) limit = value;
            return true;
        });
        if (limit) return limit;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ContextLimitRejection> classify_context_limit_for_status(std::uint16_t status,
                                                                       std::string_view body) {
    if (status != 400 && status != 413 && status != 422) return std::nullopt;
    if (body.empty() || !support::is_valid_utf8(body)) return std::nullopt;

    std::string code;
    std::string type;
    std::optional<std::string> message;
    if (auto parsed = support::parse_json(body)) {
        code = support::lower_ascii(member_text(*parsed, "/error/code", "code").value_or(""));
        type = support::lower_ascii(member_text(*parsed, "/error/type", "type").value_or(""));
        if (auto text = member_text(*parsed, "/error/message", "message"))
            message = support::lower_ascii(*text);
    }
    const std::string text = message ? std::move(*message) : support::lower_ascii(body);

    const auto structured = [](const std::string& value) {
        return value == "prompt_too_long" || value == "context_length_exceeded" ||
               value == "context_window_exceeded";
    };
    const bool by_phrase =
        ((contains(text, "maximum context length") || contains(text, "context window")) &&
         (contains(text, "exceed") || contains(text, "too long") ||
          contains(text, "larger than"))) ||
        (contains(text, "prompt is too long") &&
         (contains(text, "maximum") || contains(text, "context")));
    if (!structured(code) && !structured(type) && !by_phrase) return std::nullopt;
    return ContextLimitRejection{find_limit(text)};
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    // Optional white space around a header value is not part of it.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(byte == '\t' || (byte >= 0x21 && byte <= 0x7E))) return std::nullopt;
    }
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return seconds;
}

}  // namespace kesto::models
