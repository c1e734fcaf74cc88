#include "kesto-workspace/git_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>

#include "kesto-support/utf8.h"
#include "kesto-workspace/rule_helpers.h"

namespace kesto::workspace {

namespace {

using Kind = WorkspaceError::Kind;

constexpr std::size_t kMaxElements = 64;
constexpr std::size_t kMaxElementBytes = 1024;
constexpr std::size_t kMaxTotalBytes = 8192;

constexpr std::array<std::string_view, 20> kAllowList = {
    "log",      "tag",      "show",     "diff",      "grep",       "blame",       "stash",
    "status",   "branch",   "reflog",   "ls-tree",   "rev-list",   "ls-files",    "name-rev",
    "describe", "shortlog", "worktree", "diff-tree", "merge-base", "for-each-ref"};

constexpr std::array<std::string_view, 27> kRefusedLong = {"bare",
                                                           "config-env",
                                                           "contents",
                                                           "exec-path",
                                                           "ext-diff",
                                                           "file",
                                                           "filters",
                                                           "git-dir",
                                                           "help",
                                                           "ignore-revs-file",
                                                           "mailmap",
                                                           "namespace",
                                                           "no-index",
                                                           "open-files-in-pager",
                                                           "output",
                                                           "pathspec-file-nul",
                                                           "pathspec-from-file",
                                                           "receive-pack",
                                                           "recurse-submodules",
                                                           "remerge-diff",
                                                           "show-signature",
                                                           "submodule",
                                                           "textconv",
                                                           "upload-pack",
                                                           "use-mailmap",
                                                           "web",
                                                           "work-tree"};

struct Profile {
    std::initializer_list<std::string_view> long_values;
    std::string_view inline_letters;
    std::string_view next_letters;
    std::string_view refused_letters;
};

const std::initializer_list<std::string_view> kHistoryLong = {
    "after", "author", "before", "committer", "grep", "max-count", "since", "skip", "until"};

const Profile kHistory{kHistoryLong, "SGUlXMCBI", "SGIn", ""};
const Profile kHistoryPlain{kHistoryLong, "", "SGIn", ""};
const Profile kRefs{{"count", "format", "points-at", "sort"}, "", "", ""};
const Profile kGrep{
    {"after-context", "before-context", "context", "max-count", "max-depth", "threads"},
    "eABCm",
    "eABCm",
    ""};
const Profile kBlame{{}, "LCM", "L", "S"};
const Profile kIndex{{"exclude", "format"}, "x", "x", "X"};
const Profile kPlain{{}, "", "", ""};

const Profile& profile_of(std::string_view subcommand) {
    const auto is = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), subcommand) != names.end();
    };
    if (is({"log", "show", "diff", "diff-tree", "stash", "shortlog"})) return kHistory;
    if (is({"reflog", "rev-list"})) return kHistoryPlain;
    if (is({"tag", "branch", "for-each-ref"})) return kRefs;
    if (subcommand == "grep") return kGrep;
    if (subcommand == "blame") return kBlame;
    if (subcommand == "ls-files") return kIndex;
    return kPlain;
}

support::Unexpected<WorkspaceError> refuse(std::string message) {
    return fail(Kind::GitCommandRejected, std::move(message));
}

bool refused_long_name(std::string_view subcommand, std::string_view name) {
    const auto prefix_of = [&](std::string_view refused) {
        return refused.substr(0, name.size()) == name;
    };
    if (std::any_of(kRefusedLong.begin(), kRefusedLong.end(), prefix_of)) return true;
    return subcommand == "ls-files" &&
           (prefix_of("exclude-from") || prefix_of("exclude-per-directory"));
}

bool names_outside(std::string_view candidate, const GitPathDenial& denied) {
    bool parent = false;
    for_each_component(candidate, [&](std::string_view component) {
        parent = component == "..";
        return !parent;
    });
    return parent || (!candidate.empty() && denied && denied(candidate));
}

