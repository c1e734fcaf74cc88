// The review-decline check and the answer-language verdict.

#include <gtest/gtest.h>

#include <string>

#include "kesto-core/models/text_checks.h"

namespace kesto::core {
namespace {

using language::LanguageVerdict;
using language::TextSignals;
using protocol::ResponseLanguage;

TEST(SuppressesReview, Phrases) {
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"explain main.c but DO NOT REVIEW the changes", true},
        {"Don\u2019t Analyze anything", true},
        {"no reviewers needed", true},
        {"dont review", true},
        {"dont inspect this", false},
        {"dont analyze this", false},
        {"don\u2018t review", false},
        {"do  not review", false},
        {"review the current changes", false},
        {"请不要审查当前改动", true},
        {"无需评审", true},
        {"审查当前改动", false},
        // Full lower-casing: the dotted capital I becomes "i" plus a combining dot.
        {"DON'T REV\u0130EW", false},
        {"WITHOUT INSPECTING", true},
    };
    for (const auto& [clause, declines] : cases) {
        EXPECT_EQ(run_policy::suppresses_review(clause), declines) << clause;
    }
}

TEST(TextSignals, Tokens) {
    struct Case {
        const char* text;
        TextSignals expected;
    };
    const Case cases[] = {
        {"(hello),", {0, 5, 1}},
        {"don't", {0, 4, 1}},
        {"a12", {0, 1, 0}},
        {"src/main.c", {0, 0, 0}},
        {"C:\\dir", {0, 0, 0}},
        {"https://example.test", {0, 0, 0}},
        {"www.example.test", {0, 0, 0}},
        {"www", {0, 3, 1}},
        {"\"!!", {0, 0, 0}},
        {"中文ab字", {3, 2, 1}},
        {"\xf0\xa0\x80\x80", {1, 0, 0}},  // U+20000
        {"\xff"
         "ab",
         {0, 2, 1}},
    };
    for (const auto& c : cases) {
        TextSignals signals;
        language::collect_token_signals(c.text, signals);
        EXPECT_EQ(signals, c.expected) << c.text;
    }
}

TEST(TextSignals, ProseOnly) {
    struct Case {
        const char* text;
        TextSignals expected;
    };
    const Case cases[] = {
        {"one two\r\nthree", {0, 11, 3}},
        {"see `inline code here` now", {0, 6, 2}},
        {"a `b\nc` d", {0, 2, 0}},  // inline code ends with its line
        {"before\n```\nhidden words\n~~~\nafter", {0, 11, 2}},
        {"  ```cpp\nint x;\n```\nok", {0, 2, 1}},
        {"hello\u3000world", {0, 10, 2}},  // ideographic space splits tokens
        {"hello\n", {0, 5, 1}},
    };
    for (const auto& c : cases) {
        TextSignals signals;
        language::collect_text_signals(c.text, signals);
        EXPECT_EQ(signals, c.expected) << c.text;
    }
}

std::string checks_words(int count, int letters_each) {
    std::string out;
    for (int i = 0; i < count; ++i) out += std::string(letters_each, 'a') + " ";
    return out;
}

std::string han(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "中";
    return out;
}

TEST(TextLanguageVerdict, Thresholds) {
    struct Case {
        std::string text;
        ResponseLanguage language;
        LanguageVerdict expected;
    };
    const Case cases[] = {
        {std::string(59, 'a'), ResponseLanguage::ZhHans, LanguageVerdict::Undecided},
        {std::string(59, 'a'), ResponseLanguage::En, LanguageVerdict::Undecided},
        {checks_words(10, 6), ResponseLanguage::ZhHans, LanguageVerdict::Mismatch},
        {checks_words(10, 6), ResponseLanguage::En, LanguageVerdict::NoMismatch},
        {han(30) + " " + std::string(30, 'a'), ResponseLanguage::En, LanguageVerdict::Mismatch},
        {han(30) + " " + std::string(31, 'a'), ResponseLanguage::En, LanguageVerdict::NoMismatch},
        {han(5) + " " + checks_words(8, 6) + std::string(12, 'b'), ResponseLanguage::ZhHans,
         LanguageVerdict::Mismatch},
        {han(6) + " " + checks_words(8, 6) + std::string(12, 'b'), ResponseLanguage::ZhHans,
         LanguageVerdict::NoMismatch},
        {han(5) + " " + checks_words(6, 6) + std::string(24, 'b'), ResponseLanguage::ZhHans,
         LanguageVerdict::NoMismatch},
        {"```\n" + checks_words(20, 6) + "\n```\n" + han(10), ResponseLanguage::En,
         LanguageVerdict::Undecided},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(language::text_language_verdict(c.text, c.language), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace kesto::core
