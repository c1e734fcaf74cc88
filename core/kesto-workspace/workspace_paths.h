#pragma once

// The checks that turn a workspace-relative path into something the backend may touch: the
// read check that allows paths not yet on disk, the resolving check, the no-follow open below
// the root, and the two write checks that never follow links.

#include <optional>
#include <string>
#include <string_view>

#include "kesto-support/posix.h"
#include "kesto-workspace/path_rules.h"
#include "kesto-workspace/workspace_failure.h"

namespace kesto::workspace {

struct ParentFolder {
    support::UniqueFd fd;
    std::string name;
};

class WorkspacePaths {
  public:
    // `root` is canonical; `root_fd` its open descriptor (owned).
    WorkspacePaths(std::string root, support::UniqueFd root_fd, GlobSet excludes)
        : root_(std::move(root)), root_fd_(std::move(root_fd)), excludes_(std::move(excludes)) {}

    const std::string& root() const noexcept { return root_; }
    int root_fd() const noexcept { return root_fd_.get(); }
    const GlobSet& excludes() const noexcept { return excludes_; }

    bool excluded_or_sensitive(std::string_view relative) const {
        return excludes_.matches(relative) || is_sensitive_path(relative);
    }

    // Reads and stats: a path that does not exist at all passes.
    RuleResult<void> ensure_overlay_path_allowed(std::string_view path) const;
    // The same check, also giving the resolved absolute path when the entry exists (nothing when
    // it does not), so that a caller may open it without resolving it again.
    RuleResult<std::optional<std::string>> check_overlay_path(std::string_view path) const;
    // The same check for a path whose root + "/" + path was found to be the canonical path of an
    // existing entry a moment ago, as a language server's answer is mapped: it is not resolved
    // again.
    RuleResult<void> check_canonical_overlay_path(std::string_view path) const;
    // The resolved absolute path of an existing entry; the empty path is the root when allowed.
    RuleResult<std::string> resolve_workspace_path(std::string_view path, bool allow_root) const;
    // The resolved path opened component by component without following links, read-only and
    // non-blocking.
    RuleResult<support::UniqueFd> open_beneath_root(std::string_view path) const;
    // The same open for `resolved`, the resolved absolute path of `path` from one of the checks.
    RuleResult<support::UniqueFd> open_resolved_beneath_root(std::string_view path,
                                                             const std::string& resolved) const;
    // A fresh descriptor of the root with its own read offset.
    RuleResult<support::UniqueFd> open_root() const;
    // Mutations: valid, not sensitive (checked first), not excluded.
    RuleResult<void> ensure_writable_path(std::string_view path) const;
    // The parent folder opened without following links, and the final name.
    RuleResult<ParentFolder> open_parent_directory(std::string_view path) const;

  private:
    // The canonical form of root/path below the root, as its relative text.
    RuleResult<std::string> contained_relative(std::string_view path,
                                               const std::string& resolved) const;

    std::string root_;
    support::UniqueFd root_fd_;
    GlobSet excludes_;
};

}  // namespace kesto::workspace
