#include "kesto-session-store/title.h"

#include "kesto-support/utf8.h"

namespace kesto::store::history {

namespace {

support::Expected<void, SessionStoreError> corrupt(std::string_view detail) {
    return support::unexpected(SessionStoreError::corrupt(detail));
}

const std::string* text_member(const nlohmann::json& payload, const char* key) {
    if (!payload.is_object()) return nullptr;
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

std::optional<TitleSource> parse_title_source(std::string_view name) noexcept {
    const auto& names = protocol::read::EnumTraits<TitleSource>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<TitleSource>(i);
    }
    return std::nullopt;
}

std::string fallback_title(std::string_view query_text) {
    std::string out;
    std::size_t characters = 0;
    bool pending_space = false;
    for (std::size_t at = 0; at < query_text.size() && characters < kMaxFallbackTitleCharacters;) {
        const support::CodePoint c = support::decode_utf8_at(query_text, at);
        if (support::is_unicode_white_space(c.value)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) {
                out.push_back(' ');
                pending_space = false;
                if (++characters == kMaxFallbackTitleCharacters) break;
            }
            // Whole characters only: a cut never splits a multi-byte sequence.
            out.append(query_text.substr(at, c.length));
            ++characters;
        }
        at += c.length;
    }
    if (out.empty()) return std::string(kDefaultTitle);
    return out;
}

support::Expected<void, SessionStoreError> set_title(SessionTitle& title,
                                                     const nlohmann::json& payload,
                                                     TitleSource default_source) {
    const std::string* text = text_member(payload, "title");
    if (text == nullptr || text->empty()) return corrupt(kTitleMissing);

    TitleSource source = default_source;
    if (const std::string* name = text_member(payload, "titleSource")) {
        const auto parsed = parse_title_source(*name);
        if (!parsed) return corrupt(kTitleSourceInvalid);
        source = *parsed;
    }

    std::optional<std::string> source_message;
    if (const std::string* based_on = text_member(payload, "basedOnMessageId")) {
        if (source == TitleSource::User) return corrupt(kManualTitleWithSource);
        source_message = *based_on;
    } else if (source != TitleSource::Placeholder && source != TitleSource::User) {
        return corrupt(kAutomaticTitleWithoutSource);
    }

    const std::string_view trimmed = support::trim_unicode_white_space(*text);
    if (trimmed.empty() || trimmed.size() > kMaxTitleBytes) return corrupt(kTitleLength);

    title.text = std::string(trimmed);
    title.source = source;
    title.source_message = std::move(source_message);
    return {};
}

TitleSource created_title_source(const nlohmann::json& payload) noexcept {
    const std::string* text = text_member(payload, "title");
    return text != nullptr && *text == kDefaultTitle ? TitleSource::Placeholder : TitleSource::User;
}

support::Expected<void, SessionStoreError> apply_query_fallback_title(
    SessionTitle& title, bool has_visible_messages, std::string fallback,
    std::string_view query_message_id) {
    if (has_visible_messages || title.source != TitleSource::Placeholder) {
        return corrupt(kFallbackNotFirstQuery);
    }
    title = SessionTitle{std::move(fallback), TitleSource::Fallback, std::string(query_message_id)};
    return {};
}

support::Expected<void, SessionStoreError> apply_revision_fallback_title(
    SessionTitle& title, std::string fallback, std::string_view replacement_message_id) {
    if (title.source == TitleSource::User) return corrupt(kRevisionReplacesManualTitle);
    title = SessionTitle{std::move(fallback), TitleSource::Fallback,
                         std::string(replacement_message_id)};
    return {};
}

nlohmann::json session_created_payload(std::string_view title, TitleSource source,
                                       std::optional<std::string_view> based_on_message_id,
                                       std::optional<support::UtcTime> created_at) {
    nlohmann::json payload = nlohmann::json::object();
    payload["title"] = std::string(title);
    payload["titleSource"] = std::string(protocol::read::enum_name(source));
    if (based_on_message_id) payload["basedOnMessageId"] = std::string(*based_on_message_id);
    if (created_at) payload["createdAt"] = support::format_rfc3339_utc(*created_at);
    return payload;
}

}  // namespace kesto::store::history
