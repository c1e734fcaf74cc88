#include "kesto-workspace/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "kesto-support/posix.h"
#include "kesto-workspace/git_layout.h"
#include "kesto-workspace/rule_helpers.h"

namespace kesto::workspace {

namespace {

constexpr std::size_t kIgnoreFileLimit = 4 * 1024 * 1024;

struct RawEntry {
    std::string name;
    unsigned char type;
};

// The names of an open folder, sorted by bytes; the errno of a failed read. A folder the walk
// opened itself is read through its own descriptor; any other gets a fresh open description, as
// a duplicate would share its read offset with other walks.
support::Expected<std::vector<RawEntry>, int> read_folder(int fd, bool own_descriptor) {
    support::UniqueFd fresh;
    if (!own_descriptor) {
        fresh.reset(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fresh) return support::unexpected(errno);
        fd = fresh.get();
    }
    std::vector<RawEntry> entries;
    alignas(struct dirent64) char buffer[32 * 1024];
    while (true) {
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return support::unexpected(errno);
        }
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            entries.push_back({std::string(name), entry->d_type});
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });
    return entries;
}

bool has_entry(const std::vector<RawEntry>& entries, std::string_view name) {
    const auto at = std::lower_bound(
        entries.begin(), entries.end(), name,
        [](const RawEntry& entry, std::string_view wanted) { return entry.name < wanted; });
    return at != entries.end() && at->name == name;
}

