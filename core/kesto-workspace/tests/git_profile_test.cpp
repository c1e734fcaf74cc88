#include "kesto-workspace/git_profile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::workspace {
namespace {

const std::vector<std::string> kLeading = {
    "--no-pager",
    "-c",
    "core.hooksPath=/dev/null",
    "-c",
    "core.fsmonitor=false",
    "-c",
    "core.attributesFile=/dev/null",
    "-c",
    "core.excludesFile=/home/u/.config/git/ignore",
    "-c",
    "core.untrackedCache=false",
    "-c",
    "diff.external=",
    "-c",
    "diff.orderFile=/dev/null",
    "-c",
    "diff.submodule=short",
    "-c",
    "blame.ignoreRevsFile=/dev/null",
    "-c",
    "log.mailmap=false",
    "-c",
    "log.showSignature=false",
    "-c",
    "mailmap.blob=",
    "-c",
    "mailmap.file=/dev/null",
    "-c",
    "protocol.allow=never",
    "-c",
    "submodule.recurse=false",
    "-c",
    "gpg.program=/bin/false",
    "-c",
    "gpg.ssh.program=/bin/false",
    "-c",
    "gpg.x509.program=/bin/false",
    "-c",
    "stash.showPatch=false",
};

std::vector<std::string> with_leading(std::vector<std::string> rest, bool excluded = false) {
    std::vector<std::string> out = kLeading;
    out.insert(out.end(), rest.begin(), rest.end());
    if (excluded) {
        const auto& excludes = sensitive_exclude_pathspecs();
        out.insert(out.end(), excludes.begin(), excludes.end());
    }
    return out;
}

TEST(GitInvocationProfile, ArgumentsCarryTheOverridesAdditionsAndSensitiveExcludes) {
    const std::string excludes = "/home/u/.config/git/ignore";
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> rest;
        bool excluded;
    };
    const std::vector<Case> cases = {
        {{"log", "-n", "1"}, {"log", "--no-ext-diff", "--no-textconv", "-n", "1", "--"}, true},
        {{"log", "--follow", "a.rs"},
         {"log", "--no-ext-diff", "--no-textconv", "--follow", "a.rs"},
         false},
        {{"log", "--", "src"}, {"log", "--no-ext-diff", "--no-textconv", "--", "src"}, true},
        {{"show", "HEAD"}, {"show", "--no-ext-diff", "--no-textconv", "HEAD", "--"}, true},
        {{"diff"}, {"diff", "--no-ext-diff", "--no-textconv", "--"}, true},
        {{"diff-tree", "HEAD"},
         {"diff-tree", "--no-ext-diff", "--no-textconv", "HEAD", "--"},
         true},
        {{"grep", "x"}, {"grep", "x", "--"}, true},
        {{"blame", "a"}, {"blame", "--no-textconv", "a"}, false},
        {{"stash", "list"}, {"stash", "list"}, false},
        {{"stash", "show", "--stat"}, {"stash", "show", "--stat"}, false},
        {{"reflog", "show", "-p"},
         {"reflog", "show", "--no-ext-diff", "--no-textconv", "-p", "--"},
         true},
        {{"reflog", "exists", "HEAD"}, {"reflog", "exists", "HEAD"}, false},
        {{"status"}, {"status", "--"}, true},
        {{"ls-tree", "HEAD"}, {"ls-tree", "HEAD"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(git_command_arguments(c.arguments, excludes), with_leading(c.rest, c.excluded))
            << c.arguments[0];
    }
}

TEST(GitInvocationProfile, TreeListingsLoseSensitiveEntries) {
    const std::string listing =
        "100644 blob 1111\t.env\n100644 blob 2222\tsrc/a.rs\n040000 tree 3333\t.git\n"
        "100644 blob 4444\tkeys/ID_RSA\n";
    EXPECT_EQ(drop_sensitive_tree_entries(listing, false), "100644 blob 2222\tsrc/a.rs\n");
    using namespace std::string_literals;
    EXPECT_EQ(drop_sensitive_tree_entries("a.pem\0b.txt\0"s, true), "b.txt\0"s);
    EXPECT_EQ(drop_sensitive_tree_entries("\"x/.env\"\nok\n", false), "ok\n");
}

TEST(GitInvocationProfile, EnvironmentIsFixedAndTheProbeAddsOnlyTheUsersLocations) {
    const EnvironmentList expected = {
        {"PATH", "/usr/bin:/bin"},
        {"LANG", "C"},
        {"LC_ALL", "C"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_ATTR_NOSYSTEM", "1"},
        {"GIT_NO_LAZY_FETCH", "1"},
        {"GIT_OPTIONAL_LOCKS", "0"},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_PAGER", "cat"},
    };
    EXPECT_EQ(git_command_environment(), expected);
    GitUserConfigEnvironment user{"/home/u", std::nullopt, "/etc/u.gitconfig"};
    const EnvironmentList probe = {
        {"PATH", "/usr/bin:/bin"},
        {"LANG", "C"},
        {"LC_ALL", "C"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_NO_LAZY_FETCH", "1"},
        {"GIT_OPTIONAL_LOCKS", "0"},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_PAGER", "cat"},
        {"HOME", "/home/u"},
        {"GIT_CONFIG_GLOBAL", "/etc/u.gitconfig"},
    };
    EXPECT_EQ(user.probe_environment(), probe);
}

TEST(GitInvocationProfile, DefaultExcludesFileFollowsXdgThenHome) {
    struct Case {
        GitUserConfigEnvironment environment;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"/home/u", std::nullopt, std::nullopt}, "/home/u/.config/git/ignore"},
        {{"/home/u", "/xdg", std::nullopt}, "/xdg/git/ignore"},
        {{"/home/u", "relative", std::nullopt}, "/home/u/.config/git/ignore"},
        {{"relative", std::nullopt, std::nullopt}, "/dev/null"},
        {{std::nullopt, std::nullopt, std::nullopt}, "/dev/null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GitUserConfigEnvironment::default_excludes_file(c.environment), c.expected);
    }
}

TEST(GitInvocationProfile, ConfigNameListingsRefuseUnsafeKeys) {
    using namespace std::string_literals;
    struct Case {
        std::string output;
        std::optional<bool> worktree_config;  // absent: refused
    };
    const std::vector<Case> cases = {
        {"core.bare\0user.name\0"s, false},
        {"core.bare\0extensions.worktreeConfig\0"s, true},
        {"\0\0core.bare"s, false},
        {"filter.lfs.smudge\0"s, std::nullopt},
        {"Filter.x.clean\0"s, std::nullopt},
        {"include.path\0"s, std::nullopt},
        {"includeIf.gitdir:/x/.path\0"s, std::nullopt},
        {"core.worktree\0"s, std::nullopt},
        {"diff.png.textconv\0"s, std::nullopt},
        {"diff.x.command\0"s, std::nullopt},
        {"bad\xFF\0"s, std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = validate_safe_config_names(c.output);
        if (c.worktree_config) {
            ASSERT_TRUE(result) << c.output;
            EXPECT_EQ(*result, *c.worktree_config);
        } else {
            ASSERT_FALSE(result) << c.output;
            EXPECT_EQ(result.error().text(), "Git is unavailable for this workspace");
        }
    }
}

// Git trusts an entry's cached status only when the file is older than the index, so the copy
// keeps the original's times to the nanosecond.
TEST(GitPrivateIndex, CopyKeepsBytesAndTimesAndGoesWithItsFolder) {
    testing::TempFolder folder;
    const std::string bytes = std::string("DIRC\0\0\0\2", 8) + std::string(100'000, 'i');
    const auto index = folder.write("index", bytes);
    const struct timespec times[2] = {{1'600'000'000, 5}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
    std::filesystem::path copied;
    {
        auto copy = PrivateIndexCopy::of(index);
        ASSERT_TRUE(copy) << copy.error().text();
        copied = copy->path();
        EXPECT_NE(copied.parent_path(), folder.path());
        EXPECT_EQ(testing::TempFolder::read(copied), bytes);
        struct stat status {};
        ASSERT_EQ(::stat(copied.c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, times[1].tv_sec);
        EXPECT_EQ(status.st_mtim.tv_nsec, times[1].tv_nsec);
        ASSERT_EQ(::stat(copied.parent_path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
    EXPECT_FALSE(std::filesystem::exists(copied.parent_path()));

    auto missing = PrivateIndexCopy::of(folder.path() / "none");
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_TRUE(std::filesystem::is_directory(missing->path().parent_path()));
    EXPECT_FALSE(std::filesystem::exists(missing->path()));

    // A FIFO would hold the command forever.
    const auto fifo = folder.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto refused = PrivateIndexCopy::of(fifo);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WorkspaceError::Kind::GitUnavailable);
}

TEST(GitOutputCollector, KeepsExactlyTheLimitAndNotifiesPastIt) {
    const std::string data(150'000, 'x');
    for (const std::uint64_t limit : {std::uint64_t{150'000}, std::uint64_t{149'999}}) {
        std::size_t offset = 0;
        std::vector<std::uint64_t> notices;
        auto result = collect_git_output(
            [&](std::span<char> buffer) -> support::Expected<std::size_t, support::ProcessError> {
                const std::size_t n = std::min(buffer.size(), data.size() - offset);
                std::copy_n(data.data() + offset, n, buffer.data());
                offset += n;
                return n;
            },
            limit, [&](std::uint64_t l) { notices.push_back(l); });
        if (limit == data.size()) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->size(), data.size());
            EXPECT_TRUE(notices.empty());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), "Git output exceeded its limit: 149999");
            EXPECT_EQ(notices, std::vector<std::uint64_t>{limit});
        }
    }
    auto late = collect_git_output(
        [](std::span<char>) -> support::Expected<std::size_t, support::ProcessError> {
            return support::unexpected(
                support::ProcessError{support::ProcessError::Kind::TimedOut, 0, "late"});
        },
        10, [](std::uint64_t) {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "Git query timed out");
    auto broken = collect_git_output(
        [](std::span<char>) -> support::Expected<std::size_t, support::ProcessError> {
            return support::unexpected(support::ProcessError{});
        },
        10, [](std::uint64_t) {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, WorkspaceError::Kind::GitUnavailable);
}

}  // namespace
}  // namespace kesto::workspace
