#pragma once

// How the workspace runs Git: a fixed program, a cleared and rebuilt environment, fixed
// configuration overrides ahead of the subcommand (hooks off among them), probes of the
// repository's own configuration, the user's excludes file for "status" and "ls-files", a private
// copy of the index for the commands that would write it back, and bounded output.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto-support/cancellation.h"
#include "kesto-support/deadline.h"
#include "kesto-support/expected.h"
#include "kesto-support/subprocess.h"
#include "kesto-workspace/git_policy.h"
#include "kesto-workspace/workspace_failure.h"

namespace kesto::workspace {

inline constexpr std::string_view kGitProgram = "/usr/bin/git";
inline constexpr std::uint64_t kGitMaxOutput = 262'144;
inline constexpr std::uint64_t kGitConfigProbeLimit = 65'536;
inline constexpr std::uint64_t kGitExcludesProbeLimit = 16'384;
inline constexpr std::uint64_t kGitStderrLimit = 4'096;

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// The whole environment of every Git command and configuration probe (the commands that would
// write the index back add GIT_INDEX_FILE, naming a private copy).
EnvironmentList git_command_environment();

// Where every Git call looks for hooks: nowhere, whatever the repository configures.
inline constexpr std::string_view kGitHooksPathPin = "core.hooksPath=/dev/null";

// "--no-pager" and the "-c" overrides, with `excludes_file` in core.excludesFile.
std::vector<std::string> git_leading_arguments(std::string_view excludes_file);

// Everything after the program for one command: the leading arguments, the subcommand, its
// additions (no external diff or text conversion), then the caller's arguments unchanged.
std::vector<std::string> git_command_arguments(const std::vector<std::string>& arguments,
                                               std::string_view excludes_file);

// Exclude pathspecs that keep the sensitive-path rule's files out of a command's output; added
// (after a "--") to the commands that take pathspec magic, unless they follow one file's history.
const std::vector<std::string>& sensitive_exclude_pathspecs();

// ls-tree output without the records that name a sensitive path.
std::string drop_sensitive_tree_entries(std::string_view output, bool nul_terminated);

// Stash commands print no patch: only options for names, counts and log lines are accepted.
RuleResult<void> check_stash_options(const std::vector<std::string>& arguments);

// Reads a NUL-separated name listing; refuses filter, include, worktree-moving and diff-program
// keys (GitUnavailable). Reports whether extensions.worktreeconfig was among the names.
RuleResult<bool> validate_safe_config_names(std::string_view output);

struct GitUserConfigEnvironment {
    std::optional<std::string> home;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> git_config_global;

    // From this process's environment; unset and empty count as absent.
    static GitUserConfigEnvironment current();
    static std::string default_excludes_file(const GitUserConfigEnvironment& environment);
    // The excludes-file probe's environment: the fixed part without the configuration pins, and
    // the user's three locations where present.
    EnvironmentList probe_environment() const;
    // The probe's arguments: it reads the user's global file, so only the hooks pin is given.
    static std::vector<std::string> probe_arguments();
};

// Reads one output stream of a Git child until its end, keeping at most `limit` bytes. Past the
// limit it calls `notify(limit)` and fails with GitOutputLimit; a read error is GitUnavailable,
// a passed deadline GitTimeout.
using GitStreamReader =
    std::function<support::Expected<std::size_t, support::ProcessError>(std::span<char>)>;
RuleResult<std::string> collect_git_output(const GitStreamReader& read, std::uint64_t limit,
                                           const std::function<void(std::uint64_t)>& notify);

struct GitOutput {
    std::string standard_output;
    int exit_code = 0;
};

struct GitRun {
    std::vector<std::string> arguments;  // after the program
    EnvironmentList environment;
    std::uint64_t output_limit = 0;
    bool accept_exit_code_1 = false;
};

// Porcelain that refreshes the index's file status also writes the refreshed index back ("diff"
// over the working tree, "describe --dirty"); these subcommands run on a private copy of it.
bool writes_refreshed_index(std::string_view subcommand) noexcept;

// A copy of a repository's index in a folder of the agent's own, with the original's times, so
// that Git sees the same racily clean entries; the folder goes with the object. A missing index
// gives an empty folder (Git then reads no index, as it would have).
class PrivateIndexCopy {
  public:
    static RuleResult<PrivateIndexCopy> of(const std::filesystem::path& index);
    PrivateIndexCopy(PrivateIndexCopy&& other) noexcept;
    PrivateIndexCopy& operator=(PrivateIndexCopy&&) = delete;
    PrivateIndexCopy(const PrivateIndexCopy&) = delete;
    PrivateIndexCopy& operator=(const PrivateIndexCopy&) = delete;
    ~PrivateIndexCopy();

    // The value for GIT_INDEX_FILE.
    std::filesystem::path path() const { return folder_ / "index"; }

  private:
    explicit PrivateIndexCopy(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

// Runs "/usr/bin/git" in `root` within five seconds, both pipes drained under their limits;
// the child's process group is killed on overflow or time-out. A non-zero exit (other than an
// accepted 1) is GitObjectNotFound.
RuleResult<GitOutput> run_git(const std::filesystem::path& root, const GitRun& run);

// The Git command operation of one workspace: repository check, policy, limit, configuration
// probes, excludes file (computed once, for "status" and "ls-files"), the command and UTF-8
// decoding of its output.
class GitCommandRunner {
  public:
    GitCommandRunner(std::filesystem::path root, GitUserConfigEnvironment user);

    // The output as UTF-8 text with the exit code (0, or 1 when Git exited with 1).
    RuleResult<GitOutput> git_command(const std::vector<std::string>& arguments,
                                      std::uint64_t max_output, const GitPathDenial& denied);

    // The user's excludes file, computed on first use; a failure is not kept.
    RuleResult<std::string> excludes_file();

  private:
    RuleResult<void> check_repository_config();
    // show and diff name no blob object directly: its content would bypass the path checks.
    RuleResult<void> refuse_bare_blobs(const std::vector<std::string>& arguments);

    std::filesystem::path root_;
    GitUserConfigEnvironment user_;
    std::mutex excludes_mutex_;  // held through the one computation so that others wait for it
    std::optional<std::string> excludes_;
};

}  // namespace kesto::workspace
