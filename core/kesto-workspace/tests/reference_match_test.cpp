#include "kesto-workspace/reference_match.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kesto::workspace {
namespace {

using MatchKind = protocol::CodeReferenceMatchKind;

TEST(ReferenceMatching, FirstApplicableRuleDecidesKindAndScore) {
    struct Case {
        std::string reference;
        std::string candidate;
        std::optional<MatchKind> kind;
        std::uint64_t score = 0;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases = {
        {"src/Main.rs", "src/main.rs", MatchKind::Exact, max},
        {"SRC/\xC3\x89t\xC3\xA9.rs", "src/\xC3\xA9t\xC3\xA9.rs", MatchKind::Exact, max},
        {"core/lib.rs", "crates/core/lib.rs", MatchKind::Suffix, 11},
        {"core/lib.rs", "crates/xcore/lib.rs", MatchKind::FileName, 6},
        {"lib.rs", "crates/core/lib.rs", MatchKind::FileName, 6},
        {"LIB.RS", "crates/core/lib.rs", MatchKind::FileName, 6},
        {"parser.rs", "src/parse.rs", std::nullopt},
        {"ab.rs", "ab.py", std::nullopt},
        {"a.r", "b.r", std::nullopt},
        {".r", "x.r", std::nullopt},
        {"util.rs", "src/my_util.rs", MatchKind::Fuzzy, 9994},
        // p at 0 (10 + 8 at the start), r at 2 (10), then s e . r s each adjacent (25 each, and
        // r follows a "." for 8 more): 161, minus the one byte parse.rs has over prse.rs.
        {"prse.rs", "src/parse.rs", MatchKind::Fuzzy, 160},
        {"src/", "src/a", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = match_reference_candidate(c.reference, c.candidate);
        ASSERT_EQ(m.has_value(), c.kind.has_value()) << c.reference << " vs " << c.candidate;
        if (!m) continue;
        EXPECT_EQ(m->kind, *c.kind) << c.reference << " vs " << c.candidate;
        EXPECT_EQ(m->score, c.score) << c.reference << " vs " << c.candidate;
        EXPECT_EQ(m->path, c.candidate);
    }
}

TEST(ReferenceMatching, RankingKeepsTheBestKindOrdersAndCuts) {
    std::vector<ReferenceMatch> matches = {
        {"b/lib.rs", MatchKind::FileName, 6},
        {"a/lib.rs", MatchKind::FileName, 6},
        {"x/lib.rsx", MatchKind::Fuzzy, 9000},
        {"c/lib.rs", MatchKind::FileName, 6},
    };
    EXPECT_TRUE(rank_reference_matches(matches, 2));
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].path, "a/lib.rs");
    EXPECT_EQ(matches[1].path, "b/lib.rs");

    std::vector<ReferenceMatch> one_exact = {{"a.rs", MatchKind::Exact, 1}};
    for (int i = 0; i < 10; ++i)
        one_exact.push_back({"f" + std::to_string(i), MatchKind::Fuzzy, 5});
    EXPECT_FALSE(rank_reference_matches(one_exact, 50));
    ASSERT_EQ(one_exact.size(), 1u);
    EXPECT_EQ(one_exact[0].kind, MatchKind::Exact);
}

}  // namespace
}  // namespace kesto::workspace
