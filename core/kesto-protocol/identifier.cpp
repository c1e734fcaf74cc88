#include "kesto-protocol/identifier.h"

#include <cstddef>

#include "kesto-support/ascii.h"

namespace kesto::protocol {
namespace {

constexpr std::size_t kMaxDurableLength = 128;
constexpr std::size_t kMaxRunLength = 100;
constexpr std::string_view kGeneratedMessagePrefix = "m:";
constexpr std::size_t kGeneratedMessageDigits = 20;

constexpr bool is_identifier_char(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == '_' || c == '-';
}

constexpr bool is_identifier_of_at_most(std::string_view text, std::size_t max_length) noexcept {
    if (text.empty() || text.size() > max_length) return false;
    // "." and ".." would name the current or parent folder when the identifier becomes a path.
    if (text == "." || text == "..") return false;
    for (char c : text) {
        if (!is_identifier_char(c)) return false;
    }
    return true;
}

}  // namespace

bool is_valid_durable_identifier(std::string_view text) noexcept {
    return is_identifier_of_at_most(text, kMaxDurableLength);
}

bool is_valid_run_identifier(std::string_view text) noexcept {
    return is_identifier_of_at_most(text, kMaxRunLength);
}

bool is_valid_message_identifier(std::string_view text) noexcept {
    // The colon is no identifier character, so a text with the generated prefix can only be valid
    // in the generated form; checking that form first keeps the test to one pass.
    if (text.size() >= kGeneratedMessagePrefix.size() &&
        text.substr(0, kGeneratedMessagePrefix.size()) == kGeneratedMessagePrefix) {
        if (text.size() != kGeneratedMessagePrefix.size() + kGeneratedMessageDigits) return false;
        for (char c : text.substr(kGeneratedMessagePrefix.size())) {
            if (!support::is_lower_hex_digit(c)) return false;
        }
        return true;
    }
    return is_valid_durable_identifier(text);
}

namespace session {

ValidationMessage validate_session_identifiers(std::string_view workspace_id,
                                               std::string_view session_id) noexcept {
    if (!is_valid_durable_identifier(workspace_id) || !is_valid_durable_identifier(session_id)) {
        return ValidationMessage::invalid(
            "workspaceId and sessionId must be valid durable identifiers");
    }
    return ValidationMessage::valid();
}

}  // namespace session

}  // namespace kesto::protocol
