#include "kesto-protocol/session.h"

#include "kesto-protocol/common.h"

namespace kesto::protocol {
namespace {

// The characters with the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts at `text[i]` and moves `i` past it. A malformed sequence
// yields one byte as U+FFFD, which is no white space, so it counts as content.
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (next & 0x3F);
    }
    i += length;
    return c;
}

bool has_content(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        if (!is_white_space(next_code_point(text, i))) return true;
    }
    return false;
}

}  // namespace

namespace session {

ValidationMessage validate_title(std::string_view title) noexcept {
    if (title.size() > kMaxTitleBytes || !has_content(title)) {
        return ValidationMessage::invalid(kInvalidTitleMessage);
    }
    return ValidationMessage::valid();
}

}  // namespace session

ValidationMessage SessionCreateParams::validate() const noexcept {
    if (auto m = validate_workspace_id(workspace_id); !m.is_valid()) return m;
    return session::validate_title(title);
}

ValidationMessage SessionListParams::validate() const noexcept {
    return validate_workspace_id(workspace_id);
}

ValidationMessage SessionClearParams::validate() const noexcept {
    return validate_workspace_id(workspace_id);
}

ValidationMessage SessionReadParams::validate() const noexcept {
    if (auto m = session::validate_session_identifiers(workspace_id, session_id); !m.is_valid()) {
        return m;
    }
    // An empty identifier is given, not absent: only null and a missing key mean "no value".
    if (before_turn_id && !is_valid_message_identifier(*before_turn_id)) {
        return ValidationMessage::invalid(kInvalidBeforeTurnIdMessage);
    }
    if (turn_limit < 1 || turn_limit > kMaxTurnLimit) {
        return ValidationMessage::invalid(kInvalidTurnLimitMessage);
    }
    return ValidationMessage::valid();
}

ValidationMessage SessionRenameParams::validate() const noexcept {
    if (auto m = session::validate_session_identifiers(workspace_id, session_id); !m.is_valid()) {
        return m;
    }
    return session::validate_title(title);
}

ValidationMessage SessionDeleteParams::validate() const noexcept {
    return session::validate_session_identifiers(workspace_id, session_id);
}

ValidationMessage SessionOpenParams::validate() const noexcept {
    return session::validate_session_identifiers(workspace_id, session_id);
}

ValidationMessage SessionCloseParams::validate() const noexcept {
    return session::validate_session_identifiers(workspace_id, session_id);
}

ValidationMessage SessionForkParams::validate() const noexcept {
    // The source session is reported under the name the other session requests use.
    if (auto m = session::validate_session_identifiers(workspace_id, source_session_id);
        !m.is_valid()) {
        return m;
    }
    if (!is_valid_message_identifier(through_turn_id)) {
        return ValidationMessage::invalid(kInvalidThroughTurnIdMessage);
    }
    if (!is_valid_durable_identifier(fork_request_id)) {
        return ValidationMessage::invalid(kInvalidForkRequestIdMessage);
    }
    return session::validate_title(title);
}

ValidationMessage SessionArchivedSetParams::validate() const noexcept {
    return session::validate_session_identifiers(workspace_id, session_id);
}

ValidationMessage SessionPinnedSetParams::validate() const noexcept {
    return session::validate_session_identifiers(workspace_id, session_id);
}

ValidationMessage RunActivityReadParams::validate() const noexcept {
    if (!is_valid_durable_identifier(workspace_id) || !is_valid_durable_identifier(session_id) ||
        !is_valid_run_identifier(run_id)) {
        return ValidationMessage::invalid(kInvalidRunActivityIdentifiersMessage);
    }
    return ValidationMessage::valid();
}

}  // namespace kesto::protocol
