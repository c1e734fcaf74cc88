#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/tests/support/git_repository.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> indexed(const fs::path& root, const fs::path& excludes_file) {
    LocalWorkspaceOptions options;
    options.excludes_file = excludes_file.string();
    auto workspace = LocalWorkspace::open("ws-1", root, {}, options);
    EXPECT_TRUE(workspace);
    return (*workspace)->index_files(1'000'000);
}

TEST(WalkerAgainstGit, ListsWhatGitListsAsTrackedOrUntrackedNotIgnored) {
    TempFolder folder;
    const fs::path root = folder.path() / "repo";
    fs::create_directories(root);
    testing::init_repository(
        root, {{"tracked.c", "int x;\n"}, {".gitignore", "*.o\n!keep.o\nout/\n/top.tmp\n"}});
    folder.write("repo/a.o", "");
    folder.write("repo/keep.o", "");
    folder.write("repo/out/x.c", "");
    folder.write("repo/top.tmp", "");
    folder.write("repo/deep/top.tmp", "");
    folder.write("repo/deep/.gitignore", "!*.o\nlocal-*\n");
    folder.write("repo/deep/b.o", "");
    folder.write("repo/deep/local-x", "");
    folder.write("repo/deep/er/c.o", "");
    folder.write("repo/docs/api/gen.md", "");
    folder.write("repo/docs/guide.md", "");
    folder.write("repo/excluded-by-info.txt", "");
    folder.write("repo/globally-ignored.bak", "");
    folder.write("repo/.hidden/h.txt", "");
    folder.write("repo/.git/info/exclude", "excluded-by-info.txt\ndocs/api/\n");
    folder.write("global-ignore", "*.bak\n");

    const auto git = testing::run_git_in(
        root, {"-c", "core.excludesFile=" + (folder.path() / "global-ignore").string(), "ls-files",
               "-co", "--exclude-standard"});
    const auto expected = lines_of(git.output);
    EXPECT_EQ(indexed(root, folder.path() / "global-ignore"), expected);
    EXPECT_NE(std::find(expected.begin(), expected.end(), "deep/b.o"), expected.end());
}

TEST(WalkerAgainstGit, AppliesGitIgnoreOnlyInsideARepository) {
    TempFolder folder;
    folder.write("plain/.gitignore", "*.log\n");
    folder.write("plain/.ignore", "*.tmp\n");
    folder.write("plain/a.log", "");
    folder.write("plain/b.tmp", "");
    EXPECT_EQ(indexed(folder.path() / "plain", "/dev/null"),
              (std::vector<std::string>{".gitignore", ".ignore", "a.log"}));
}

TEST(WalkerAgainstGit, AFolderInsideARepositoryKeepsTheRulesAboveIt) {
    TempFolder folder;
    const fs::path root = folder.path() / "repo";
    fs::create_directories(root);
    testing::init_repository(root, {{".gitignore", "sub/skip.txt\n*.o\n"}});
    folder.write("repo/sub/skip.txt", "");
    folder.write("repo/sub/keep.txt", "");
    folder.write("repo/sub/x.o", "");
    EXPECT_EQ(indexed(root / "sub", "/dev/null"), (std::vector<std::string>{"keep.txt"}));
}

}  // namespace
}  // namespace kesto::workspace
