#include "kesto-workspace/git_profile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

#include "kesto-support/posix.h"
#include "kesto-support/utf8.h"
#include "kesto-workspace/git_layout.h"
#include "kesto-workspace/path_rules.h"
#include "kesto-workspace/rule_helpers.h"

namespace kesto::workspace {

namespace {

using Kind = WorkspaceError::Kind;

constexpr std::size_t kReadChunk = 65'536;
constexpr auto kGitTimeLimit = std::chrono::seconds(5);

const EnvironmentList kFixedEnvironment = {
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

support::Unexpected<WorkspaceError> unavailable() {
    return support::unexpected(WorkspaceError::bare(Kind::GitUnavailable));
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// One-shot notice from a stream reader to the runner: the first limit posted wins.
struct Notice {
    std::mutex mutex;
    std::optional<std::uint64_t> limit;
    support::CancellationToken stop;

    void post(std::uint64_t value) {
        {
            std::lock_guard lock(mutex);
            if (!limit) limit = value;
        }
        stop.cancel();
    }
    std::optional<std::uint64_t> posted() {
        std::lock_guard lock(mutex);
        return limit;
    }
};

}  // namespace

EnvironmentList git_command_environment() {
    return kFixedEnvironment;
}

std::vector<std::string> git_leading_arguments(std::string_view excludes_file) {
    std::vector<std::string> out = {"--no-pager"};
    const std::vector<std::string> settings = {
        std::string(kGitHooksPathPin),
        "core.fsmonitor=false",
        "core.attributesFile=/dev/null",
        "core.excludesFile=" + std::string(excludes_file),
        "core.untrackedCache=false",
        "diff.external=",
        "diff.orderFile=/dev/null",
        "diff.submodule=short",
        "blame.ignoreRevsFile=/dev/null",
        "log.mailmap=false",
        "log.showSignature=false",
        "mailmap.blob=",
        "mailmap.file=/dev/null",
        "protocol.allow=never",
        "submodule.recurse=false",
        // A repository's pretty formats can ask for signatures; no signing program may run.
        "gpg.program=/bin/false",
        "gpg.ssh.program=/bin/false",
        "gpg.x509.program=/bin/false",
        // A stash's patch cannot be kept to the readable paths.
        "stash.showPatch=false",
    };
    for (const std::string& setting : settings) {
        out.push_back("-c");
        out.push_back(setting);
    }
    return out;
}

const std::vector<std::string>& sensitive_exclude_pathspecs() {
    static const std::vector<std::string> pathspecs = [] {
        std::vector<std::string> out;
        const auto exclude = [&](const std::string& glob) {
            out.push_back(":(exclude,glob,icase)" + glob);
        };
        for (const char* folder :
             {".git", ".ssh", ".aws", ".gnupg", ".keychain", "credentials", ".env*"}) {
            exclude(std::string("**/") + folder);
            exclude(std::string("**/") + folder + "/**");
        }
        for (const char* name : {"id_rsa", "id_ed25519", "secrets.json", "credentials.json",
                                 "*.pem", "*.key", "*.p12", "*.pfx"}) {
            exclude(std::string("**/") + name);
        }
        return out;
    }();
    return pathspecs;
}

std::string drop_sensitive_tree_entries(std::string_view output, bool nul_terminated) {
    const char terminator = nul_terminated ? '\0' : '\n';
    std::string kept;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find(terminator, start);
        end = end == std::string_view::npos ? output.size() : end + 1;
        const std::string_view record = output.substr(start, end - start);
        start = end;
        std::string_view path = record;
        if (!path.empty() && path.back() == terminator) path.remove_suffix(1);
        if (const std::size_t tab = path.find('\t'); tab != std::string_view::npos) {
            path.remove_prefix(tab + 1);
        }
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
            path = path.substr(1, path.size() - 2);
        }
        if (!is_sensitive_path(path)) kept.append(record);
    }
    return kept;
}

std::vector<std::string> git_command_arguments(const std::vector<std::string>& arguments,
                                               std::string_view excludes_file) {
    std::vector<std::string> out = git_leading_arguments(excludes_file);
    if (arguments.empty()) return out;
    const std::string& subcommand = arguments.front();
    out.push_back(subcommand);
    std::size_t rest = 1;
    if (subcommand == "log" || subcommand == "diff-tree" || subcommand == "diff" ||
        subcommand == "show") {
        out.insert(out.end(), {"--no-ext-diff", "--no-textconv"});
    } else if (subcommand == "blame") {
        out.push_back("--no-textconv");
    } else if (subcommand == "reflog" && arguments.size() > 1 && arguments[1] != "exists") {
        // Taken only after the mode word ("reflog exists" takes none). Stashes get none: any diff
        // option turns "stash show" into a patch.
        out.push_back(arguments[1]);
        out.insert(out.end(), {"--no-ext-diff", "--no-textconv"});
        rest = 2;
    }
    out.insert(out.end(), arguments.begin() + static_cast<std::ptrdiff_t>(rest), arguments.end());
    static const std::vector<std::string_view> kPathspecCommands = {
        "grep", "log", "show", "diff", "diff-tree", "reflog", "status", "ls-files", "rev-list"};
    const bool takes_pathspecs =
        std::find(kPathspecCommands.begin(), kPathspecCommands.end(), subcommand) !=
            kPathspecCommands.end() &&
        !(subcommand == "reflog" && (arguments.size() < 2 || arguments[1] == "exists"));
    // --follow takes exactly one path, which the policy has checked.
    const bool follows =
        std::find(arguments.begin(), arguments.end(), "--follow") != arguments.end();
    if (takes_pathspecs && !follows) {
        if (std::find(arguments.begin() + 1, arguments.end(), "--") == arguments.end()) {
            out.push_back("--");
        }
        const auto& excludes = sensitive_exclude_pathspecs();
        out.insert(out.end(), excludes.begin(), excludes.end());
    }
    return out;
}

RuleResult<bool> validate_safe_config_names(std::string_view output) {
    bool worktree_config = false;
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\0', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view piece = output.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (!support::is_valid_utf8(piece)) return unavailable();
        const std::string name = lower_ascii(piece);
        const std::string_view n = name;
        if (n.starts_with("filter.") || n.starts_with("include.") || n.starts_with("includeif.")) {
            return unavailable();
        }
        // Keys that move Git outside the workspace or run a program over file contents.
        if (n == "core.worktree" ||
            (n.starts_with("diff.") && (n.ends_with(".textconv") || n.ends_with(".command")))) {
            return unavailable();
        }
        if (n == "extensions.worktreeconfig") worktree_config = true;
    }
    return worktree_config;
}

