#include "kesto-workspace/git_policy.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kesto-workspace/path_rules.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::workspace {
namespace {

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

bool denied(std::string_view path) {
    return is_sensitive_path(path) || path == "secret/x";
}

TEST(ReadOnlyGitPolicy, AcceptsOrRefusesArgumentListsWithOneMessage) {
    testing::TempFolder existing;
    const std::string absolute = existing.write("f", "x").string();
    struct Case {
        std::vector<std::string> arguments;
        std::string message;  // empty: accepted
    };
    const std::string tab = "a\tb";
    std::vector<std::string> exact_total = {"log"};
    while (exact_total.size() < 8) exact_total.push_back(std::string(1024, 'a'));
    exact_total.push_back(std::string(8192 - 3 - 7 * 1024, 'b'));
    std::vector<std::string> over_total = exact_total;
    over_total.back() += "b";
    const std::vector<Case> cases = {
        {words("status"), ""},
        {{}, "arguments must contain one bounded Git command"},
        {std::vector<std::string>(65, "status"), "arguments must contain one bounded Git command"},
        {{"log", ""}, "Git arguments must be non-empty bounded single-line strings"},
        {{"log", "a\nb"}, "Git arguments must be non-empty bounded single-line strings"},
        {{"log", "--grep", tab}, ""},
        {{"log", "--grep", std::string(1024, 'x')}, ""},
        {{"log", "--grep", std::string(1025, 'x')},
         "Git arguments must be non-empty bounded single-line strings"},
        {exact_total, ""},
        {over_total, "Git arguments exceed the total input limit"},
        {words("commit"), "commit is not in the read-only command allowlist"},
        {words("config --list"), "config is not in the read-only command allowlist"},
        {words("LOG"), "LOG is not in the read-only command allowlist"},
        {words("log --output=x"), "--output=x is not allowed for read-only Git"},
        {words("log --out"), "--out is not allowed for read-only Git"},
        {words("log --o"), "--o is not allowed for read-only Git"},
        {words("log --text"), ""},
        {words("blame --ignore-rev abc"), ""},
        {words("blame --ignore-revs"), "--ignore-revs is not allowed for read-only Git"},
        {words("ls-files --exclude x"), ""},
        {words("ls-files --exclude-from=x"), "--exclude-from=x is not allowed for read-only Git"},
        {words("log -h"), "-h is not allowed for read-only Git"},
        {words("log -fq"), "-fq is not allowed for read-only Git"},
        {words("log -Sfoo"), ""},
        {words("log -5"), ""},
        {words("log --max-count 5"), ""},
        {words("log --max-count=5 ../x"), "../x names a path outside the readable workspace"},
        {words("log -n ../x"), ""},
        {words("log ../x"), "../x names a path outside the readable workspace"},
        {words("log HEAD:../x"), "HEAD:../x names a path outside the readable workspace"},
        {words("show :0:../x"), ":0:../x names a path outside the readable workspace"},
        {words("show :(top)secret/x"),
         ":(top)secret/x names a path outside the readable workspace"},
        {words("show HEAD:.env"), "HEAD:.env names a path outside the readable workspace"},
        {words("show HEAD:src/a.rs"), ""},
        {{"diff", absolute}, absolute + " names a path outside the readable workspace"},
        {words("log /no/such/thing"), ""},
        {words("grep -e needle .env"), ".env names a path outside the readable workspace"},
        {words("grep needle .env"), ".env names a path outside the readable workspace"},
        {words("grep .env src"), ""},
        {words("grep -- .env"), ".env names a path outside the readable workspace"},
        {words("grep -ie .env src"), ""},
        {words("grep -f patterns"), "-f is not allowed for read-only Git"},
        {words("grep -O needle"), "-O is not allowed for read-only Git"},
        {words("log --format=%GK"),
         "Git signature verification formats cannot invoke external programs"},
        {words("for-each-ref --format=%(signature)"),
         "Git signature verification formats cannot invoke external programs"},
        {words("tag"), ""},
        {words("tag -l release*"), ""},
        {words("tag release"), "git tag requires --list"},
        {words("tag -l -d release"), "git tag requires --list"},
        {words("tag --list --message=x"), "git tag requires --list"},
        {words("branch"), ""},
        {words("branch --show-current"), ""},
        {words("branch --list -a"), ""},
        {words("branch -a"), "git branch requires --list or --show-current"},
        {words("branch -l"), "git branch requires --list or --show-current"},
        {words("branch --list -D x"), "git branch requires --list or --show-current"},
        {words("stash"), "git stash requires an explicit read-only mode"},
        {words("stash drop"), "git stash requires an explicit read-only mode"},
        {words("stash list pop"), "git stash requires an explicit read-only mode"},
        {words("stash show"), ""},
        {words("reflog show branch"), "git reflog requires an explicit read-only mode"},
        {words("reflog show --expire=now"), "git reflog requires an explicit read-only mode"},
        {words("worktree list"), ""},
        {words("worktree add x"), "git worktree requires an explicit read-only mode"},
        {words("blame -S revs"), "-S is not allowed for read-only Git"},
        {words("blame -- -Sfile"), "git blame cannot read an external revision file"},
    };
    for (const auto& c : cases) {
        auto result = validate_read_only_git_arguments(c.arguments, denied);
        std::string joined;
        for (const auto& a : c.arguments) joined += a.substr(0, 40) + " ";
        if (c.message.empty()) {
            EXPECT_TRUE(result) << joined << ": " << result.error().text();
        } else {
            ASSERT_FALSE(result) << joined;
            EXPECT_EQ(result.error().kind, WorkspaceError::Kind::GitCommandRejected);
            EXPECT_EQ(result.error().text(), "Git command is not allowed: " + c.message) << joined;
        }
    }
}

TEST(ReadOnlyGitPolicy, OptionVerdictsTellValuesAndPatterns) {
    struct Case {
        std::string subcommand;
        std::string option;
        bool takes_value;
        bool supplies_pattern;
    };
    const std::vector<Case> cases = {
        {"log", "-n", true, false},       {"log", "-n5", false, false},
        {"log", "--author", true, false}, {"log", "--author=x", false, false},
        {"grep", "-e", true, true},       {"grep", "-efoo", false, true},
        {"grep", "-C", true, false},      {"reflog", "-S", true, false},
        {"tag", "--sort", true, false},   {"blame", "-L", true, false},
        {"ls-files", "-x", true, false},  {"status", "-s", false, false},
        {"log", "--=x", false, false},
    };
    for (const auto& c : cases) {
        auto verdict = check_read_only_git_option(c.subcommand, c.option);
        ASSERT_TRUE(verdict) << c.subcommand << " " << c.option;
        EXPECT_EQ(verdict->takes_value, c.takes_value) << c.subcommand << " " << c.option;
        EXPECT_EQ(verdict->supplies_pattern, c.supplies_pattern) << c.subcommand << " " << c.option;
    }
    EXPECT_FALSE(check_read_only_git_option("ls-files", "-X"));
    EXPECT_TRUE(is_read_only_git_subcommand("for-each-ref"));
    EXPECT_FALSE(is_read_only_git_subcommand("commit"));
}

TEST(ReadOnlyGitRevision, RefusesBlankControlAndOptionLikeTexts) {
    EXPECT_TRUE(validate_read_only_revision("HEAD~2"));
    EXPECT_TRUE(validate_read_only_revision(std::string(256, 'a')));
    for (const std::string& bad :
         {std::string(), std::string("-x"), std::string("a b"), std::string(257, 'a'),
          std::string("a\xE3\x80\x80"
                      "b"),
          std::string("a\xC2\x85"), std::string("a\x7F")}) {
        auto result = validate_read_only_revision(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().text(), "invalid Git revision: " + bad);
    }
}

}  // namespace
}  // namespace kesto::workspace