RuleResult<void> check_path(const std::string& x, const GitPathDenial& denied) {
    std::optional<std::string_view> part;
    const std::string_view text = x;
    if (!text.empty() && text.front() == ':') {
        std::string_view rest = text.substr(1);
        if (rest.size() >= 2 && rest[1] == ':' && rest[0] >= '0' && rest[0] <= '3') {
            rest.remove_prefix(2);
        }
        if (!rest.empty() && rest.front() == '(') {
            const std::size_t close = rest.find(')');
            if (close != std::string_view::npos) rest.remove_prefix(close + 1);
        }
        part = rest;
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        part = text.substr(colon + 1);
    }
    const auto outside = [&]() {
        return refuse(x + " names a path outside the readable workspace");
    };
    if (names_outside(text, denied) || (part && names_outside(*part, denied))) return outside();
    if (!text.empty() && text.front() == '/') {
        struct stat status {};
        if (::lstat(x.c_str(), &status) == 0) return outside();
    }
    return {};
}

bool contains_any(std::string_view argument, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), argument) != words.end();
}

bool begins_with_any(std::string_view argument, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return argument.starts_with(p); });
}

}  // namespace

bool is_read_only_git_subcommand(std::string_view name) noexcept {
    return std::find(kAllowList.begin(), kAllowList.end(), name) != kAllowList.end();
}

RuleResult<GitOptionVerdict> check_read_only_git_option(std::string_view subcommand,
                                                        std::string_view option) {
    const Profile& profile = profile_of(subcommand);
    const auto refused = [&]() {
        return refuse(std::string(option) + " is not allowed for read-only Git");
    };
    GitOptionVerdict verdict;
    if (option.starts_with("--")) {
        const std::string_view body = option.substr(2);
        const std::size_t equals = body.find('=');
        const std::string_view name = body.substr(0, equals);
        if (name.empty()) return verdict;
        const bool exact = name == "text" || name == "ignore-rev" ||
                           (subcommand == "ls-files" && name == "exclude");
        if (!exact && refused_long_name(subcommand, name)) return refused();
        if (equals == std::string_view::npos) {
            verdict.takes_value = contains_any(name, profile.long_values);
        }
        return verdict;
    }
    if (option == "-h") return refused();
    const std::string_view cluster = option.substr(1);
    if (!cluster.empty() &&
        std::all_of(cluster.begin(), cluster.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return verdict;
    }
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        const char c = cluster[i];
        if (c == 'f' || c == 'O' || profile.refused_letters.find(c) != std::string_view::npos) {
            return refused();
        }
        if (subcommand == "grep" && c == 'e') verdict.supplies_pattern = true;
        if (i + 1 == cluster.size() && profile.next_letters.find(c) != std::string_view::npos) {
            verdict.takes_value = true;
        }
        if (profile.inline_letters.find(c) != std::string_view::npos) break;
    }
    return verdict;
}

RuleResult<void> validate_tag_mode(std::span<const std::string> arguments) {
    if (arguments.empty()) return {};
    const auto refused = []() { return refuse("git tag requires --list"); };
    const bool listing = std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
        return a == "-l" || a == "--list";
    });
    if (!listing) return refused();
    for (const std::string& a : arguments) {
        if (contains_any(a, {"-a", "-d", "-F", "-m", "-s", "-u", "-v", "--sign", "--force",
                             "--delete", "--verify", "--cleanup", "--message", "--annotate",
                             "--local-user", "--create-reflog"}) ||
            begins_with_any(a, {"--cleanup=", "--message=", "--local-user="})) {
            return refused();
        }
    }
    return {};
}

RuleResult<void> validate_branch_mode(std::span<const std::string> arguments) {
    if (arguments.empty() || (arguments.size() == 1 && arguments[0] == "--show-current")) return {};
    const auto refused = []() { return refuse("git branch requires --list or --show-current"); };
    if (std::none_of(arguments.begin(), arguments.end(),
                     [](const std::string& a) { return a == "--list"; })) {
        return refused();
    }
    for (const std::string& a : arguments) {
        if (contains_any(
                a, {"-c", "-C", "-d", "-D", "-m", "-M", "-t", "-u", "--copy", "--move", "--force",
                    "--track", "--delete", "--no-track", "--set-upstream", "--create-reflog",
                    "--unset-upstream", "--set-upstream-to", "--edit-description"}) ||
            a.starts_with("--set-upstream-to=")) {
            return refused();
        }
    }
    return {};
}