GitUserConfigEnvironment GitUserConfigEnvironment::current() {
    return {variable("HOME"), variable("XDG_CONFIG_HOME"), variable("GIT_CONFIG_GLOBAL")};
}

std::string GitUserConfigEnvironment::default_excludes_file(
    const GitUserConfigEnvironment& environment) {
    if (environment.xdg_config_home && environment.xdg_config_home->starts_with('/')) {
        return (std::filesystem::path(*environment.xdg_config_home) / "git/ignore").string();
    }
    if (environment.home && environment.home->starts_with('/')) {
        return (std::filesystem::path(*environment.home) / ".config/git/ignore").string();
    }
    return "/dev/null";
}

EnvironmentList GitUserConfigEnvironment::probe_environment() const {
    EnvironmentList out;
    for (const auto& [name, value] : kFixedEnvironment) {
        if (name == "GIT_CONFIG_GLOBAL" || name == "GIT_ATTR_NOSYSTEM") continue;
        out.emplace_back(name, value);
    }
    if (home) out.emplace_back("HOME", *home);
    if (xdg_config_home) out.emplace_back("XDG_CONFIG_HOME", *xdg_config_home);
    if (git_config_global) out.emplace_back("GIT_CONFIG_GLOBAL", *git_config_global);
    return out;
}

std::vector<std::string> GitUserConfigEnvironment::probe_arguments() {
    return {"--no-pager", "-c",       std::string(kGitHooksPathPin),
            "config",     "--global", "-z",
            "--path",     "--get",    "core.excludesFile"};
}