WalkEntryType entry_type(int folder, const RawEntry& entry) {
    switch (entry.type) {
        case DT_REG:
            return WalkEntryType::File;
        case DT_DIR:
            return WalkEntryType::Folder;
        case DT_LNK:
            return WalkEntryType::Link;
        case DT_UNKNOWN:
            break;
        default:
            return WalkEntryType::Other;
    }
    struct stat status {};
    if (::fstatat(folder, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return WalkEntryType::Other;
    }
    if (S_ISREG(status.st_mode)) return WalkEntryType::File;
    if (S_ISDIR(status.st_mode)) return WalkEntryType::Folder;
    if (S_ISLNK(status.st_mode)) return WalkEntryType::Link;
    return WalkEntryType::Other;
}

// The text of a small regular file, opened without following links and without blocking.
std::optional<std::string> read_rules_file(int folder, const char* name) {
    support::UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    auto bytes = read_at_most(fd.get(), kIgnoreFileLimit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::string> read_rules_path(const std::filesystem::path& path) {
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    auto bytes = read_at_most(fd.get(), kIgnoreFileLimit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

class Walk {
  public:
    Walk(const WalkOptions& options, const WalkVisitor& visit, const WalkErrorHandler& on_error)
        : options_(options), visit_(visit), on_error_(on_error) {
        use_git_ = options.git_ignore && options.sources && options.sources->in_repository;
        if (options.sources) {
            if (use_git_) {
                for (const auto& rules : options.sources->repository_rules) stack_.push(rules);
                for (const auto& rules : options.sources->ancestor_rules) stack_.push(rules);
            }
        }
    }

    WalkStep folder(int fd, bool own_descriptor, const std::string& relative, std::size_t depth) {
        auto entries = read_folder(fd, own_descriptor);
        if (!entries) return on_error_(WalkFailure{relative, entries.error()});
        const std::size_t pushed = push_rules(fd, *entries, relative);
        const WalkStep step = children(fd, *entries, relative, depth);
        for (std::size_t i = 0; i < pushed; ++i) stack_.pop();
        return step;
    }

  private:
    // Only the rule files the listing shows are opened.
    std::size_t push_rules(int fd, const std::vector<RawEntry>& entries,
                           const std::string& relative) {
        std::size_t pushed = 0;
        if (use_git_ && has_entry(entries, ".gitignore")) {
            if (auto text = read_rules_file(fd, ".gitignore")) {
                stack_.push(std::make_shared<const IgnoreRules>(
                    IgnoreRules::parse(*text, relative, options_.sources->lead)));
                ++pushed;
            }
        }
        if (options_.dot_ignore && has_entry(entries, ".ignore")) {
            if (auto text = read_rules_file(fd, ".ignore")) {
                stack_.push(
                    std::make_shared<const IgnoreRules>(IgnoreRules::parse(*text, relative)));
                ++pushed;
            }
        }
        return pushed;
    }

    WalkStep children(int fd, const std::vector<RawEntry>& entries, const std::string& relative,
                      std::size_t depth) {
        std::string path;
        for (const RawEntry& raw : entries) {
            if (options_.cancel.is_cancelled()) return WalkStep::Stop;
            if (raw.name == ".git") continue;
            if (!options_.include_hidden && raw.name.front() == '.') continue;
            path = relative;
            if (!path.empty()) path.push_back('/');
            path.append(raw.name);
            WalkEntry entry;
            entry.relative = path;
            entry.name = raw.name;
            entry.type = entry_type(fd, raw);
            entry.folder_fd = fd;
            entry.depth = depth;
            const bool is_folder = entry.type == WalkEntryType::Folder;
            if (stack_.size() > 0 && stack_.ignored(path, is_folder)) continue;
            if (options_.keep && !options_.keep(entry)) continue;
            if (visit_(entry) == WalkStep::Stop) return WalkStep::Stop;
            if (!is_folder) continue;
            support::UniqueFd child(
                ::openat(fd, raw.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) {
                if (on_error_(WalkFailure{path, errno}) == WalkStep::Stop) return WalkStep::Stop;
                continue;
            }
            const std::string below = path;
            if (folder(child.get(), true, below, depth + 1) == WalkStep::Stop) {
                return WalkStep::Stop;
            }
        }
        return WalkStep::Continue;
    }

    const WalkOptions& options_;
    const WalkVisitor& visit_;
    const WalkErrorHandler& on_error_;
    bool use_git_ = false;
    IgnoreStack stack_;
};

}  // namespace

IgnoreSources IgnoreSources::discover(const std::string& root, const std::string& excludes_file) {
    IgnoreSources sources;
    namespace fs = std::filesystem;
    const fs::path start(root);
    std::vector<fs::path> chain;  // root, parent, ... up to the repository top
    std::error_code error;
    for (fs::path at = start;; at = at.parent_path()) {
        chain.push_back(at);
        const fs::path dot_git = at / ".git";
        const auto status = fs::symlink_status(dot_git, error);
        if (!error && (fs::is_directory(status) || fs::is_regular_file(status))) {
            sources.in_repository = true;
            fs::path git_dir = dot_git;
            if (fs::is_regular_file(status)) {
                auto text = read_small_regular_file(dot_git);
                std::string_view value = text ? std::string_view(*text) : std::string_view();
                if (value.starts_with("gitdir:")) value.remove_prefix(7);
                auto resolved = resolve_git_file_path(value, at);
                if (resolved) git_dir = *resolved;
            }
            fs::path common = git_dir;
            if (auto text = read_small_regular_file(git_dir / "commondir")) {
                if (auto resolved = resolve_git_file_path(*text, git_dir)) common = *resolved;
            }
            const std::string relative = start.lexically_relative(at).generic_string();
            if (relative != "." && !relative.empty()) sources.lead = relative + "/";
            if (auto text = read_rules_path(excludes_file)) {
                sources.repository_rules.push_back(std::make_shared<const IgnoreRules>(
                    IgnoreRules::parse(*text, "", sources.lead)));
            }
            if (auto text = read_rules_path(common / "info" / "exclude")) {
                sources.repository_rules.push_back(std::make_shared<const IgnoreRules>(
                    IgnoreRules::parse(*text, "", sources.lead)));
            }
            // The .gitignore files of the folders above the root, outermost first.
            for (auto it = chain.rbegin(); it != chain.rend() && *it != start; ++it) {
                const std::string lead = start.lexically_relative(*it).generic_string() + "/";
                if (auto gitignore = read_rules_path(*it / ".gitignore")) {
                    sources.ancestor_rules.push_back(std::make_shared<const IgnoreRules>(
                        IgnoreRules::parse(*gitignore, "", lead)));
                }
            }
            break;
        }
        if (at == at.parent_path()) break;
    }
    return sources;
}

WalkStep walk_tree(int root_fd, const WalkOptions& options, const WalkVisitor& visit,
                   const WalkErrorHandler& on_error) {
    Walk walk(options, visit, on_error);
    return walk.folder(root_fd, false, std::string(), 1);
}

}  // namespace kesto::workspace
