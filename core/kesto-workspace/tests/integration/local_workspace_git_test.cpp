#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/tests/support/git_repository.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Kind = WorkspaceError::Kind;

TEST(LocalWorkspaceGit, ReadsAtACommitAndFromTheWorkingTree) {
    TempFolder folder;
    testing::init_repository(folder.path(),
                             {{"a.txt", "one\ntwo\n"}, {"bin.dat", std::string("x\0y", 3)}});
    const auto first = testing::run_git_in(folder.path(), {"rev-parse", "HEAD"}).output;
    folder.write("a.txt", "changed\n");
    folder.write("later.txt", "later\n");
    folder.write(".env", "SECRET=1\n");
    LocalWorkspaceOptions options;
    options.excludes_file = "/dev/null";
    auto workspace = *LocalWorkspace::open("ws-1", folder.path(), {}, options);

    auto commit = workspace->git_resolve_revision("HEAD");
    ASSERT_TRUE(commit) << commit.error().text();
    EXPECT_EQ(*commit + "\n", first);

    auto at_head = workspace->git_read(LineRange{1, 2}, "HEAD", "a.txt", 100);
    ASSERT_TRUE(at_head) << at_head.error().text();
    EXPECT_EQ(at_head->content, "two\n");
    EXPECT_EQ(at_head->source, ReadSource::GitTree);
    EXPECT_EQ(at_head->revision.kind, "gitCommit");
    EXPECT_EQ(at_head->revision.value, *commit);

    auto worktree = workspace->git_read(std::nullopt, kWorktreeRevision, "a.txt", 100);
    ASSERT_TRUE(worktree);
    EXPECT_EQ(worktree->content, "changed\n");
    EXPECT_EQ(worktree->source, ReadSource::Disk);

    struct Case {
        std::string revision;
        std::string path;
        Kind kind;
    };
    const std::vector<Case> refused = {
        {"HEAD", "later.txt", Kind::GitObjectNotFound},
        {"HEAD", "bin.dat", Kind::UnsupportedContent},
        {"HEAD", ".env", Kind::InvalidPath},
        {kWorktreeRevision.data(), ".env", Kind::InvalidPath},
        {"-x", "a.txt", Kind::InvalidGitRevision},
        {"no-such-branch", "a.txt", Kind::GitObjectNotFound},
    };
    for (const auto& c : refused) {
        auto read = workspace->git_read(std::nullopt, c.revision, c.path, 100);
        ASSERT_FALSE(read) << c.revision << " " << c.path;
        EXPECT_EQ(read.error().kind, c.kind) << c.revision << " " << c.path;
    }

    auto log = workspace->git_command({"log", "--format=%s"}, 1000);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(log->exit_code, 0);
    EXPECT_FALSE(log->stdout_text.empty());
    auto no_match = workspace->git_command({"grep", "absent-text"}, 1000);
    ASSERT_TRUE(no_match) << no_match.error().text();
    EXPECT_EQ(no_match->exit_code, 1);
    EXPECT_EQ(no_match->stdout_text, "");
    EXPECT_EQ(workspace->git_command({"show", "HEAD:.env"}, 1000).error().kind,
              Kind::GitCommandRejected);
}

TEST(LocalWorkspaceGit, AFolderWithoutItsOwnRepositoryHasNoGit) {
    TempFolder folder;
    testing::init_repository(folder.path(), {{"sub/a.txt", "a\n"}});
    auto workspace = *LocalWorkspace::open("ws-1", folder.path() / "sub", {});
    EXPECT_EQ(workspace->git_read(std::nullopt, "HEAD", "a.txt", 100).error().kind,
              Kind::GitUnavailable);
    EXPECT_EQ(workspace->git_command({"log"}, 1000).error().kind, Kind::GitUnavailable);
}

}  // namespace
}  // namespace kesto::workspace
