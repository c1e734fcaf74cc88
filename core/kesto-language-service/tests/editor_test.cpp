#include "kesto-language-service/editor.h"

#include <gtest/gtest.h>

namespace kesto::lsp {
namespace {

using nlohmann::json;

TEST(CompletionRange, StartsAtTheWordBeforeThePosition) {
    const struct {
        std::string text;
        std::uint32_t line, character;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // start, end character
        std::string error;
    } cases[] = {
        {"ab\r\n", 0, 2, std::pair{0, 2}, ""},
        {"abc\n", 1, 0, std::pair{0, 0}, ""},
        {"abc\n", 1, 1, std::nullopt, "completion UTF-16 position"},
        {"abc\n", 2, 0, std::nullopt, "completion line"},
        {"x.ab_1", 0, 6, std::pair{2, 6}, ""},
        {"  a", 0, 3, std::pair{2, 3}, ""},
        {"a ", 0, 2, std::pair{2, 2}, ""},
        {"caf\xC3\xA9\xCE\xB1", 0, 5, std::pair{0, 5}, ""},
        {"(\xF0\x9F\x98\x80x", 0, 4, std::pair{3, 4}, ""},
        {"\xF0\x90\x90\x80y", 0, 3, std::pair{0, 3}, ""},  // a letter outside the basic plane
        {"\xF0\x9F\x98\x80", 0, 1, std::nullopt, "completion UTF-16 position"},
        {"", 0, 0, std::pair{0, 0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto range = editor::completion_range(c.text, c.line, c.character);
        if (c.range) {
            ASSERT_TRUE(range) << range.error().display();
            EXPECT_EQ(range->start.line, c.line);
            EXPECT_EQ(range->start.character, c.range->first);
            EXPECT_EQ(range->end.character, c.range->second);
        } else {
            ASSERT_FALSE(range);
            EXPECT_EQ(range.error().display(), "invalid workspace path: " + c.error);
        }
    }
}

CompletionItem item(json raw) {
    auto decoded = decode_completion_item(json(raw));
    EXPECT_TRUE(decoded) << raw.dump();
    return *decoded;
}

TEST(CompletionItems, NormaliseToOneBoundedEditWithTheirStrongestReason) {
    const contract::KAPRange at{{0, 2}, {0, 4}};
    const json range = {{"start", {{"line", 1}, {"character", 0}}},
                        {"end", {{"line", 1}, {"character", 3}}}};
    const json longer = {{"start", {{"line", 1}, {"character", 0}}},
                         {"end", {{"line", 1}, {"character", 5}}}};
    const std::string long_label(1100, 'l');
    const struct {
        json raw;
        std::string new_text;
        std::uint64_t end;
        std::optional<std::string> reason;
        contract::KAPEditorInsertFormat format;
    } cases[] = {
        {{{"label", long_label}},
         long_label,
         4,
         std::nullopt,
         contract::KAPEditorInsertFormat::plain},
        {{{"label", "a"}, {"insertText", "ab($1)"}, {"insertTextFormat", 2}},
         "ab($1)",
         4,
         std::nullopt,
         contract::KAPEditorInsertFormat::snippet},
        {{{"label", "a"}, {"textEdit", {{"range", range}, {"newText", "abc"}}}},
         "abc",
         3,
         std::nullopt,
         contract::KAPEditorInsertFormat::plain},
        {{{"label", "a"}, {"command", {{"title", "t"}, {"command", "c"}}}, {"insertTextFormat", 3}},
         "a",
         4,
         "This completion uses an unsupported text format.",
         contract::KAPEditorInsertFormat::plain},
        {{{"label", "a"}, {"command", {{"title", "t"}, {"command", "c"}}}},
         "a",
         4,
         "This completion requires an unsupported command.",
         contract::KAPEditorInsertFormat::plain},
        {{{"label", "a"}, {"textEdit", {{"newText", "x"}, {"insert", longer}, {"replace", range}}}},
         "x",
         3,
         "Invalid completion edit ranges.",
         contract::KAPEditorInsertFormat::plain},
        {{{"label", "a"}, {"textEdit", {{"newText", "x"}, {"insert", range}, {"replace", longer}}}},
         "x",
         5,
         std::nullopt,
         contract::KAPEditorInsertFormat::plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.dump().substr(0, 200));
        const auto out = editor::normalize_completion(item(c.raw), "h1", at, true);
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(out->handle, "h1");
        EXPECT_TRUE(out->resolved);
        ASSERT_TRUE(out->edit);
        EXPECT_EQ(out->edit->newText, c.new_text);
        EXPECT_EQ(out->edit->range.end.character, c.end);
        EXPECT_EQ(out->unavailableReason, c.reason);
        EXPECT_EQ(out->insertFormat, c.format);
        EXPECT_LE(out->label.size(), 1024u);
    }
    // A 4097-byte detail whose last two bytes form one character keeps 4095 bytes.
    const auto cut = editor::normalize_completion(
        item({{"label", "a"},
              {"detail", std::string(4095, 'd') + "\xC3\xA9"},
              {"documentation", {{"kind", "markdown"}, {"value", "**b**"}}}}),
        "h", at, false);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->detail->size(), 4095u);
    EXPECT_EQ(cut->documentation, "**b**");

    // Limits fail the item; the values at the limit pass.
    const auto edits = [](std::size_t count, std::size_t each) {
        json list = json::array();
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back({{"range",
                             {{"start", {{"line", 0}, {"character", 0}}},
                              {"end", {{"line", 0}, {"character", 0}}}}},
                            {"newText", std::string(each, 'e')}});
        }
        return list;
    };
    const struct {
        json raw;
        bool passes;
    } limits[] = {
        {{{"label", "a"}, {"additionalTextEdits", edits(128, 1)}}, true},
        {{{"label", "a"}, {"additionalTextEdits", edits(129, 1)}}, false},
        {{{"label", "a"}, {"insertText", std::string(131072, 'i')}}, true},
        {{{"label", "a"}, {"insertText", std::string(131073, 'i')}}, false},
        {{{"label", "a"}, {"additionalTextEdits", edits(2, 65536)}}, true},
        {{{"label", "a"}, {"additionalTextEdits", edits(2, 65537)}}, false},
    };
    for (const auto& l : limits) {
        const auto out = editor::normalize_completion(item(l.raw), "h", at, false);
        EXPECT_EQ(static_cast<bool>(out), l.passes);
        if (!out) {
            EXPECT_EQ(out.error().kind, LanguageServiceError::Kind::OutputLimitExceeded);
        }
    }
    EXPECT_EQ(editor::normalize_completion(item({{"label", ""}}), "h", at, false).error().display(),
              "language server protocol failed: empty completion label");
}

}  // namespace
}  // namespace kesto::lsp
