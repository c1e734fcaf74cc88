#include "kesto-workspace/ignore_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kesto::workspace {
namespace {

TEST(Wildmatch, FollowsGitPatternRules) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"*.o", "a.o", true},        {"*.o", "dir/a.o", false},   {"a?c", "abc", true},
        {"a?c", "a/c", false},       {"**/foo", "foo", true},     {"**/foo", "a/b/foo", true},
        {"a/**/b", "a/b", true},     {"a/**/b", "a/x/y/b", true}, {"a/**/b", "a/xb", false},
        {"abc/**", "abc/x/y", true}, {"abc/**", "abc", false},    {"[a-c]x", "bx", true},
        {"[!a-c]x", "bx", false},    {"[^a-c]x", "dx", true},     {"\\*x", "*x", true},
        {"\\*x", "ax", false},       {"a*b*c", "aXbYc", true},    {"a*b*c", "aXbY/c", false},
        {"x**y", "xay", true},       {"[abc", "[abc", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wildmatch(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
}

// The recursive matcher the rules used to run: exponential on star-heavy patterns, yet plainly
// right on short ones, so it judges the matcher on every short pattern and text.
bool backtracking_wildmatch(std::string_view p, std::size_t pi, std::string_view t,
                            std::size_t ti) {
    while (pi < p.size()) {
        const char c = p[pi];
        if (c == '*') {
            if (pi + 1 < p.size() && p[pi + 1] == '*') {
                std::size_t after = pi;
                while (after < p.size() && p[after] == '*') ++after;
                const bool at_start = pi == 0 || p[pi - 1] == '/';
                if (at_start && after == p.size()) return true;
                if (at_start && p[after] == '/') {
                    for (std::size_t k = ti; k <= t.size(); ++k) {
                        if ((k == ti || t[k - 1] == '/') &&
                            backtracking_wildmatch(p, after + 1, t, k)) {
                            return true;
                        }
                    }
                    return false;
                }
                pi = after - 1;
            }
            for (std::size_t k = ti; k <= t.size(); ++k) {
                if (backtracking_wildmatch(p, pi + 1, t, k)) return true;
                if (k < t.size() && t[k] == '/') return false;
            }
            return false;
        }
        if (ti >= t.size()) return false;
        if (c == '?') {
            if (t[ti] == '/') return false;
            ++pi;
            ++ti;
            continue;
        }
        if (c == '[') {
            std::size_t i = pi + 1;
            const bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
            if (negate) ++i;
            bool found = false;
            bool first = true;
            while (i < p.size() && (first || p[i] != ']')) {
                first = false;
                char low = p[i];
                if (low == '\\' && i + 1 < p.size()) low = p[++i];
                ++i;
                char high = low;
                if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
                    high = p[i + 1];
                    i += 2;
                    if (high == '\\' && i < p.size()) high = p[i++];
                }
                const auto u = static_cast<unsigned char>(t[ti]);
                if (u >= static_cast<unsigned char>(low) && u <= static_cast<unsigned char>(high)) {
                    found = true;
                }
            }
            if (i < p.size()) {
                if (found == negate || t[ti] == '/') return false;
                pi = i + 1;
                ++ti;
                continue;
            }
        }
        char literal = c;
        if (c == '\\' && pi + 1 < p.size()) literal = p[++pi];
        if (t[ti] != literal) return false;
        ++pi;
        ++ti;
    }
    return ti == t.size();
}

// Every string made of up to `most` of the pieces, the empty one included.
std::vector<std::string> every_join_of(const std::vector<std::string>& pieces, std::size_t most) {
    std::vector<std::string> out = {""};
    std::vector<std::size_t> counts = {0};
    for (std::size_t from = 0; from < out.size(); ++from) {
        if (counts[from] == most) continue;
        for (const auto& piece : pieces) {
            out.push_back(out[from] + piece);
            counts.push_back(counts[from] + 1);
        }
    }
    return out;
}

TEST(Wildmatch, AgreesWithPlainBacktrackingOnEveryShortPatternAndText) {
    struct Sweep {
        std::vector<std::string> pattern_pieces;
        std::size_t pattern_pieces_most;
        std::vector<std::string> text_pieces;
        std::size_t text_length;
    };
    // Classes, escapes and "?" in short patterns; stars and slashes ("**/", "/**", "a/**/b") in
    // longer ones; several "**/" with stars between them.
    const std::vector<Sweep> sweeps = {
        {{"a", "*", "/", "?", "[", "]", "!", "\\"}, 4, {"a", "b", "/", "*"}, 4},
        {{"a", "*", "/"}, 6, {"a", "b", "/"}, 6},
        {{"**/", "*", "a", "b", "/", "?"}, 4, {"a", "b", "/"}, 6},
    };
    for (const Sweep& sweep : sweeps) {
        const auto texts = every_join_of(sweep.text_pieces, sweep.text_length);
        for (const auto& pattern : every_join_of(sweep.pattern_pieces, sweep.pattern_pieces_most)) {
            const WildPattern compiled(pattern);
            for (const auto& text : texts) {
                ASSERT_EQ(compiled.matches(text), backtracking_wildmatch(pattern, 0, text, 0))
                    << pattern << " ~ " << text;
            }
        }
    }
}

