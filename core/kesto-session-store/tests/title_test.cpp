#include "kesto-session-store/title.h"

#include <gtest/gtest.h>

#include "kesto-session-store/tests/support/store_records.h"

namespace kesto::store {
namespace {

using test_support::utc;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(FallbackTitleTest, WordsJoinedAndCutToEightyCharacters) {
    struct Case {
        std::string query;
        std::string title;
    };
    const Case cases[] = {
        {"  hello\t\nworld", "hello world"},
        {" \t\n ", "New conversation"},
        {"", "New conversation"},
        {repeat("a", 100), repeat("a", 80)},
        {repeat("a", 79) + " more words", repeat("a", 79) + " "},
        {repeat("a", 79) + "  ", repeat("a", 79)},
        {repeat("a", 80) + " more", repeat("a", 80)},
        // Four-byte characters count once each: 80 of them are 320 bytes.
        {repeat("😀", 90), repeat("😀", 80)},
        {repeat("é", 79) + "中文", repeat("é", 79) + "中"},
        // Unicode white space separates words too.
        {"a\u00a0b\u3000c\u2028d", "a b c d"},
        {"\u3000x\u3000", "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(history::fallback_title(c.query), c.title) << c.query;
}

TEST(SetTitleTest, RulesInOrder) {
    const std::string corrupt = "session event log is corrupt: ";
    struct Case {
        std::string name;
        nlohmann::json payload;
        TitleSource default_source;
        std::string error;  // "" when accepted
        SessionTitle result;
    };
    using S = TitleSource;
    const Case cases[] = {
        {"trimmed rename", {{"title", "   x"}}, S::User, "", {"x", S::User, std::nullopt}},
        {"not an object", nlohmann::json::array(), S::User, corrupt + "title is missing", {}},
        {"empty title", {{"title", ""}}, S::User, corrupt + "title is missing", {}},
        {"title a number", {{"title", 3}}, S::User, corrupt + "title is missing", {}},
        {"blank title",
         {{"title", " \u3000 "}},
         S::User,
         "session event log is corrupt: session title must contain 1 to 240 bytes",
         {}},
        {"240 bytes", {{"title", repeat("中", 80)}}, S::User, "", {repeat("中", 80), S::User, {}}},
        {"243 bytes",
         {{"title", repeat("中", 81)}},
         S::User,
         corrupt + "session title must contain 1 to 240 bytes",
         {}},
        {"241 bytes after trimming",
         {{"title", "  " + repeat("b", 241) + " "}},
         S::User,
         corrupt + "session title must contain 1 to 240 bytes",
         {}},
        {"generated without message",
         {{"title", "t"}, {"titleSource", "generated"}},
         S::User,
         corrupt + "automatic title is missing its source message ID",
         {}},
        {"fallback without message",
         {{"title", "t"}, {"titleSource", "fallback"}},
         S::User,
         corrupt + "automatic title is missing its source message ID",
         {}},
        {"user with message",
         {{"title", "t"}, {"titleSource", "user"}, {"basedOnMessageId", "m"}},
         S::Placeholder,
         corrupt + "manual title cannot carry a source message ID",
         {}},
        {"placeholder with message",
         {{"title", "t"}, {"titleSource", "placeholder"}, {"basedOnMessageId", "m"}},
         S::User,
         "",
         {"t", S::Placeholder, "m"}},
        {"generated with message",
         {{"title", "t"}, {"titleSource", "generated"}, {"basedOnMessageId", "m:1"}},
         S::User,
         "",
         {"t", S::Generated, "m:1"}},
        {"source a number", {{"title", "t"}, {"titleSource", 3}}, S::User, "", {"t", S::User, {}}},
        {"unknown source",
         {{"title", "t"}, {"titleSource", "auto"}},
         S::User,
         corrupt + "title source is invalid",
         {}},
        // The source is checked before the length.
        {"unknown source, long title",
         {{"title", repeat("b", 300)}, {"titleSource", "Auto"}},
         S::User,
         corrupt + "title source is invalid",
         {}},
        {"message not a text",
         {{"title", "t"}, {"titleSource", "user"}, {"basedOnMessageId", 1}},
         S::Placeholder,
         "",
         {"t", S::User, {}}},
    };
    for (const Case& c : cases) {
        SessionTitle title{"before", S::Generated, "old"};
        const auto result = history::set_title(title, c.payload, c.default_source);
        EXPECT_EQ(result ? std::string() : result.error().message(), c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(title, c.result) << c.name;
        } else {
            EXPECT_EQ(title, (SessionTitle{"before", S::Generated, "old"})) << c.name;
        }
    }
}

TEST(SetTitleTest, CreationDefaultsToPlaceholderOnlyForTheExactDefaultTitle) {
    const nlohmann::json exact = {{"title", "New conversation"}};
    const nlohmann::json padded = {{"title", "  New conversation"}};
    EXPECT_EQ(history::created_title_source(exact), TitleSource::Placeholder);
    EXPECT_EQ(history::created_title_source(padded), TitleSource::User);
    SessionTitle title;
    ASSERT_TRUE(history::set_title(title, padded, history::created_title_source(padded)));
    EXPECT_EQ(title, (SessionTitle{"New conversation", TitleSource::User, std::nullopt}));
}

TEST(SetTitleTest, FallbackTitlesByEvent) {
    SessionTitle title;
    ASSERT_TRUE(history::apply_query_fallback_title(title, false, "hello ", "q1"));
    EXPECT_EQ(title, (SessionTitle{"hello ", TitleSource::Fallback, "q1"}));
    // A second query may not carry one, nor a first query after the user named the session.
    EXPECT_EQ(history::apply_query_fallback_title(title, true, "x", "q2").error().message(),
              "session event log is corrupt: fallback title does not target the first query");
    SessionTitle named{"Mine", TitleSource::User, std::nullopt};
    EXPECT_FALSE(history::apply_query_fallback_title(named, false, "x", "q1"));
    EXPECT_EQ(history::apply_revision_fallback_title(named, "x", "q2").error().message(),
              "session event log is corrupt: query revision attempted to replace a manual title");
    EXPECT_EQ(named.text, "Mine");
    ASSERT_TRUE(history::apply_revision_fallback_title(title, "again", "q3"));
    EXPECT_EQ(title, (SessionTitle{"again", TitleSource::Fallback, "q3"}));
}

TEST(SessionCreatedPayloadTest, WritesWhatIsGiven) {
    EXPECT_EQ(history::session_created_payload("New conversation", TitleSource::Placeholder,
                                               std::nullopt, utc("2024-01-01T00:00:00Z"))
                  .dump(),
              R"({"createdAt":"2024-01-01T00:00:00Z","title":"New conversation",)"
              R"("titleSource":"placeholder"})");
    EXPECT_EQ(
        history::session_created_payload("T", TitleSource::Generated, "m:1", std::nullopt).dump(),
        R"({"basedOnMessageId":"m:1","title":"T","titleSource":"generated"})");
}

}  // namespace
}  // namespace kesto::store
