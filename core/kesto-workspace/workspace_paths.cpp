#include "kesto-workspace/workspace_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kesto-support/utf8.h"
#include "kesto-workspace/rule_helpers.h"

namespace kesto::workspace {

namespace {

using Kind = WorkspaceError::Kind;

support::Unexpected<WorkspaceError> excluded(std::string_view path) {
    return fail(Kind::InvalidPath, std::string(path) + " is excluded");
}

support::Unexpected<WorkspaceError> io(std::string_view path, int error_number) {
    return support::unexpected(WorkspaceError::io_errno(std::string(path), error_number));
}

std::string joined(const std::string& root, std::string_view path) {
    if (path.empty()) return root;
    std::string out = root;
    if (out.back() != '/') out.push_back('/');
    out.append(path);
    return out;
}

// realpath(3); the errno of a failure.
support::Expected<std::string, int> canonical(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return support::unexpected(errno);
    return std::string(buffer);
}

// The components of a valid relative path, "." and empty ones dropped.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    for_each_component(path, [&](std::string_view part) {
        if (!part.empty() && part != ".") out.emplace_back(part);
        return true;
    });
    return out;
}

}  // namespace

RuleResult<std::string> WorkspacePaths::contained_relative(std::string_view path,
                                                           const std::string& resolved) const {
    auto below = relative_below_root(resolved, root_);
    if (!below) return fail(Kind::PathEscapesRoot, std::string(path));
    if (!support::is_valid_utf8(*below)) return fail(Kind::InvalidPath, std::string(path));
    if (!below->empty() && excluded_or_sensitive(*below)) return excluded(path);
    return std::move(*below);
}

RuleResult<void> WorkspacePaths::ensure_overlay_path_allowed(std::string_view path) const {
    auto checked = check_overlay_path(path);
    if (!checked) return support::unexpected(std::move(checked).error());
    return {};
}

RuleResult<std::optional<std::string>> WorkspacePaths::check_overlay_path(
    std::string_view path) const {
    if (auto valid = validate_relative_path(path, false); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    if (excluded_or_sensitive(path)) return excluded(path);
    const std::string full = joined(root_, path);
    auto resolved = canonical(full);
    if (!resolved) {
        if (resolved.error() != ENOENT) return io(path, resolved.error());
        struct stat status {};
        if (::lstat(full.c_str(), &status) == 0) return fail(Kind::NotFound, std::string(path));
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return io(path, errno);
    }
    auto contained = contained_relative(path, *resolved);
    if (!contained) return support::unexpected(std::move(contained).error());
    return std::optional<std::string>(std::move(*resolved));
}

RuleResult<void> WorkspacePaths::check_canonical_overlay_path(std::string_view path) const {
    if (auto valid = validate_relative_path(path, false); !valid) return valid;
    if (excluded_or_sensitive(path)) return excluded(path);
    auto contained = contained_relative(path, joined(root_, path));
    if (!contained) return support::unexpected(std::move(contained).error());
    return {};
}

RuleResult<std::string> WorkspacePaths::resolve_workspace_path(std::string_view path,
                                                               bool allow_root) const {
    if (auto valid = validate_relative_path(path, allow_root); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    if (!path.empty() && excluded_or_sensitive(path)) return excluded(path);
    auto resolved = canonical(joined(root_, path));
    if (!resolved) {
        if (resolved.error() == ENOENT || resolved.error() == ENOTDIR) {
            return fail(Kind::NotFound, std::string(path));
        }
        return io(path, resolved.error());
    }
    auto contained = contained_relative(path, *resolved);
    if (!contained) return support::unexpected(std::move(contained).error());
    return std::move(*resolved);
}

RuleResult<support::UniqueFd> WorkspacePaths::open_root() const {
    support::UniqueFd fd(::openat(root_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return io("", errno);
    return fd;
}

RuleResult<support::UniqueFd> WorkspacePaths::open_beneath_root(std::string_view path) const {
    auto resolved = resolve_workspace_path(path, false);
    if (!resolved) return support::unexpected(std::move(resolved).error());
    return open_resolved_beneath_root(path, *resolved);
}

RuleResult<support::UniqueFd> WorkspacePaths::open_resolved_beneath_root(
    std::string_view path, const std::string& resolved) const {
    // Every component is opened without following links, so a link put in place since the path
    // was resolved fails the open instead of leading out of the root.
    const auto below = relative_below_root(resolved, root_);
    if (!below) return fail(Kind::PathEscapesRoot, std::string(path));
    const auto parts = components(*below);
    if (parts.empty()) return open_root();
    // The first component is opened from the root's own descriptor; only what is opened is owned.
    support::UniqueFd current;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") return fail(Kind::InvalidPath, std::string(path));
        const bool last = i + 1 == parts.size();
        const int flags = last ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK
                               : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int at = current ? current.get() : root_fd_.get();
        support::UniqueFd next(::openat(at, parts[i].c_str(), flags));
        if (!next) return io(path, errno);
        current = std::move(next);
    }
    return current;
}

RuleResult<void> WorkspacePaths::ensure_writable_path(std::string_view path) const {
    if (auto valid = validate_relative_path(path, false); !valid) return valid;
    if (is_sensitive_path(path)) return fail(Kind::SensitivePathNotWritable, std::string(path));
    if (excludes_.matches(path)) return excluded(path);
    return {};
}

RuleResult<ParentFolder> WorkspacePaths::open_parent_directory(std::string_view path) const {
    if (auto valid = validate_relative_path(path, false); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    const auto parts = components(path);
    if (parts.empty()) return fail(Kind::InvalidPath, std::string(path));
    support::UniqueFd current(::fcntl(root_fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) return io(path, errno);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        support::UniqueFd next(::openat(current.get(), parts[i].c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return io(path, errno);
        current = std::move(next);
    }
    return ParentFolder{std::move(current), parts.back()};
}

}  // namespace kesto::workspace
