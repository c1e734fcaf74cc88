#pragma once

// Two checks on natural-language text in English or Simplified Chinese: whether a clause of a
// question declines a review, and whether an answer is clearly written in the other language.
// Both are pure and linear in the text.

#include <cstdint>
#include <string>
#include <string_view>

#include "kesto-protocol/enumerations.h"

namespace kesto::core {

namespace run_policy {

// True when the clause is empty or holds a decline phrase after full Unicode lower-casing.
bool suppresses_review(std::string_view clause);

}  // namespace run_policy

namespace language {

struct TextSignals {
    std::uint64_t han_characters = 0;
    std::uint64_t latin_letters = 0;
    std::uint64_t latin_words = 0;  // runs of two or more ASCII letters

    friend bool operator==(const TextSignals&, const TextSignals&) = default;
};

// Adds the signals of the prose: fenced blocks, inline code, paths, web addresses and "www."
// tokens count nothing.
void collect_text_signals(std::string_view text, TextSignals& signals);
// One token without white space.
void collect_token_signals(std::string_view token, TextSignals& signals);

enum class LanguageVerdict : std::uint8_t { Undecided, Mismatch, NoMismatch };

LanguageVerdict text_language_verdict(std::string_view text,
                                      protocol::ResponseLanguage response_language);

}  // namespace language

}  // namespace kesto::core
