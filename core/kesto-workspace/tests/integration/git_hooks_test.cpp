// A hostile repository's hooks never run during the read-only Git commands, and those commands
// leave every byte of the Git folder as it was, the index included, while answering as before.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

struct HookedLayout {
    std::string name;
    fs::path root;        // the workspace
    fs::path git_folder;  // every byte below it must stay as it is
};

class HostileHooks : public ::testing::TestWithParam<int> {
  protected:
    // Hooks Git runs on its own when an index is written or a reference, a checkout, a commit
    // or a merge changes; each leaves a marker named after itself.
    const std::vector<std::string> hook_kinds = {
        "post-index-change", "reference-transaction", "post-checkout", "post-commit", "post-merge",
        "post-rewrite",      "pre-auto-gc",           "pre-commit",    "post-update"};

    HostileHooks() { fs::create_directories(markers()); }

    fs::path markers() const { return folder.path() / "markers"; }

    static void write_text(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    void install_hooks(const fs::path& hooks) const {
        for (const std::string& kind : hook_kinds) {
            const fs::path script = hooks / kind;
            write_text(script, "#!/bin/sh\ntouch '" + (markers() / kind).string() + "'\n");
            ::chmod(script.c_str(), 0755);
        }
    }

    void clear_markers() const {
        for (const auto& entry : fs::directory_iterator(markers())) fs::remove(entry.path());
    }

    std::vector<std::string> markers_left() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(markers()))
            out.push_back(entry.path().filename().string());
        return out;
    }

    // A tag, a stash, a changed file and a file whose status no longer matches the index though
    // its content does: the porcelain refreshes such an entry and would write the index back.
    static void make_history(const fs::path& root) {
        init_repository(root, {{"a.txt", "alpha\n"}, {"notes.txt", "one\n"}});
        run_git_in(root, {"tag", "-a", "v1", "-m", "v1"});
        write_text(root / "notes.txt", "stashed\n");
        run_git_in(root, {"stash", "-q"});
    }

    static void touch_working_tree(const fs::path& root) {
        write_text(root / "notes.txt", "one\ntwo\n");
        make_status_stale(root, 1);
    }

    // Gives a.txt a time the index has never recorded for it, the content unchanged.
    static void make_status_stale(const fs::path& root, int minutes) {
        fs::last_write_time(root / "a.txt", fs::file_time_type::clock::now() -
                                                std::chrono::hours(1) -
                                                std::chrono::minutes(minutes));
    }

    HookedLayout hooks_folder_layout() const {
        const fs::path root = folder.path() / "repo";
        make_history(root);
        install_hooks(root / ".git/hooks");
        touch_working_tree(root);
        return {"hooks in .git/hooks", root, root / ".git"};
    }

    HookedLayout configured_hooks_layout() const {
        const fs::path root = folder.path() / "repo";
        make_history(root);
        install_hooks(folder.path() / "elsewhere");
        run_git_in(root, {"config", "core.hooksPath", (folder.path() / "elsewhere").string()});
        touch_working_tree(root);
        return {"hooks where the repository's core.hooksPath says", root, root / ".git"};
    }

    HookedLayout linked_worktree_layout() const {
        const fs::path repo = folder.path() / "repo";
        make_history(repo);
        run_git_in(repo, {"worktree", "add", "-q", "-b", "feature", "../ws"});
        install_hooks(repo / ".git/hooks");
        touch_working_tree(folder.path() / "ws");
        return {"linked worktree with the common folder's hooks", folder.path() / "ws",
                repo / ".git"};
    }

    // Every path below the Git folder with the bytes of its regular files.
    static std::map<std::string, std::string> git_folder_bytes(const fs::path& git_folder) {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(git_folder)) {
            const std::string relative = fs::relative(entry.path(), git_folder).string();
            out[relative] = entry.is_regular_file() ? TempFolder::read(entry.path()) : "(folder)";
        }
        return out;
    }

    TempFolder folder;
};

struct HookedCommand {
    std::vector<std::string> arguments;
    std::optional<std::string> output;  // when the output is the same in every layout
};

