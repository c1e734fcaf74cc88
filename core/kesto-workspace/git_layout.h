#pragma once

// Which Git layouts the workspace serves: a ".git" folder, or a ".git" pointer file naming a Git
// folder inside the workspace or a consistent linked worktree of the same repository. Every
// refusal is GitUnavailable; nothing is cached.

#include <filesystem>
#include <string>
#include <string_view>

#include "kesto-workspace/workspace_failure.h"

namespace kesto::workspace {

// A regular file (a final link is not followed) of at most 4096 bytes of UTF-8.
RuleResult<std::string> read_small_regular_file(const std::filesystem::path& path);

// Trimmed; refused when empty or holding NUL, line feed or carriage return; absolute as written,
// else joined to `base`.
RuleResult<std::filesystem::path> resolve_git_file_path(std::string_view text,
                                                        const std::filesystem::path& base);

// The canonical Git folder a ".git" pointer file names, when the layout is supported.
RuleResult<std::filesystem::path> resolve_worktree_git_dir(const std::filesystem::path& git_file,
                                                           const std::filesystem::path& root);

// The workspace root is the top of a supported Git working tree with a HEAD file.
RuleResult<void> ensure_supported_git_repository(const std::filesystem::path& root);

// The canonical Git folder of that working tree (where its index lives), once supported.
RuleResult<std::filesystem::path> supported_git_dir(const std::filesystem::path& root);

}  // namespace kesto::workspace
