#pragma once

// The read-only Git policy: decides before any process starts whether an argument list (the
// subcommand first, without "git") can only read the repository. Pure apart from the caller's
// path-denial predicate and a status query for absolute paths; it never rewrites an argument.

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-workspace/workspace_failure.h"

namespace kesto::workspace {

// True for a relative path the workspace must not show (excluded or sensitive).
using GitPathDenial = std::function<bool(std::string_view)>;

struct GitOptionVerdict {
    bool takes_value = false;       // the next argument is this option's value
    bool supplies_pattern = false;  // a grep pattern came with the option
};

// Refusals are GitCommandRejected with one of the policy's messages.
RuleResult<void> validate_read_only_git_arguments(const std::vector<std::string>& arguments,
                                                  const GitPathDenial& denied);

bool is_read_only_git_subcommand(std::string_view name) noexcept;

RuleResult<GitOptionVerdict> check_read_only_git_option(std::string_view subcommand,
                                                        std::string_view option);

RuleResult<void> validate_tag_mode(std::span<const std::string> arguments);
RuleResult<void> validate_branch_mode(std::span<const std::string> arguments);
RuleResult<void> validate_explicit_read_only_mode(std::string_view name,
                                                  std::initializer_list<std::string_view> modes,
                                                  std::span<const std::string> arguments);

// Refusals are InvalidGitRevision carrying the revision unchanged.
RuleResult<void> validate_read_only_revision(std::string_view revision);

}  // namespace kesto::workspace
