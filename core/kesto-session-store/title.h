#pragma once

// A session's title: its text, how it came about and the message it was derived from. Titles
// change only through history events; these are the rules those events must keep.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"
#include "kesto-session-store/session_store_error.h"
#include "kesto-support/expected.h"
#include "kesto-support/rfc3339.h"

namespace kesto::store {

enum class TitleSource { Placeholder, Fallback, Generated, User };

struct SessionTitle {
    std::string text{"New conversation"};
    TitleSource source = TitleSource::Placeholder;
    std::optional<std::string> source_message{};

    friend bool operator==(const SessionTitle&, const SessionTitle&) = default;
};

namespace history {

inline constexpr std::string_view kDefaultTitle = "New conversation";
inline constexpr std::size_t kMaxTitleBytes = 240;
inline constexpr std::size_t kMaxFallbackTitleCharacters = 80;

inline constexpr std::string_view kTitleSourceInvalid = "title source is invalid";
inline constexpr std::string_view kTitleMissing = "title is missing";
inline constexpr std::string_view kAutomaticTitleWithoutSource =
    "automatic title is missing its source message ID";
inline constexpr std::string_view kManualTitleWithSource =
    "manual title cannot carry a source message ID";
inline constexpr std::string_view kTitleLength = "session title must contain 1 to 240 bytes";
inline constexpr std::string_view kFallbackNotFirstQuery =
    "fallback title does not target the first query";
inline constexpr std::string_view kRevisionReplacesManualTitle =
    "query revision attempted to replace a manual title";

std::optional<TitleSource> parse_title_source(std::string_view name) noexcept;

// The query's words joined by single spaces, cut to 80 characters; the default title when the
// query has no word. Not trimmed after the cut, so it may end in a space.
std::string fallback_title(std::string_view query_text);

// Sets `title` from the "title", "titleSource" and "basedOnMessageId" of a payload; a
// "titleSource" that is absent or not a text gives `default_source`. On failure (a corrupt log)
// `title` is left as it was.
support::Expected<void, SessionStoreError> set_title(SessionTitle& title,
                                                     const nlohmann::json& payload,
                                                     TitleSource default_source);

// The title source a "session.created" payload defaults to: placeholder for the exact default
// title (compared before trimming), user for any other.
TitleSource created_title_source(const nlohmann::json& payload) noexcept;

// A "query.committed" fallback title: only for the first query of a session whose title is still
// the placeholder.
support::Expected<void, SessionStoreError> apply_query_fallback_title(
    SessionTitle& title, bool has_visible_messages, std::string fallback,
    std::string_view query_message_id);

// A "query.revised" fallback title: refused over a title the user chose.
support::Expected<void, SessionStoreError> apply_revision_fallback_title(
    SessionTitle& title, std::string fallback, std::string_view replacement_message_id);

// The "session.created" payload: "title", "titleSource", and "basedOnMessageId" and "createdAt"
// when given.
nlohmann::json session_created_payload(std::string_view title, TitleSource source,
                                       std::optional<std::string_view> based_on_message_id,
                                       std::optional<support::UtcTime> created_at);

}  // namespace history

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct EnumTraits<store::TitleSource> {
    static constexpr auto names =
        std::to_array<std::string_view>({"placeholder", "fallback", "generated", "user"});
};

}  // namespace kesto::protocol::read
