#include "kesto-workspace/git_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kesto-support/posix.h"
#include "kesto-support/utf8.h"
#include "kesto-workspace/rule_helpers.h"

namespace kesto::workspace {

namespace {

using Kind = WorkspaceError::Kind;
namespace fs = std::filesystem;

constexpr std::size_t kSmallFileLimit = 4096;

support::Unexpected<WorkspaceError> unavailable() {
    return support::unexpected(WorkspaceError::bare(Kind::GitUnavailable));
}

RuleResult<fs::path> resolve_canonical(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return unavailable();
    return resolved;
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool is_regular_file_followed(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Component-wise: `inner` is `outer` or lies below it.
bool lies_within(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) return true;  // trailing separator
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

}  // namespace

RuleResult<std::string> read_small_regular_file(const fs::path& path) {
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return unavailable();
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > static_cast<off_t>(kSmallFileLimit)) {
        return unavailable();
    }
    auto read = read_at_most(fd.get(), kSmallFileLimit + 1);
    if (!read || read->size() > kSmallFileLimit) return unavailable();
    std::string bytes = std::move(*read);
    if (!support::is_valid_utf8(bytes)) return unavailable();
    return bytes;
}

RuleResult<fs::path> resolve_git_file_path(std::string_view text, const fs::path& base) {
    const std::string_view trimmed = support::trim_unicode_white_space(text);
    if (trimmed.empty() ||
        trimmed.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
        return unavailable();
    }
    const fs::path path{std::string(trimmed)};
    if (trimmed.front() == '/') return path;
    return base / path;
}

RuleResult<fs::path> resolve_worktree_git_dir(const fs::path& git_file, const fs::path& root) {
    auto text = read_small_regular_file(git_file);
    if (!text) return support::unexpected(std::move(text).error());
    const std::string_view trimmed = support::trim_unicode_white_space(*text);
    constexpr std::string_view kPrefix = "gitdir:";
    if (!trimmed.starts_with(kPrefix)) return unavailable();
    auto named = resolve_git_file_path(trimmed.substr(kPrefix.size()), root);
    if (!named) return named;
    auto git_dir = resolve_canonical(*named);
    if (!git_dir) return git_dir;
    auto canonical_root = resolve_canonical(root);
    if (!canonical_root) return canonical_root;
    if (lies_within(*canonical_root, *git_dir)) return git_dir;

    // Outside the workspace: only a linked worktree of the same repository.
    if (!is_folder(*git_dir)) return unavailable();
    auto back_text = read_small_regular_file(*git_dir / "gitdir");
    if (!back_text) return support::unexpected(std::move(back_text).error());
    auto back = resolve_git_file_path(*back_text, *git_dir);
    if (!back) return back;
    auto back_canonical = resolve_canonical(*back);
    if (!back_canonical) return back_canonical;
    auto own = resolve_canonical(git_file);
    if (!own) return own;
    if (*back_canonical != *own) return unavailable();
    auto common_text = read_small_regular_file(*git_dir / "commondir");
    if (!common_text) return support::unexpected(std::move(common_text).error());
    auto common = resolve_git_file_path(*common_text, *git_dir);
    if (!common) return common;
    auto common_canonical = resolve_canonical(*common);
    if (!common_canonical || !is_folder(*common_canonical)) return unavailable();
    if (git_dir->parent_path() != *common_canonical / "worktrees") return unavailable();
    auto head = read_small_regular_file(*git_dir / "HEAD");
    if (!head || support::is_blank(*head)) return unavailable();
    return git_dir;
}

RuleResult<fs::path> supported_git_dir(const fs::path& root) {
    const fs::path dot_git = root / ".git";
    struct stat status {};
    if (::lstat(dot_git.c_str(), &status) != 0) return unavailable();
    RuleResult<fs::path> git_dir = unavailable();
    if (S_ISDIR(status.st_mode)) {
        git_dir = resolve_canonical(dot_git);
    } else if (S_ISREG(status.st_mode)) {
        git_dir = resolve_worktree_git_dir(dot_git, root);
    }
    if (!git_dir) return git_dir;
    if (!is_regular_file_followed(*git_dir / "HEAD")) return unavailable();
    return git_dir;
}

RuleResult<void> ensure_supported_git_repository(const fs::path& root) {
    auto git_dir = supported_git_dir(root);
    if (!git_dir) return support::unexpected(std::move(git_dir).error());
    return {};
}

}  // namespace kesto::workspace
