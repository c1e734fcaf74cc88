// Git layouts and the invocation profile against real repositories made with /usr/bin/git.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kesto-workspace/git_layout.h"
#include "kesto-workspace/git_profile.h"
#include "kesto-workspace/path_rules.h"
#include "kesto-workspace/tests/support/git_repository.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::workspace {
namespace {

namespace fs = std::filesystem;
using testing::init_repository;
using testing::run_git_in;
using testing::TempFolder;

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool denied(std::string_view path) {
    return is_sensitive_path(path);
}

TEST(GitLayout, LinkedWorktreesAndPointerFilesAreJudgedByTheirBackPointers) {
    struct Case {
        std::string name;
        // Prepares the layout below the temp folder; returns the workspace root.
        std::function<fs::path(const fs::path&)> prepare;
        bool supported;
    };
    const auto worktree = [](const fs::path& base) {
        init_repository(base / "repo", {{"a.txt", "a\n"}});
        run_git_in(base / "repo", {"worktree", "add", "-q", "-b", "feature", "../feature"});
        return base / "feature";
    };
    const std::vector<Case> cases = {
        {"plain repository",
         [](const fs::path& base) {
             init_repository(base / "repo", {{"a.txt", "a\n"}});
             return base / "repo";
         },
         true},
        {"linked worktree", worktree, true},
        {"back pointer naming another checkout",
         [&](const fs::path& base) {
             const fs::path root = worktree(base);
             fs::create_directories(base / "other");
             write_file(base / "other/.git", "gitdir: x\n");
             write_file(base / "repo/.git/worktrees/feature/gitdir",
                        (base / "other/.git").string());
             return root;
         },
         false},
        {"worktree folder outside the common folder's worktrees",
         [&](const fs::path& base) {
             const fs::path root = worktree(base);
             fs::rename(base / "repo/.git/worktrees/feature", base / "moved");
             write_file(root / ".git", "gitdir: " + (base / "moved").string() + "\n");
             return root;
         },
         false},
        {"empty HEAD in the worktree folder",
         [&](const fs::path& base) {
             const fs::path root = worktree(base);
             write_file(base / "repo/.git/worktrees/feature/HEAD", " \n");
             return root;
         },
         false},
        {"relative pointer with surrounding blank lines",
         [&](const fs::path& base) {
             const fs::path root = worktree(base);
             write_file(root / ".git", "\n\ngitdir: ../repo/.git/worktrees/feature\n\n");
             return root;
         },
         true},
        {"second non-blank line",
         [&](const fs::path& base) {
             const fs::path root = worktree(base);
             write_file(root / ".git", "gitdir: ../repo/.git/worktrees/feature\nextra\n");
             return root;
         },
         false},
        {"empty gitdir",
         [&](const fs::path& base) {
             const fs::path root = worktree(base);
             write_file(root / ".git", "gitdir:   \n");
             return root;
         },
         false},
        {"oversized pointer file",
         [&](const fs::path& base) {
             const fs::path root = worktree(base);
             std::string text = "gitdir: ../repo/.git/worktrees/feature";
             text += std::string(4097 - text.size(), '\n');
             write_file(root / ".git", text);
             return root;
         },
         false},
        {"pointer file that is a link",
         [&](const fs::path& base) {
             const fs::path root = worktree(base);
             fs::rename(root / ".git", base / "pointer");
             fs::create_symlink(base / "pointer", root / ".git");
             return root;
         },
         false},
        {"link to a real Git folder",
         [](const fs::path& base) {
             init_repository(base / "repo", {{"a.txt", "a\n"}});
             fs::create_directories(base / "ws");
             fs::create_symlink(base / "repo/.git", base / "ws/.git");
             return base / "ws";
         },
         false},
        {"Git folder kept inside the workspace",
         [](const fs::path& base) {
             init_repository(base / "ws", {{"a.txt", "a\n"}});
             fs::rename(base / "ws/.git", base / "ws/inner.git");
             write_file(base / "ws/.git", "gitdir: inner.git\n");
             return base / "ws";
         },
         true},
        {"Git folder inside the workspace without HEAD",
         [](const fs::path& base) {
             fs::create_directories(base / "ws/inner.git");
             write_file(base / "ws/.git", "gitdir: inner.git\n");
             return base / "ws";
         },
         false},
        {"no .git at all",
         [](const fs::path& base) {
             fs::create_directories(base / "ws");
             return base / "ws";
         },
         false},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const fs::path root = c.prepare(folder.path());
        auto result = ensure_supported_git_repository(root);
        EXPECT_EQ(result.has_value(), c.supported) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().text(), "Git is unavailable for this workspace") << c.name;
        }
    }
}

