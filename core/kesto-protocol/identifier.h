#pragma once

// The three identifier grammars of the agent core, and the workspace-and-session check that most
// session requests start with. Every component that receives, stores or looks up an identifier
// calls these predicates, so they are the one definition of the grammars.

#include <optional>
#include <string_view>

namespace kesto::protocol {

// The result of a parameter validator: valid, or the one fixed English text of its first failing
// check. The text comes from the validator's static table (it must have static storage duration)
// and never contains the offending value; the error mapping compares it byte for byte.
class ValidationMessage {
  public:
    constexpr ValidationMessage() noexcept = default;  // valid

    static constexpr ValidationMessage valid() noexcept { return ValidationMessage(); }
    static constexpr ValidationMessage invalid(std::string_view text) noexcept {
        return ValidationMessage(text);
    }

    constexpr bool is_valid() const noexcept { return !text_.has_value(); }
    // The failure text; empty when valid.
    constexpr std::string_view text() const noexcept { return text_.value_or(std::string_view()); }

    friend constexpr bool operator==(const ValidationMessage&,
                                     const ValidationMessage&) noexcept = default;

  private:
    constexpr explicit ValidationMessage(std::string_view text) noexcept : text_(text) {}

    std::optional<std::string_view> text_;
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
