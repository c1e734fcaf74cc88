#pragma once

// The three identifier grammars of the agent core, and the workspace-and-session check that most
// session requests start with. Every component that receives, stores or looks up an identifier
// calls these predicates, so they are the one definition of the grammars.

#include <optional>
#include <string_view>

namespace kesto::protocol {

// The result of a parameter validator: valid, or the one fixed English text of its first failing
// check together with the reason code that the application tells it apart by ("invalidParams" for
// the failures it does not tell apart). Both come from the validator's static table (they must have
// static storage duration) and the text never contains the offending value.
class ValidationMessage {
  public:
    static constexpr std::string_view kGeneralReasonCode = "invalidParams";

    constexpr ValidationMessage() noexcept = default;  // valid

    static constexpr ValidationMessage valid() noexcept { return ValidationMessage(); }
    static constexpr ValidationMessage invalid(
        std::string_view text, std::string_view reason_code = kGeneralReasonCode) noexcept {
        return ValidationMessage(text, reason_code);
    }

    constexpr bool is_valid() const noexcept { return !text_.has_value(); }
    // The failure text; empty when valid.
    constexpr std::string_view text() const noexcept { return text_.value_or(std::string_view()); }
    // The failure's reason code; empty when valid.
    constexpr std::string_view reason_code() const noexcept { return reason_code_; }

    friend constexpr bool operator==(const ValidationMessage&,
                                     const ValidationMessage&) noexcept = default;

  private:
    constexpr ValidationMessage(std::string_view text, std::string_view reason_code) noexcept
        : text_(text), reason_code_(reason_code) {}

    std::optional<std::string_view> text_;
    std::string_view reason_code_;
};

// 1 to 128 bytes of [0-9A-Za-z._-], and neither "." nor "..": workspaces, sessions, stored records
// and request keys.
bool is_valid_durable_identifier(std::string_view text) noexcept;

// As durable, but at most 100 bytes: runs.
bool is_valid_run_identifier(std::string_view text) noexcept;

// A durable identifier, or "m:" followed by exactly 20 lowercase hexadecimal digits (the form the
// agent core derives for the messages it stores itself).
bool is_valid_message_identifier(std::string_view text) noexcept;

namespace session {

// Valid when both are durable identifiers; either failure gives the same message, so the caller
// cannot tell which of the two was wrong.
ValidationMessage validate_session_identifiers(std::string_view workspace_id,
                                               std::string_view session_id) noexcept;

}  // namespace session

}  // namespace kesto::protocol