TEST(IgnoreRules, LastMatchDecidesAndNearerFilesWin) {
    const auto root = std::make_shared<const IgnoreRules>(IgnoreRules::parse(
        "# comment\n*.log\n!keep.log\nbuild/\n/top.txt\ndoc/*.md\ntrailing\\ \n", ""));
    const auto sub = std::make_shared<const IgnoreRules>(IgnoreRules::parse("!*.log\n", "sub"));
    const auto above =
        std::make_shared<const IgnoreRules>(IgnoreRules::parse("ws/skip.txt\n", "", "ws/"));
    IgnoreStack stack;
    stack.push(above);
    stack.push(root);
    stack.push(sub);
    struct Case {
        std::string path;
        bool folder;
        bool ignored;
    };
    const std::vector<Case> cases = {
        {"a.log", false, true},       {"x/keep.log", false, false}, {"sub/a.log", false, false},
        {"build", true, true},        {"build", false, false},      {"x/build", true, true},
        {"top.txt", false, true},     {"x/top.txt", false, false},  {"doc/a.md", false, true},
        {"x/doc/a.md", false, false}, {"trailing ", false, true},   {"skip.txt", false, true},
        {"x/skip.txt", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(stack.ignored(c.path, c.folder), c.ignored) << c.path;
}

TEST(IgnoreRules, StarHeavyRulesAnswerAtOnceOnLongNames) {
    const auto repeat = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out.append(piece);
        return out;
    };
    const std::string a40(40, 'a');
    const std::string a255(255, 'a');
    const std::string b40 = std::string(39, 'a') + "b";
    const std::string b255 = std::string(254, 'a') + "b";
    const std::string twelve = repeat("*a", 12);
    const std::string deep = repeat(a255 + "/", 14);
    struct Case {
        std::string rules;
        std::string path;
        bool folder;
        std::optional<bool> ignored;
    };
    const std::vector<Case> cases = {
        {twelve + "*b", a40, false, std::nullopt},
        {twelve + "*b", a255, false, std::nullopt},
        {twelve + "*b", b40, false, true},
        {twelve + "*b", "x/" + b255, false, true},
        {"*\n!" + twelve + "*b", a255, false, true},
        {"*\n!" + twelve + "*b", b255, false, false},
        {repeat("*[a]", 12) + "*[!a]", a255, false, std::nullopt},
        {repeat("*[a]", 12) + "*[!a]", b255, false, true},
        {repeat("*a?", 12) + "*b", a255, false, std::nullopt},
        {repeat("*a?", 12) + "*b", b255, false, true},
        {"**/" + twelve + "*b", "x/" + a255, false, std::nullopt},
        {"**/" + twelve + "*b", "x/y/" + b255, false, true},
        {repeat("a*/**/", 12) + "*b", deep + a255, false, std::nullopt},
        {repeat("a*/**/", 12) + "*b", deep + b255, false, true},
        {repeat("a*/**/", 12) + "*b", repeat(a40 + "/", 11) + b40, false, std::nullopt},
        {"**/" + twelve + "/" + twelve + "*b", deep + a255, false, std::nullopt},
        {"**/" + twelve + "/" + twelve + "*b", deep + b255, false, true},
        {twelve + "/", a255, true, true},
        {twelve + "/", a255, false, std::nullopt},
    };
    // The decisions are taken on a thread of their own so that a matcher that backtracks without
    // bound fails the test instead of hanging it; such a thread is left to end with the program.
    struct Work {
        std::vector<Case> cases;
        std::vector<std::optional<bool>> decisions;
        std::promise<void> done;
    };
    auto work = std::make_shared<Work>();
    work->cases = cases;
    auto done = work->done.get_future();
    std::thread([work] {
        for (const Case& c : work->cases) {
            work->decisions.push_back(IgnoreRules::parse(c.rules, "").decide(c.path, c.folder));
        }
        work->done.set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(work->decisions[i], cases[i].ignored)
            << cases[i].rules << " on " << cases[i].path.size() << " bytes, case " << i;
    }
}

}  // namespace
}  // namespace kesto::workspace
