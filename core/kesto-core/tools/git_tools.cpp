#include "kesto-core/tools/git_tools.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kesto-core/tools/abandonable.h"
#include "kesto-core/tools/tool_args.h"
#include "kesto-support/utf8.h"
#include "kesto-workspace/git_policy.h"

namespace kesto::core {

CoreError run_cancelled_error() {
    CoreError error;
    error.kind = CoreError::Kind::RunCancelled;
    return error;
}

namespace git {

namespace {

using workspace::WorkspaceError;

constexpr std::string_view kAllowedSubcommands[] = {
    "status",   "log",      "show", "diff",  "diff-tree",    "rev-list", "merge-base",
    "ls-tree",  "ls-files", "grep", "blame", "for-each-ref", "name-rev", "describe",
    "shortlog", "branch",   "tag",  "stash", "reflog",       "worktree"};

std::string allowlist_sentence() {
    std::string names;
    for (const auto name : kAllowedSubcommands) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return "Allowed subcommands: " + names +
           "; branch, tag, stash, reflog and worktree only in their list/show modes.";
}

bool is_named_subcommand(std::string_view text) {
    if (text.empty() || text.size() > 32 || text[0] < 'a' || text[0] > 'z') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Non-empty, relative, no NUL, no empty, "." or ".." component, no control character.
bool is_valid_comparison_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const auto part =
            path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    for (std::size_t at = 0; at < path.size();) {
        const auto point = support::decode_utf8_at(path, at);
        const char32_t c = point.value;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
        at += point.length;
    }
    return true;
}

std::string_view mode_text(protocol::GitComparisonMode mode) {
    switch (mode) {
        case protocol::GitComparisonMode::Commit:
            return "commit";
        case protocol::GitComparisonMode::Direct:
            return "direct";
        case protocol::GitComparisonMode::MergeBase:
            return "mergeBase";
    }
    return "commit";
}

}  // namespace

ToolCallResult git_rejection_error(const models::AgentToolCall& call, std::string_view subcommand) {
    std::string message;
    if (!subcommand.empty() && subcommand.front() == '-') {
        message =
            "workspace_git arguments must start with a subcommand. Global Git options such as -C, "
            "-c, --git-dir and --work-tree are not supported; the query always runs at the "
            "workspace root. " +
            allowlist_sentence();
    } else if (workspace::is_read_only_git_subcommand(subcommand)) {
        message = "`git " + std::string(subcommand) +
                  "` is allowed, but an option, operand or argument limit in this call is outside "
                  "the read-only policy, for example --no-index, --output, pattern or path files, "
                  "submodule options, or a path outside the workspace or marked sensitive. This "
                  "is not a write block; drop or replace that argument instead of retrying the "
                  "same call. Read untracked or on-disk files with workspace_read.";
    } else {
        const bool named = is_named_subcommand(subcommand);
        const std::string subject =
            named ? "`git " + std::string(subcommand) + "`" : std::string("This subcommand");
        std::string hint;
        if (named && (subcommand == "cat-file" || subcommand == "hash-object")) {
            hint =
                " Read file content with workspace_read at revision WORKTREE or a commit instead.";
        } else if (named && subcommand == "rev-parse") {
            hint =
                " For a commit ID use [\"log\",\"-1\",\"--format=%H\",\"<rev>\"]; for the current "
                "branch use [\"branch\",\"--show-current\"].";
        }
        message = subject +
                  " is not on the workspace_git allowlist of local read-only queries. This is an "
                  "allowlist limit, not a write block, so retrying it will fail again. " +
                  allowlist_sentence() + hint;
    }
    return tools::tool_error(call, "gitCommandRejected", message);
}

ToolCallResult git_output_limit_error(const models::AgentToolCall& call,
                                      std::string_view subcommand, std::uint64_t limit) {
    std::string_view advice =
        "Use a more compact output format, add a path/ref filter or count limit supported by "
        "this subcommand, and split the request into bounded follow-up queries.";
    if (subcommand == "log" || subcommand == "reflog" || subcommand == "rev-list" ||
        subcommand == "shortlog") {
        advice =
            "Add --max-count=<n> and narrow the revision range, date range, or path after `--`; "
            "split long history ranges into bounded follow-up queries.";
    } else if (subcommand == "diff" || subcommand == "show" || subcommand == "diff-tree") {
        advice =
            "First use --shortstat or --dirstat=files,0 for an aggregate. Then add `-- "
            "<path-or-directory>` and split follow-up queries by directory or file; only within "
            "that narrowed scope use --name-only, --name-status, or --stat-count=<n>.";
    } else if (subcommand == "grep" || subcommand == "blame" || subcommand == "ls-tree") {
        advice =
            "Narrow to a subtree, path prefix, smaller revision range, or more selective literal, "
            "and split discovery by directory before requesting content.";
    }
    return tools::tool_error(
        call, "limitExceeded",
        "The read-only `git " + std::string(subcommand) + "` query produced more than the " +
            std::to_string(limit) +
            "-byte bounded output allowance. Do not repeat the same broad command or only raise "
            "maxBytes. " +
            std::string(advice) +
            " Keep each follow-up bounded and use workspace_read with the matching revision for "
            "the selected code.");
}

ToolCallResult git_comparison_output_limit_error(const models::AgentToolCall& call,
                                                 std::string_view operation, std::uint64_t limit) {
    std::string_view advice = "Report that the fixed comparison summary exceeded the tool limit.";
    if (operation == "changedFiles") {
        advice =
            "Use operation=summary and the supplied comparison/file context to choose exact paths "
            "for bounded operation=diff calls; report that the complete changed-file list "
            "exceeded the tool limit.";
    } else if (operation == "diff") {
        advice =
            "Use workspace_git_comparison_overview with operation=summary, then "
            "operation=changedFiles, and request workspace_git_comparison_diff only for one exact "
            "relevant path at a time.";
    }
    return tools::tool_error(call, "limitExceeded",
                             "The fixed comparison " + std::string(operation) +
                                 " output exceeded the " + std::to_string(limit) + "-byte limit. " +
                                 std::string(advice) +
                                 " Do not switch to workspace_git diff, change revisions, or "
                                 "reverse Base and Head.");
}

CoreResult<ToolCallResult> execute_comparison_tool(
    std::optional<protocol::GitComparisonDescriptor> comparison,
    const std::shared_ptr<workspace::WorkspaceBackend>& backend, const models::AgentToolCall& call,
    const support::CancellationToken& token, ComparisonTool selector) {
    std::string operation;
    std::optional<std::uint32_t> max_bytes;
    std::optional<std::string> path;
    if (selector == ComparisonTool::Overview) {
        auto args = tool_args::parse_args<tool_args::GitComparisonOverviewArgs>(call.arguments);
        if (!args) return tools::tool_error(call, "invalidArguments", args.error());
        operation = args->operation == tool_args::ComparisonOverviewOperationArg::ChangedFiles
                        ? "changedFiles"
                        : "summary";
        max_bytes = args->max_bytes;
    } else {
        auto args = tool_args::parse_args<tool_args::GitComparisonDiffArgs>(call.arguments);
        if (!args) return tools::tool_error(call, "invalidArguments", args.error());
        if (args->path && !is_valid_comparison_path(*args->path)) {
            return tools::tool_error(call, "invalidArguments",
                                     "path must be a valid workspace-relative path.");
        }
        operation = "diff";
        max_bytes = args->max_bytes;
        path = std::move(args->path);
    }
    const std::uint64_t limit = max_bytes                     ? *max_bytes
                                : operation == "changedFiles" ? 262'144
                                                              : 65'536;
    if (!comparison) {
        return tools::tool_error(call, "comparisonUnavailable",
                                 "This run does not have a fixed Git comparison.");
    }
    if (!comparison->head.oid) {
        return tools::tool_error(call, "comparisonMetadataInvalid",
                                 "The fixed Git comparison does not have an immutable Head object "
                                 "ID.");
    }
    const auto& head = *comparison->head.oid;
    std::vector<std::string> arguments;
    switch (comparison->base.kind) {
        case protocol::GitTreeKind::WorkingTree:
            return tools::tool_error(call, "comparisonMetadataInvalid",
                                     "The fixed Git comparison Base must be immutable.");
        case protocol::GitTreeKind::Commit: {
            if (!comparison->base.oid) {
                return tools::tool_error(
                    call, "comparisonMetadataInvalid",
                    "The fixed Git comparison does not have an immutable Base object ID.");
            }
            const auto& base = *comparison->base.oid;
            if (operation == "summary") {
                arguments = {"diff", "--shortstat", base, head, "--"};
            } else if (operation == "changedFiles") {
                arguments = {"diff", "--name-status", "--find-renames", "--find-copies", base, head,
                             "--"};
            } else {
                arguments = {"diff", base, head, "--"};
            }
            break;
        }
        case protocol::GitTreeKind::EmptyTree:
            if (operation == "summary") {
                arguments = {"diff-tree", "--root", "--no-commit-id", "--shortstat", "-r",
                             head,        "--"};
            } else if (operation == "changedFiles") {
                arguments = {"diff-tree",
                             "--root",
                             "--no-commit-id",
                             "--name-status",
                             "--find-renames",
                             "--find-copies",
                             "-r",
                             head,
                             "--"};
            } else {
                arguments = {"diff-tree", "--root", "--no-commit-id", "--patch", "-r", head, "--"};
            }
            break;
    }
    if (path) arguments.push_back(":(top,literal)" + *path);

    auto ran = race_cancellation(
        [backend, arguments = std::move(arguments), limit]() mutable {
            return backend->git_command(std::move(arguments), limit);
        },
        token);
    if (!ran) return support::unexpected(run_cancelled_error());
    auto& result = *ran;
    if (!result) {
        if (result.error().kind == WorkspaceError::Kind::GitOutputLimit) {
            return git_comparison_output_limit_error(call, operation, limit);
        }
        return tools::tool_workspace_error(call, result.error());
    }
    const auto bytes = result->stdout_text.size();
    return tools::tool_success(
        call, {{"mode", mode_text(comparison->mode)},
               {"baseKind",
                comparison->base.kind == protocol::GitTreeKind::EmptyTree ? "emptyTree" : "commit"},
               {"baseOid", comparison->base.oid ? nlohmann::json(*comparison->base.oid)
                                                : nlohmann::json(nullptr)},
               {"headOid", head},
               {"direction", "baseToHead"},
               {"operation", operation},
               {"path", path ? nlohmann::json(*path) : nlohmann::json(nullptr)},
               {"stdout", std::move(result->stdout_text)},
               {"exitCode", result->exit_code},
               {"bytes", bytes}});
}

CoreResult<ToolCallResult> execute_workspace_git(
    const models::AgentToolCall& call, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const support::CancellationToken& token, bool comparison_present) {
    auto args = tool_args::parse_args<tool_args::WorkspaceGitArgs>(call.arguments);
    if (!args) return tools::tool_error(call, "invalidArguments", args.error());
    const std::string subcommand = args->arguments.empty() ? std::string() : args->arguments[0];
    if (comparison_present &&
        (subcommand == "diff" || subcommand == "diff-tree" || subcommand == "merge-base")) {
        return tools::tool_error(
            call, "comparisonBoundGitRequired",
            "This run has a fixed Git comparison. Use workspace_git_comparison_overview and "
            "workspace_git_comparison_diff; its Base, Head, and base-to-head direction are fixed "
            "by the run.");
    }
    const std::uint64_t limit = args->max_bytes ? *args->max_bytes : 65'536;
    auto ran = race_cancellation(
        [backend, arguments = std::move(args->arguments), limit]() mutable {
            return backend->git_command(std::move(arguments), limit);
        },
        token);
    if (!ran) return support::unexpected(run_cancelled_error());
    auto& result = *ran;
    if (!result) {
        switch (result.error().kind) {
            case WorkspaceError::Kind::GitCommandRejected:
                return git_rejection_error(call, subcommand);
            case WorkspaceError::Kind::GitOutputLimit:
                return git_output_limit_error(call, subcommand, limit);
            default:
                return tools::tool_workspace_error(call, result.error());
        }
    }
    const auto bytes = result->stdout_text.size();
    return tools::tool_success(call, {{"stdout", std::move(result->stdout_text)},
                                      {"exitCode", result->exit_code},
                                      {"bytes", bytes}});
}

}  // namespace git
}  // namespace kesto::core