const std::vector<HookedCommand>& hooked_commands() {
    static const std::vector<HookedCommand> commands = {
        {{"status"}, std::nullopt},
        {{"status", "--porcelain"}, " M notes.txt\n"},
        {{"diff"}, std::nullopt},
        {{"diff", "HEAD"}, std::nullopt},
        {{"diff", "--stat"}, " notes.txt | 1 +\n 1 file changed, 1 insertion(+)\n"},
        {{"diff", "--name-only"}, "notes.txt\n"},
        {{"diff", "HEAD", "--name-status"}, "M\tnotes.txt\n"},
        {{"diff", "--cached", "--name-only"}, ""},
        {{"diff", "--exit-code", "--", "a.txt"}, ""},
        {{"describe", "--dirty"}, "v1-dirty\n"},
        {{"describe", "--broken"}, "v1-dirty\n"},
        {{"log", "--oneline", "-p"}, std::nullopt},
        {{"show", "--stat", "HEAD"}, std::nullopt},
        {{"diff-tree", "-r", "--root", "--name-only", "HEAD"}, std::nullopt},
        {{"rev-list", "--all"}, std::nullopt},
        {{"merge-base", "HEAD", "v1"}, std::nullopt},
        {{"ls-tree", "-r", "--name-only", "HEAD"}, "a.txt\nnotes.txt\n"},
        {{"ls-files", "--modified"}, "notes.txt\n"},
        {{"grep", "two"}, "notes.txt:two\n"},
        {{"blame", "--porcelain", "notes.txt"}, std::nullopt},
        {{"for-each-ref"}, std::nullopt},
        {{"name-rev", "HEAD"}, std::nullopt},
        {{"shortlog", "-s", "HEAD"}, "     1\tTest\n"},
        {{"branch", "--list"}, std::nullopt},
        {{"tag", "--list"}, "v1\n"},
        {{"stash", "list"}, std::nullopt},
        {{"stash", "show", "--stat"},
         " notes.txt | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)\n"},
        {{"reflog", "show"}, std::nullopt},
        {{"worktree", "list"}, std::nullopt},
    };
    return commands;
}

TEST_P(HostileHooks, NoHookRunsAndTheGitFolderStaysByteForByteTheSame) {
    const HookedLayout layout = GetParam() == 0   ? hooks_folder_layout()
                                : GetParam() == 1 ? configured_hooks_layout()
                                                  : linked_worktree_layout();
    GitCommandRunner runner(layout.root, {});
    const auto before = git_folder_bytes(layout.git_folder);
    int minutes = 1;
    for (const HookedCommand& command : hooked_commands()) {
        // Afresh for every command, so that each meets an entry to refresh.
        make_status_stale(layout.root, ++minutes);
        clear_markers();
        const auto unchanged = git_folder_bytes(layout.git_folder);
        std::string line = layout.name + ": git";
        for (const auto& a : command.arguments) line += " " + a;
        auto result = runner.git_command(command.arguments, kGitMaxOutput, is_sensitive_path);
        ASSERT_TRUE(result) << line << ": " << result.error().text();
        EXPECT_EQ(result->exit_code, 0) << line;
        if (command.output) {
            EXPECT_EQ(result->standard_output, *command.output) << line;
        }
        EXPECT_EQ(markers_left(), std::vector<std::string>{}) << line;
        EXPECT_TRUE(git_folder_bytes(layout.git_folder) == unchanged) << line;
    }
    // Without the agent's pins the same repository's hook runs and its index is rewritten.
    run_git_in(layout.root, {"diff"});
    EXPECT_EQ(markers_left(), std::vector<std::string>{"post-index-change"});
    EXPECT_FALSE(git_folder_bytes(layout.git_folder) == before);
}

std::string hooked_layout_name(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"HooksFolder", "ConfiguredHooksPath", "LinkedWorktree"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostileHooks, ::testing::Values(0, 1, 2), hooked_layout_name);

}  // namespace
}  // namespace kesto::workspace