TEST(GitLayout, LinkedWorktreeResolvesToTheCanonicalWorktreeFolder) {
    TempFolder folder;
    init_repository(folder.path() / "repo", {{"a.txt", "a\n"}});
    run_git_in(folder.path() / "repo", {"worktree", "add", "-q", "../wt"});
    auto git_dir = resolve_worktree_git_dir(folder.path() / "wt/.git", folder.path() / "wt");
    ASSERT_TRUE(git_dir);
    EXPECT_EQ(*git_dir, fs::canonical(folder.path() / "repo/.git/worktrees/wt"));
    GitCommandRunner runner(folder.path() / "wt", {});
    auto status = runner.git_command({"status", "--porcelain"}, 1000, denied);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->standard_output, "");
}

TEST(GitCommand, HostileRepositoryConfigurationMakesGitUnavailable) {
    struct Case {
        std::vector<std::string> config;  // key, value
        bool refused;
    };
    const std::vector<Case> cases = {
        {{"filter.lfs.smudge", "touch marker"}, true},
        {{"Filter.x.clean", "touch marker"}, true},
        {{"include.path", "other.config"}, true},
        {{"includeIf.gitdir:/x/.path", "other.config"}, true},
        {{"core.worktree", "/"}, true},
        {{"diff.png.textconv", "touch marker"}, true},
        {{"user.name", "ordinary"}, false},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        init_repository(folder.path(), {{"a.txt", "a\n"}});
        run_git_in(folder.path(), {"config", c.config[0], c.config[1]});
        GitCommandRunner runner(folder.path(), {});
        auto result = runner.git_command({"log", "--oneline"}, 10'000, denied);
        if (c.refused) {
            ASSERT_FALSE(result) << c.config[0];
            EXPECT_EQ(result.error().text(), "Git is unavailable for this workspace");
        } else {
            EXPECT_TRUE(result) << c.config[0] << ": " << result.error().text();
        }
        EXPECT_FALSE(fs::exists(folder.path() / "marker")) << c.config[0];
    }
}

TEST(GitCommand, WorktreeConfigurationIsProbedOnlyWhenEnabled) {
    for (const bool enabled : {true, false}) {
        TempFolder folder;
        init_repository(folder.path(), {{"a.txt", "a\n"}});
        run_git_in(folder.path(),
                   {"config", "extensions.worktreeConfig", enabled ? "true" : "false"});
        write_file(folder.path() / ".git/config.worktree", "[filter \"x\"]\n\tclean = cat\n");
        GitCommandRunner runner(folder.path(), {});
        auto result = runner.git_command({"status", "--porcelain"}, 10'000, denied);
        EXPECT_EQ(result.has_value(), !enabled);
    }
}

TEST(GitCommand, SigningProgramsOfTheRepositoryNeverRun) {
    TempFolder folder;
    init_repository(folder.path(), {{"a.txt", "a\n"}});
    const fs::path marker_program = folder.path() / "marker.sh";
    write_file(marker_program, "#!/bin/sh\ntouch " + (folder.path() / "ran").string() + "\n");
    ::chmod(marker_program.c_str(), 0755);
    run_git_in(folder.path(), {"config", "gpg.program", marker_program.string()});
    run_git_in(folder.path(), {"config", "format.pretty", "%G? %h"});
    GitCommandRunner runner(folder.path(), {});
    auto result = runner.git_command({"log"}, 10'000, denied);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(fs::exists(folder.path() / "ran"));
}

TEST(GitCommand, OutputLimitsAndFailuresHaveTheirErrors) {
    TempFolder folder;
    const std::string content(1000, 'y');
    init_repository(folder.path(), {{"a.txt", content}, {"bin.dat", "x\xFFy"}});
    GitCommandRunner runner(folder.path(), {});
    auto exact = runner.git_command({"show", "HEAD:a.txt"}, 1000, denied);
    ASSERT_TRUE(exact) << exact.error().text();
    EXPECT_EQ(exact->standard_output, content);
    auto over = runner.git_command({"show", "HEAD:a.txt"}, 999, denied);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "Git output exceeded its limit: 999");
    for (const std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{262'145}}) {
        auto refused = runner.git_command({"status"}, bad, denied);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(),
                  "Git command is not allowed: max output is outside the supported range");
    }
    auto binary = runner.git_command({"show", "HEAD:bin.dat"}, 1000, denied);
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error().text(), "unsupported or binary content: read-only Git command output");
    auto unknown = runner.git_command({"show", "no-such-revision"}, 1000, denied);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, WorkspaceError::Kind::GitObjectNotFound);
    auto policy = runner.git_command({"commit"}, 1000, denied);
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().text(),
              "Git command is not allowed: commit is not in the read-only command allowlist");
}

