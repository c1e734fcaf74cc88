#include "kesto-core/models/text_checks.h"

#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kesto::core {

namespace run_policy {

namespace {

constexpr std::array<std::string_view, 20> kDeclinePhrases = {
    "do not review",
    "don't review",
    "don\u2019t review",
    "dont review",
    "no review",
    "without reviewing",
    "do not inspect",
    "don't inspect",
    "don\u2019t inspect",
    "without inspecting",
    "do not analyze",
    "don't analyze",
    "don\u2019t analyze",
    "without analyzing",
    "不要审查",
    "不要评审",
    "无需审查",
    "无需评审",
    "不审查",
    "不评审",
};

}  // namespace

bool suppresses_review(std::string_view clause) {
    if (clause.empty()) return true;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(clause.data(), static_cast<std::int32_t>(clause.size())));
    text.toLower(icu::Locale::getRoot());
    std::string lowered;
    text.toUTF8String(lowered);
    for (std::string_view phrase : kDeclinePhrases) {
        if (lowered.find(phrase) != std::string::npos) return true;
    }
    return false;
}

}  // namespace run_policy

namespace language {

namespace {

bool is_han(UChar32 c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool is_ascii_letter(UChar32 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ASCII punctuation other than the full stop, the slash, the colon and the backslash.
bool is_strippable(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x21 && u <= 0x2D) || (u >= 0x3B && u <= 0x40) || u == 0x5B ||
           (u >= 0x5D && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

// The code point at `at` (a malformed byte reads as one non-letter), advancing `at`.
UChar32 next_code_point(std::string_view text, std::size_t& at) {
    UChar32 c = 0;
    auto i = static_cast<std::int32_t>(at);
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    at = static_cast<std::size_t>(i);
    return c;
}

bool is_fence_line(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t next = at;
        if (!u_isUWhiteSpace(next_code_point(line, next))) break;
        at = next;
    }
    line.remove_prefix(at);
    return line.starts_with("```") || line.starts_with("~~~");
}

}  // namespace

void collect_token_signals(std::string_view token, TextSignals& signals) {
    while (!token.empty() && is_strippable(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_strippable(token.back())) token.remove_suffix(1);
    if (token.empty()) return;
    if (token.find_first_of("/\\") != std::string_view::npos) return;
    if (token.size() > 3 && token.starts_with("www.")) return;
    std::uint64_t run = 0;
    for (std::size_t at = 0; at < token.size();) {
        const UChar32 c = next_code_point(token, at);
        if (is_han(c)) {
            ++signals.han_characters;
        } else if (is_ascii_letter(c)) {
            ++signals.latin_letters;
            ++run;
            continue;
        }
        if (run >= 2) ++signals.latin_words;
        run = 0;
    }
    if (run >= 2) ++signals.latin_words;
}

void collect_text_signals(std::string_view text, TextSignals& signals) {
    bool inside_fence = false;
    std::string token;
    auto flush = [&] {
        collect_token_signals(token, signals);
        token.clear();
    };
    // An empty piece after a final line feed counts nothing, so it needs no special case.
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        start = end + 1;

        if (is_fence_line(line)) {
            inside_fence = !inside_fence;
        } else if (!inside_fence) {
            bool inside_code = false;
            for (std::size_t at = 0; at < line.size();) {
                const std::size_t from = at;
                const UChar32 c = next_code_point(line, at);
                if (c == '`') {
                    flush();
                    inside_code = !inside_code;
                } else if (inside_code) {
                    continue;
                } else if (u_isUWhiteSpace(c)) {
                    flush();
                } else {
                    token.append(line.substr(from, at - from));
                }
            }
            flush();
        }
        if (last) break;
    }
}

LanguageVerdict text_language_verdict(std::string_view text,
                                      protocol::ResponseLanguage response_language) {
    TextSignals signals;
    collect_text_signals(text, signals);
    const std::uint64_t h = signals.han_characters;
    const std::uint64_t l = signals.latin_letters;
    const std::uint64_t w = signals.latin_words;
    if (h + l < 60) return LanguageVerdict::Undecided;
    const bool mismatch =
        response_language == protocol::ResponseLanguage::ZhHans ? w >= 8 && l > 11 * h : h >= l;
    return mismatch ? LanguageVerdict::Mismatch : LanguageVerdict::NoMismatch;
}

}  // namespace language

}  // namespace kesto::core