RuleResult<void> validate_explicit_read_only_mode(std::string_view name,
                                                  std::initializer_list<std::string_view> modes,
                                                  std::span<const std::string> arguments) {
    const auto refused = [&]() {
        return refuse("git " + std::string(name) + " requires an explicit read-only mode");
    };
    if (arguments.empty() || !contains_any(arguments[0], modes)) return refused();
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (contains_any(a, {"add",
                             "pop",
                             "drop",
                             "lock",
                             "move",
                             "push",
                             "apply",
                             "clear",
                             "prune",
                             "store",
                             "branch",
                             "create",
                             "delete",
                             "expire",
                             "remove",
                             "rename",
                             "repair",
                             "unlock",
                             "recover",
                             "--expire",
                             "--rewrite",
                             "--updateref",
                             "--expire-unreachable"}) ||
            begins_with_any(a, {"--expire=", "--expire-unreachable="})) {
            return refused();
        }
    }
    return {};
}

RuleResult<void> validate_read_only_git_arguments(const std::vector<std::string>& arguments,
                                                  const GitPathDenial& denied) {
    if (arguments.empty() || arguments.size() > kMaxElements) {
        return refuse("arguments must contain one bounded Git command");
    }
    std::size_t total = 0;
    for (const std::string& element : arguments) {
        total = element.size() > std::numeric_limits<std::size_t>::max() - total
                    ? std::numeric_limits<std::size_t>::max()
                    : total + element.size();
        if (element.empty() || element.size() > kMaxElementBytes ||
            element.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
            return refuse("Git arguments must be non-empty bounded single-line strings");
        }
    }
    if (total > kMaxTotalBytes) return refuse("Git arguments exceed the total input limit");
    const std::string& subcommand = arguments[0];
    if (!is_read_only_git_subcommand(subcommand)) {
        return refuse(subcommand + " is not in the read-only command allowlist");
    }
    bool end_of_options = false;
    bool pending_value = false;
    bool pattern_pending = subcommand == "grep";
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& element = arguments[i];
        if (pending_value) {
            pending_value = false;
            continue;
        }
        if (!end_of_options && element == "--") {
            end_of_options = true;
            continue;
        }
        if (!end_of_options && element.size() > 1 && element.front() == '-') {
            auto verdict = check_read_only_git_option(subcommand, element);
            if (!verdict) return support::unexpected(std::move(verdict).error());
            pending_value = verdict->takes_value;
            if (verdict->supplies_pattern) pattern_pending = false;
            continue;
        }
        if (!end_of_options && pattern_pending) {
            pattern_pending = false;
            continue;
        }
        if (auto path = check_path(element, denied); !path) return path;
    }
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].find("%G") != std::string::npos ||
            arguments[i].find("%(signature") != std::string::npos) {
            return refuse("Git signature verification formats cannot invoke external programs");
        }
    }
    const std::span<const std::string> rest(arguments.data() + 1, arguments.size() - 1);
    if (subcommand == "tag") return validate_tag_mode(rest);
    if (subcommand == "branch") return validate_branch_mode(rest);
    if (subcommand == "stash")
        return validate_explicit_read_only_mode("stash", {"list", "show"}, rest);
    if (subcommand == "reflog") {
        return validate_explicit_read_only_mode("reflog", {"show", "exists"}, rest);
    }
    if (subcommand == "worktree")
        return validate_explicit_read_only_mode("worktree", {"list"}, rest);
    if (subcommand == "blame") {
        for (const std::string& a : rest) {
            if (a.starts_with("-S"))
                return refuse("git blame cannot read an external revision file");
        }
    }
    return {};
}

RuleResult<void> validate_read_only_revision(std::string_view revision) {
    const auto refused = [&]() { return fail(Kind::InvalidGitRevision, std::string(revision)); };
    if (revision.empty() || revision.size() > 256 || revision.front() == '-') return refused();
    for (std::size_t i = 0; i < revision.size();) {
        const auto cp = support::decode_utf8_at(revision, i);
        const char32_t c = cp.value;
        if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || support::is_unicode_white_space(c)) {
            return refused();
        }
        i += cp.length;
    }
    return {};
}

}  // namespace kesto::workspace