TEST(GitCommand, StatusUsesTheUsersExcludesFileAndOtherCommandsDoNot) {
    TempFolder folder;
    const fs::path root = folder.path() / "repo";
    init_repository(root, {{"a.txt", "a\n"}});
    write_file(root / "scratch.tmp", "x");
    const fs::path home = folder.path() / "home";
    write_file(home / ".config/git/ignore", "*.tmp\n");

    GitCommandRunner with_home(root, {home.string(), std::nullopt, std::nullopt});
    auto excludes = with_home.excludes_file();
    ASSERT_TRUE(excludes) << excludes.error().text();
    EXPECT_EQ(*excludes, (home / ".config/git/ignore").string());
    auto status = with_home.git_command({"status", "--porcelain"}, 10'000, denied);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->standard_output, "");

    // Without HOME, XDG_CONFIG_HOME or GIT_CONFIG_GLOBAL Git cannot read a global file at all.
    GitCommandRunner without(root, {});
    auto none = without.excludes_file();
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, "/dev/null");
    auto bare = without.git_command({"status", "--porcelain"}, 10'000, denied);
    ASSERT_TRUE(bare) << bare.error().text();
    EXPECT_EQ(bare->standard_output, "?? scratch.tmp\n");

    // A core.excludesFile in the user's global configuration wins over the default place.
    const fs::path global = folder.path() / "global.gitconfig";
    write_file(folder.path() / "mine.ignore", "scratch.*\n");
    write_file(global,
               "[core]\n\texcludesFile = " + (folder.path() / "mine.ignore").string() + "\n");
    GitCommandRunner configured(root, {home.string(), std::nullopt, global.string()});
    auto chosen = configured.excludes_file();
    ASSERT_TRUE(chosen) << chosen.error().text();
    EXPECT_EQ(*chosen, (folder.path() / "mine.ignore").string());
}

// No command shows a sensitive file's content, nor (stash summaries aside) its name: pathspec
// excludes, filtered tree listings, and refusals where neither can apply.
TEST(GitCommand, SensitiveFilesStayOutOfEveryCommandsOutput) {
    TempFolder folder;
    const fs::path root = folder.path();
    init_repository(root, {{".env", "SECRET_ONE=1\n"},
                           {"keys/id_rsa", "SECRET_KEY\n"},
                           {"src/a.txt", "plain text\n"}});
    write_file(root / ".env", "SECRET_TWO=2\n");
    write_file(root / "src/a.txt", "plain text changed\n");
    run_git_in(root, {"commit", "-q", "-am", "second"});
    const std::string env_blob = run_git_in(root, {"rev-parse", "HEAD:.env"}).output.substr(0, 40);
    const std::string old_blob =
        run_git_in(root, {"rev-parse", "HEAD~1:.env"}).output.substr(0, 40);
    write_file(root / ".env", "SECRET_STASHED=3\n");
    run_git_in(root, {"stash", "-q"});
    write_file(root / ".env.local", "SECRET_UNTRACKED\n");

    struct Case {
        std::vector<std::string> arguments;
        bool refused;
        bool names_shown = false;  // a stash's summary can name files; it never shows content
    };
    const std::vector<Case> cases = {
        {{"grep", "SECRET"}, false},
        {{"grep", "-e", "SECRET", "HEAD~1"}, false},
        {{"show", "HEAD"}, false},
        {{"show", "--stat", "HEAD"}, false},
        {{"log", "-p"}, false},
        {{"log", "--stat", "--all"}, false},
        {{"diff", "HEAD~1"}, false},
        {{"diff-tree", "-r", "-p", "HEAD"}, false},
        {{"reflog", "show", "-p"}, false},
        {{"status", "--porcelain", "--untracked-files=all"}, false},
        {{"ls-files", "--others", "--cached"}, false},
        {{"ls-tree", "-r", "HEAD"}, false},
        {{"ls-tree", "-r", "-z", "--name-only", "HEAD"}, false},
        {{"stash", "show"}, false, true},
        {{"stash", "show", "-p"}, true},
        {{"stash", "show", "--patch"}, true},
        {{"stash", "show", "-U3"}, true},
        {{"stash", "show", "--word-diff"}, true},
        {{"stash", "list", "-p"}, true},
        {{"stash", "show", "--stat", "-u"}, false, true},
        {{"stash", "list", "--oneline", "-5"}, false},
        {{"show", env_blob}, true},
        {{"diff", old_blob, env_blob}, true},
        {{"show", "HEAD:.env"}, true},
        {{"log", "--follow", "-p", "--", ".env"}, true},
    };
    GitCommandRunner runner(root, {});
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments) line += a + " ";
        auto result = runner.git_command(c.arguments, 200'000, denied);
        if (c.refused) {
            ASSERT_FALSE(result) << line;
            EXPECT_EQ(result.error().kind, WorkspaceError::Kind::GitCommandRejected) << line;
            continue;
        }
        ASSERT_TRUE(result) << line << ": " << result.error().text();
        EXPECT_EQ(result->standard_output.find("SECRET"), std::string::npos)
            << line << "\n"
            << result->standard_output;
        if (c.names_shown) continue;
        EXPECT_EQ(result->standard_output.find(".env"), std::string::npos)
            << line << "\n"
            << result->standard_output;
        EXPECT_EQ(result->standard_output.find("id_rsa"), std::string::npos)
            << line << "\n"
            << result->standard_output;
    }
    // The ordinary file still shows.
    auto grep = runner.git_command({"grep", "plain"}, 10'000, denied);
    ASSERT_TRUE(grep);
    EXPECT_EQ(grep->standard_output, "src/a.txt:plain text changed\n");
}

}  // namespace
}  // namespace kesto::workspace
