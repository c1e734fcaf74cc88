#include "kesto-workspace/file_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesto::workspace {
namespace {

struct Ranked {
    std::vector<FileSearchMatch> list;
    std::uint64_t matched = 0;
};

Ranked rank(std::string_view query, const std::vector<std::string>& candidates,
            std::size_t limit = 100) {
    const bool sensitive = has_uppercase_letter(query);
    const std::string folded = fold_search_text(query, sensitive);
    Ranked out;
    for (const auto& c : candidates) {
        score_file_candidate(folded, c, sensitive, limit, out.list, out.matched);
    }
    return out;
}

std::optional<std::int64_t> score_of(std::string_view query, const std::string& candidate) {
    auto ranked = rank(query, {candidate});
    if (ranked.list.empty()) return std::nullopt;
    return ranked.list[0].score;
}

TEST(FileSearchFold, DecomposesDropsMarksAndLowercases) {
    EXPECT_EQ(fold_search_text("CAF\xC3\x89.md", false), "cafe.md");
    EXPECT_EQ(fold_search_text("CAF\xC3\x89.md", true), "CAFE.md");
    EXPECT_EQ(fold_search_text("\xC3\xA9", false), "e");
    // Full lowercase mapping: capital I with dot above becomes i and a combining dot, whose mark
    // was already dropped by the decomposition.
    EXPECT_EQ(fold_search_text("\xC4\xB0", false), "i");
    // Hangul syllables decompose into their jamo.
    EXPECT_EQ(fold_search_text("\xEA\xB0\x80", false), "\xE1\x84\x80\xE1\x85\xA1");
    EXPECT_TRUE(has_uppercase_letter("Main"));
    EXPECT_TRUE(has_uppercase_letter("\xC3\x89t\xC3\xA9"));
    EXPECT_FALSE(has_uppercase_letter("main.rs"));
}

TEST(FileSearchScore, WholeQueryAndTokenTiersGiveTheirScores) {
    struct Case {
        std::string query;
        std::string candidate;
        std::optional<std::int64_t> score;
    };
    const std::vector<Case> cases = {
        {"main.rs", "src/main.rs", 50000 - 11},               // name equals
        {"src/main.rs", "src/main.rs", 49000 - 11},           // path equals
        {"main.rs", "src/main.rs.bak", 45000 + 7 - 11 - 15},  // name begins
        {"ain", "src/main.rs", 42000 - 10 - 11},              // in name
        {"src/m", "src/main.rs", 39000 + 5 - 11},             // path begins
        {"c/main", "src/main.rs", 36000 - 5 * 2 - 11},        // in path
        {"Main", "main.rs", std::nullopt},                    // case-sensitive
        {"main", "Main.txt", 45000 + 4 - 8 - 8},
        {"caf\xC3\xA9", "cafe.txt", 45000 + 4 - 8 - 8},
        {"cafe", "CAF\xC3\x89.md", 45000 + 4 - 7 - 7},
        {"fbr", "foo_bar.rs", 9950},
        {"foo bar", "src/foo/bar.rs", 13000 - 3 * 4 + 18000 + 3 - 6 - 14},
        {"foo bar", "foo/qux.rs", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(score_of(c.query, c.candidate), c.score) << c.query << " on " << c.candidate;
    }
    // A token still matches as a fuzzy subsequence of the name.
    EXPECT_TRUE(score_of("bar", "baz.rs").has_value());
    EXPECT_EQ(fuzzy_subsequence_score("fbr", "foo_bar.rs"), 7960);
    EXPECT_FALSE(fuzzy_subsequence_score("", "x"));
    EXPECT_FALSE(fuzzy_subsequence_score("abc", "ab"));
    EXPECT_FALSE(fuzzy_subsequence_score("ba", "ab"));
}

TEST(FileSearchRanking, OrdersByScoreNameAndPathWithinTheLimit) {
    auto equal = rank("lib.rs", {"b/lib.rs", "a/lib.rs", "lib.rsx"});
    ASSERT_EQ(equal.list.size(), 3u);
    EXPECT_EQ(equal.list[0].path, "a/lib.rs");
    EXPECT_EQ(equal.list[1].path, "b/lib.rs");
    EXPECT_EQ(equal.list[2].path, "lib.rsx");
    EXPECT_EQ(equal.list[0].name, "lib.rs");

    auto limited = rank("x", {"a/x", "b/x"}, 1);
    ASSERT_EQ(limited.list.size(), 1u);
    EXPECT_EQ(limited.list[0].path, "a/x");
    EXPECT_EQ(limited.matched, 2u);

    auto empty = rank("", {"z", "b/y", "a", "c/a"}, 3);
    ASSERT_EQ(empty.list.size(), 3u);
    EXPECT_EQ(empty.list[0].path, "a");
    EXPECT_EQ(empty.list[1].path, "c/a");
    EXPECT_EQ(empty.list[2].path, "b/y");
    EXPECT_EQ(empty.matched, 4u);
}

TEST(FileSearchFilter, KeepsGeneratedOutputExcludedAndSensitivePathsOut) {
    for (const char* generated :
         {"build/x.txt", "a/target/y", "DerivedData/z", ".build/q", "Foo.app/Contents",
          "Assets.xcassets/a.png", "App.xcodeproj/project.pbxproj", "X.FRAMEWORK/h"}) {
        EXPECT_TRUE(is_generated_path(generated)) << generated;
    }
    for (const char* ordinary : {"Build/x.txt", "targets/x.txt", ".gitignore", "a/..", "app"}) {
        EXPECT_FALSE(is_generated_path(ordinary)) << ordinary;
    }
    auto excludes = compile_excludes({"vendor/**"});
    ASSERT_TRUE(excludes);
    struct Case {
        std::string entry;
        std::size_t depth;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"/w", 0, true},
        {"/w/src/a.rs", 2, true},
        {"/w/build", 1, false},
        {"/w/a%20b.txt", 1, false},
        {"/w/.git", 1, false},
        {"/w/vendor/x", 2, false},
        {"/elsewhere/a", 1, false},
        {"/w/Build/x.txt", 2, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_search_entry_filter(c.entry, c.depth, "/w", *excludes), c.kept) << c.entry;
    }
}

}  // namespace
}  // namespace kesto::workspace