bool writes_refreshed_index(std::string_view subcommand) noexcept {
    return subcommand == "diff" || subcommand == "describe";
}

RuleResult<PrivateIndexCopy> PrivateIndexCopy::of(const std::filesystem::path& index) {
    // Opened before the folder exists, so that a refusal leaves nothing behind. Not blocking:
    // a repository can put a FIFO there.
    support::UniqueFd source(support::open_retrying(index, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source && errno != ENOENT) return unavailable();
    struct stat status {};
    if (source && (::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
        return unavailable();
    }
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) temp = "/tmp";
    std::string folder_template = (temp / "kesto-git-index-XXXXXX").string();
    if (::mkdtemp(folder_template.data()) == nullptr) return unavailable();
    PrivateIndexCopy copy{std::filesystem::path(folder_template)};
    if (!source) return copy;
    support::UniqueFd target(support::open_retrying(
        copy.path(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!target) return unavailable();
    std::string chunk(kReadChunk, '\0');
    while (true) {
        const ssize_t got = ::read(source.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unavailable();
        if (got == 0) break;
        if (support::write_all(target.get(), std::string_view(chunk.data(), got)) != 0) {
            return unavailable();
        }
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(target.get(), times) != 0 || target.close() != 0) return unavailable();
    return copy;
}

PrivateIndexCopy::PrivateIndexCopy(PrivateIndexCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, {})) {}

PrivateIndexCopy::~PrivateIndexCopy() {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

RuleResult<std::string> collect_git_output(const GitStreamReader& read, std::uint64_t limit,
                                           const std::function<void(std::uint64_t)>& notify) {
    std::string kept;
    std::string chunk(kReadChunk, '\0');
    while (true) {
        auto got = read(std::span<char>(chunk.data(), chunk.size()));
        if (!got) {
            if (got.error().kind == support::ProcessError::Kind::TimedOut) {
                return support::unexpected(WorkspaceError::bare(Kind::GitTimeout));
            }
            return unavailable();
        }
        if (*got == 0) return kept;
        const std::uint64_t total = *got > std::numeric_limits<std::uint64_t>::max() - kept.size()
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : kept.size() + *got;
        if (total > limit) {
            notify(limit);
            return support::unexpected(WorkspaceError::git_output_limit(limit));
        }
        kept.append(chunk.data(), *got);
    }
}

RuleResult<GitOutput> run_git(const std::filesystem::path& root, const GitRun& run) {
    support::SubprocessOptions options;
    options.program = std::string(kGitProgram);
    options.arguments = run.arguments;
    options.working_directory = root.string();
    options.environment = run.environment;
    options.new_process_group = true;
    options.stdin_mode = support::StdioMode::Null;
    auto started = support::Subprocess::start(options);
    if (!started) return unavailable();
    support::Subprocess& child = *started;
    const auto deadline = support::Deadline::after(kGitTimeLimit);
    Notice notice;

    RuleResult<std::string> error_stream = std::string();
    std::thread error_reader([&] {
        error_stream = collect_git_output(
            [&](std::span<char> buffer) {
                return child.read_stderr(buffer, deadline, notice.stop);
            },
            kGitStderrLimit, [&](std::uint64_t limit) { notice.post(limit); });
        // A failed reader must stop the other one too.
        if (!error_stream) notice.stop.cancel();
    });
    auto output = collect_git_output(
        [&](std::span<char> buffer) { return child.read_stdout(buffer, deadline, notice.stop); },
        run.output_limit, [&](std::uint64_t limit) { notice.post(limit); });
    if (!output) notice.stop.cancel();
    error_reader.join();

    if (const auto limit = notice.posted()) {
        (void)child.kill_group(SIGKILL);
        return support::unexpected(WorkspaceError::git_output_limit(*limit));
    }
    for (const auto* stream : {&output, &error_stream}) {
        if (!*stream) {
            (void)child.kill_group(SIGKILL);
            return support::unexpected(stream->error());
        }
    }
    auto status = child.wait(deadline, support::CancellationToken::none());
    if (!status) {
        (void)child.kill_group(SIGKILL);
        if (status.error().kind == support::ProcessError::Kind::TimedOut) {
            return support::unexpected(WorkspaceError::bare(Kind::GitTimeout));
        }
        return unavailable();
    }
    if (status->kind == support::ExitStatus::Kind::Exited &&
        (status->code == 0 || (status->code == 1 && run.accept_exit_code_1))) {
        return GitOutput{std::move(*output), status->code};
    }
    return support::unexpected(WorkspaceError::bare(Kind::GitObjectNotFound));
}

GitCommandRunner::GitCommandRunner(std::filesystem::path root, GitUserConfigEnvironment user)
    : root_(std::move(root)), user_(std::move(user)) {}

RuleResult<void> GitCommandRunner::check_repository_config() {
    const auto probe = [&](std::vector<std::string> arguments) -> RuleResult<std::string> {
        GitRun run;
        run.arguments = git_leading_arguments("/dev/null");
        run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
        run.environment = git_command_environment();
        run.output_limit = kGitConfigProbeLimit;
        auto output = run_git(root_, run);
        if (!output) return unavailable();
        return std::move(output->standard_output);
    };
    auto names = probe({"config", "--local", "--no-includes", "--name-only", "--null", "--list"});
    if (!names) return support::unexpected(std::move(names).error());
    auto worktree_config = validate_safe_config_names(*names);
    if (!worktree_config) return support::unexpected(std::move(worktree_config).error());
    if (!*worktree_config) return {};
    auto value = probe({"config", "--local", "--no-includes", "--type=bool", "--get",
                        "extensions.worktreeConfig"});
    if (!value) return support::unexpected(std::move(value).error());
    if (*value == "false" || *value == "false\n") return {};
    if (*value != "true" && *value != "true\n") return unavailable();
    auto worktree =
        probe({"config", "--worktree", "--no-includes", "--name-only", "--null", "--list"});
    if (!worktree) return support::unexpected(std::move(worktree).error());
    if (auto safe = validate_safe_config_names(*worktree); !safe) {
        return support::unexpected(std::move(safe).error());
    }
    return {};
}

RuleResult<void> check_stash_options(const std::vector<std::string>& arguments) {
    if (arguments.front() != "stash") return {};
    // Stashes take no pathspec, so nothing could keep a sensitive file out of a patch: only the
    // options that print names, counts and log lines are let through.
    static const std::vector<std::string_view> kExact = {"--name-only",
                                                         "--name-status",
                                                         "--numstat",
                                                         "--shortstat",
                                                         "--summary",
                                                         "--compact-summary",
                                                         "--oneline",
                                                         "--abbrev-commit",
                                                         "--no-abbrev-commit",
                                                         "--no-color",
                                                         "--include-untracked",
                                                         "--only-untracked",
                                                         "--no-patch",
                                                         "-s",
                                                         "-q",
                                                         "--quiet"};
    static const std::vector<std::string_view> kPrefixes = {
        "--stat", "--dirstat", "--format=", "--pretty=", "--date=", "--max-count=", "--skip="};
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a.size() < 2 || a.front() != '-') continue;
        const bool count = a.find_first_not_of("0123456789", 1) == std::string::npos;
        const bool untracked = a == "-u" && arguments[1] == "show";
        const bool listed = std::find(kExact.begin(), kExact.end(), a) != kExact.end() ||
                            std::any_of(kPrefixes.begin(), kPrefixes.end(),
                                        [&](std::string_view p) { return a.starts_with(p); });
        if (!count && !untracked && !listed) {
            return fail(Kind::GitCommandRejected, a + " is not allowed for read-only Git");
        }
    }
    return {};
}

RuleResult<void> GitCommandRunner::refuse_bare_blobs(const std::vector<std::string>& arguments) {
    if (arguments.front() != "show" && arguments.front() != "diff") return {};
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") break;
        if (argument.starts_with("-") || argument.find(':') != std::string::npos) continue;
        GitRun run;
        run.arguments = git_leading_arguments("/dev/null");
        run.arguments.insert(run.arguments.end(), {"cat-file", "-t", argument});
        run.environment = git_command_environment();
        run.output_limit = 64;
        auto type = run_git(root_, run);
        // What Git cannot name is left to the command itself to refuse.
        if (type && (type->standard_output == "blob\n" || type->standard_output == "blob")) {
            return fail(Kind::GitCommandRejected,
                        argument + " names a path outside the readable workspace");
        }
    }
    return {};
}

RuleResult<std::string> GitCommandRunner::excludes_file() {
    std::lock_guard lock(excludes_mutex_);
    if (excludes_) return *excludes_;
    // Without any of the user's locations there is no global configuration to ask, and Git
    // refuses "--global" without a home folder.
    if (!user_.home && !user_.xdg_config_home && !user_.git_config_global) {
        excludes_ = GitUserConfigEnvironment::default_excludes_file(user_);
        return *excludes_;
    }
    GitRun run;
    run.arguments = GitUserConfigEnvironment::probe_arguments();
    run.environment = user_.probe_environment();
    run.output_limit = kGitExcludesProbeLimit;
    run.accept_exit_code_1 = true;
    auto output = run_git(root_, run);
    if (!output) return support::unexpected(std::move(output).error());
    const std::string& bytes = output->standard_output;
    std::string value;
    if (bytes.empty()) {
        value = GitUserConfigEnvironment::default_excludes_file(user_);
    } else {
        if (bytes.back() != '\0' || bytes.find('\0') != bytes.size() - 1) return unavailable();
        value = bytes.substr(0, bytes.size() - 1);
        if (!support::is_valid_utf8(value)) return unavailable();
        if (value.empty()) value = "/dev/null";
    }
    excludes_ = value;
    return value;
}

RuleResult<GitOutput> GitCommandRunner::git_command(const std::vector<std::string>& arguments,
                                                    std::uint64_t max_output,
                                                    const GitPathDenial& denied) {
    auto git_dir = supported_git_dir(root_);
    if (!git_dir) return support::unexpected(std::move(git_dir).error());
    if (auto policy = validate_read_only_git_arguments(arguments, denied); !policy) {
        return support::unexpected(std::move(policy).error());
    }
    if (max_output < 1 || max_output > kGitMaxOutput) {
        return fail(Kind::GitCommandRejected, "max output is outside the supported range");
    }
    if (auto stash = check_stash_options(arguments); !stash) {
        return support::unexpected(std::move(stash).error());
    }
    if (auto config = check_repository_config(); !config) {
        return support::unexpected(std::move(config).error());
    }
    if (auto blobs = refuse_bare_blobs(arguments); !blobs) {
        return support::unexpected(std::move(blobs).error());
    }
    std::string excludes = "/dev/null";
    if (arguments.front() == "status" || arguments.front() == "ls-files") {
        auto file = excludes_file();
        if (!file) return support::unexpected(std::move(file).error());
        excludes = std::move(*file);
    }
    GitRun run;
    run.arguments = git_command_arguments(arguments, excludes);
    run.environment = git_command_environment();
    std::optional<PrivateIndexCopy> index;
    if (writes_refreshed_index(arguments.front())) {
        auto copy = PrivateIndexCopy::of(*git_dir / "index");
        if (!copy) return support::unexpected(std::move(copy).error());
        index.emplace(std::move(*copy));
        run.environment.emplace_back("GIT_INDEX_FILE", index->path().string());
    }
    run.output_limit = max_output;
    run.accept_exit_code_1 = true;  // grep without a match, diff --exit-code with differences
    auto output = run_git(root_, run);
    if (!output) return support::unexpected(std::move(output).error());
    if (!support::is_valid_utf8(output->standard_output)) {
        return fail(Kind::UnsupportedContent, "read-only Git command output");
    }
    if (arguments.front() == "ls-tree") {
        const bool nul = std::find(arguments.begin(), arguments.end(), "-z") != arguments.end();
        output->standard_output = drop_sensitive_tree_entries(output->standard_output, nul);
    }
    return std::move(*output);
}

}  // namespace kesto::workspace
