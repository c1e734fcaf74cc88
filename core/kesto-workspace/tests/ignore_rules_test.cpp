#include "kesto-workspace/ignore_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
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

}  // namespace
}  // namespace kesto::workspace
