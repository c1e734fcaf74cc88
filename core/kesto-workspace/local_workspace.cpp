#include "kesto-workspace/local_workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_set>

#include <unicode/unistr.h>

#include "kesto-support/ascii.h"
#include "kesto-support/deadline.h"
#include "kesto-support/sha256.h"
#include "kesto-support/utf8.h"
#include "kesto-workspace/file_search.h"
#include "kesto-workspace/git_layout.h"
#include "kesto-workspace/git_policy.h"
#include "kesto-workspace/git_profile.h"
#include "kesto-workspace/reference_match.h"
#include "kesto-workspace/rule_helpers.h"

namespace kesto::workspace {

namespace {

using Kind = WorkspaceError::Kind;

constexpr std::uint64_t kScanCap = 100'000;
constexpr std::uint64_t kFileSearchQueryLimit = 256;
constexpr std::uint64_t kFileSearchLimitMax = 100;
constexpr std::uint64_t kReferenceLimitMax = 50;

support::Unexpected<WorkspaceError> io(std::string_view path, int error_number) {
    return support::unexpected(WorkspaceError::io_errno(std::string(path), error_number));
}

support::Unexpected<WorkspaceError> with_path(Kind kind, std::string_view path) {
    return fail(kind, std::string(path));
}

protocol::Revision content_hash(std::string_view bytes) {
    return {"contentHash", content_revision(bytes)};
}

protocol::Revision buffer_revision(std::uint64_t revision) {
    return {"bufferRevision", revision};
}

protocol::Revision from_search_revision(const SearchRevision& revision) {
    return {revision.kind, revision.value};
}

bool inside_scope(std::string_view path, std::string_view scope) {
    return scope.empty() || path == scope ||
           (path.size() > scope.size() && path.starts_with(scope) && path[scope.size()] == '/');
}

// The text of a relative path produced by a walk, or none when the rules skip it.
std::optional<std::string> walked_path(std::string_view raw, const WorkspacePaths& paths) {
    std::string text = relative_path_text(raw);
    if (!validate_relative_path(text, false)) return std::nullopt;
    if (paths.excluded_or_sensitive(text)) return std::nullopt;
    return text;
}

// Reads an open regular file whole, at most `limit` + 1 bytes.
support::Expected<std::string, int> read_limited(int fd, std::uint64_t limit) {
    return read_at_most(fd, static_cast<std::size_t>(limit) + 1);
}

bool blocks_overlay_kind(Kind kind) {
    return kind == Kind::InvalidPath || kind == Kind::PathEscapesRoot || kind == Kind::NotFound;
}

std::uint32_t utf16_units(std::string_view text) {
    std::uint64_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = support::decode_utf8_at(text, i);
        units += cp.value > 0xFFFF ? 2 : 1;
        i += cp.length;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(units, UINT32_MAX));
}

std::string lower_unicode(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower()
        .toUTF8String(out);
    return out;
}

// Writes every byte: each write at most INT_MAX bytes, interrupted writes repeated, a write of
// nothing a failure.
support::Expected<void, std::string> write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t chunk = std::min<std::size_t>(bytes.size(), INT_MAX);
        const ssize_t wrote = ::write(fd, bytes.data(), chunk);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return support::unexpected(support::errno_text(errno));
        if (wrote == 0) return support::unexpected(std::string("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

bool well_formed_revision(std::string_view revision) {
    if (revision.size() != 71 || !revision.starts_with("sha256:")) return false;
    return std::all_of(revision.begin() + 7, revision.end(), support::is_lower_hex_digit);
}

}  // namespace

LineSelection slice_lines(std::string_view text, std::optional<LineRange> range,
                          std::uint64_t byte_budget) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t feed = text.find('\n', at);
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    const std::uint64_t count = lines.size();
    std::uint64_t start = range ? std::min(range->start, count) : 0;
    std::uint64_t end = range ? std::clamp(range->end, start, count) : count;
    LineSelection selection;
    for (std::uint64_t i = start; i < end; ++i) {
        if (selection.content.size() + lines[i].size() > byte_budget) {
            selection.truncated = true;
            break;
        }
        selection.content.append(lines[i]);
    }
    const auto clamp32 = [](std::uint64_t v) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
    };
    selection.range.start = {clamp32(start), 0};
    const std::uint64_t feeds = static_cast<std::uint64_t>(
        std::count(selection.content.begin(), selection.content.end(), '\n'));
    const std::size_t last_feed = selection.content.rfind('\n');
    const std::string_view tail = last_feed == std::string::npos
                                      ? std::string_view(selection.content)
                                      : std::string_view(selection.content).substr(last_feed + 1);
    selection.range.end = {clamp32(start + feeds), utf16_units(tail)};
    return selection;
}

// ---- Construction.

LocalWorkspace::LocalWorkspace(std::string workspace_id, protocol::WorkspacePolicy policy,
                               WorkspacePaths paths, LocalWorkspaceOptions options,
                               std::shared_ptr<const IgnoreSources> ignore_sources,
                               std::shared_ptr<lsp::LanguageService> language)
    : workspace_id_(std::move(workspace_id)),
      policy_(std::move(policy)),
      paths_(std::move(paths)),
      options_(std::move(options)),
      ignore_sources_(std::move(ignore_sources)),
      git_(paths_.root(), GitUserConfigEnvironment::current()),
      language_(std::move(language)) {}

WorkspaceResult<std::shared_ptr<LocalWorkspace>> LocalWorkspace::open(
    std::string workspace_id, const std::filesystem::path& root, protocol::WorkspacePolicy policy,
    LocalWorkspaceOptions options) {
    char buffer[PATH_MAX];
    if (::realpath(root.c_str(), buffer) == nullptr) {
        return fail(Kind::RootUnavailable, support::errno_text(errno));
    }
    std::string canonical(buffer);
    struct stat status {};
    if (::stat(canonical.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return fail(Kind::RootUnavailable, canonical + " is not a directory");
    }
    auto excludes = compile_excludes(policy.exclude_globs);
    if (!excludes) return support::unexpected(std::move(excludes).error());
    support::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(Kind::RootUnavailable, support::errno_text(errno));
    if (options.excludes_file.empty()) {
        options.excludes_file =
            GitUserConfigEnvironment::default_excludes_file(GitUserConfigEnvironment::current());
    }
    auto sources = std::make_shared<const IgnoreSources>(
        IgnoreSources::discover(canonical, options.excludes_file));
    lsp::LanguageService::Options language_options;
    if (options.language_environment) language_options.environment = *options.language_environment;
    language_options.log = options.log;
    auto language = lsp::LanguageService::create(canonical, std::move(language_options));
    if (!language) return fail(Kind::RootUnavailable, language.error().display());
    WorkspacePaths paths(std::move(canonical), std::move(fd), std::move(*excludes));
    return std::shared_ptr<LocalWorkspace>(
        new LocalWorkspace(std::move(workspace_id), std::move(policy), std::move(paths),
                           std::move(options), std::move(sources), std::move(*language)));
}

std::shared_ptr<WorkspaceMutationBackend> LocalWorkspace::as_mutation_backend() {
    return shared_from_this();
}

// Built here rather than by the language service's helper, which would name its own category.
void LocalWorkspace::warn(std::string_view message, std::string_view path) const {
    if (!options_.log) return;
    options_.log(
        lsp::LogEvent{lsp::LogLevel::Warn,
                      "kesto_workspace::local",
                      std::string(message),
                      {{"category", std::string("workspace")}, {"path", std::string(path)}}});
}

WalkOptions LocalWorkspace::walk_options(bool include_hidden, bool git_ignore) const {
    WalkOptions options;
    options.include_hidden = include_hidden;
    options.git_ignore = git_ignore;
    options.dot_ignore = true;
    options.sources = ignore_sources_;
    return options;
}

// ---- Overlay.

std::uint64_t LocalWorkspace::overlay_generation() const {
    std::shared_lock lock(overlay_lock_);
    return generation_;
}

std::vector<std::string> LocalWorkspace::overlay_paths() const {
    std::shared_lock lock(overlay_lock_);
    std::vector<std::string> paths;
    paths.reserve(overlay_.size());
    for (const auto& [path, entry] : overlay_) paths.push_back(path);
    return paths;
}

WorkspaceResult<protocol::OverlayUpdateResult> LocalWorkspace::update_overlay(
    const protocol::OverlayUpdateParams& params) {
    if (params.workspace_id != workspace_id_) {
        return fail(Kind::InvalidOverlayUpdate, "workspaceId mismatch");
    }
    for (const auto& document : params.upserts) {
        if (auto valid = validate_relative_path(document.path, false); !valid) {
            return support::unexpected(std::move(valid).error());
        }
    }
    for (const auto& path : params.removes) {
        if (auto valid = validate_relative_path(path, false); !valid) {
            return support::unexpected(std::move(valid).error());
        }
    }
    std::unique_lock lock(overlay_lock_);
    const std::uint64_t current = generation_;
    const auto mismatch = [&] {
        return support::unexpected(WorkspaceError::generation_mismatch(current, params.generation,
                                                                       params.base_generation));
    };
    if (params.generation <= current) return mismatch();
    if (params.mode == protocol::OverlayMode::Delta) {
        if (!params.base_generation || *params.base_generation != current) return mismatch();
        for (const auto& path : params.removes) overlay_.erase(path);
        for (const auto& document : params.upserts) {
            overlay_[document.path] =
                OverlayEntry{document.buffer_revision, document.content, document.language_id};
        }
    } else {
        if (params.base_generation) return mismatch();
        std::map<std::string, OverlayEntry> next;
        for (const auto& document : params.upserts) {
            next[document.path] =
                OverlayEntry{document.buffer_revision, document.content, document.language_id};
        }
        overlay_ = std::move(next);
    }
    generation_ = params.generation;
    return protocol::OverlayUpdateResult{generation_, overlay_.size()};
}

// ---- Listing, reading, stat, index.

WorkspaceResult<Listing> LocalWorkspace::list(std::string_view path, std::uint64_t limit) {
    auto resolved = paths_.resolve_workspace_path(path, true);
    if (!resolved) return support::unexpected(std::move(resolved).error());
    struct stat status {};
    if (::stat(resolved->c_str(), &status) != 0) return io(path, errno);
    if (!S_ISDIR(status.st_mode)) {
        return with_path(Kind::InvalidPath, std::string(path) + " is not a directory");
    }
    support::UniqueFd folder;
    if (path.empty() || *resolved == paths_.root()) {
        auto root = paths_.open_root();
        if (!root) return support::unexpected(std::move(root).error());
        folder = std::move(*root);
    } else {
        auto opened = paths_.open_beneath_root(path);
        if (!opened) return support::unexpected(std::move(opened).error());
        folder = std::move(*opened);
    }
    const std::string below = relative_below_root(*resolved, paths_.root()).value_or("");
    DIR* dir = ::fdopendir(folder.get());
    if (dir == nullptr) return io(path, errno);
    folder.release();
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};

    Listing listing;
    bool capped = false;
    struct Item {
        ListEntry entry;
        std::string lower;
    };
    std::vector<Item> items;
    while (true) {
        errno = 0;
        const dirent* raw = ::readdir(dir);
        if (raw == nullptr) {
            if (errno != 0) return io(path, errno);
            break;
        }
        const std::string_view name(raw->d_name);
        if (name == "." || name == "..") continue;
        if (listing.entries_scanned >= kListScanCap) {
            capped = true;
            break;
        }
        ++listing.entries_scanned;
        const std::string raw_relative =
            below.empty() ? std::string(name) : below + "/" + std::string(name);
        auto relative = walked_path(raw_relative, paths_);
        if (!relative) continue;
        struct stat entry_status {};
        if (::fstatat(::dirfd(dir), raw->d_name, &entry_status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return io(*relative, errno);
        }
        Item item;
        item.entry.path = *relative;
        item.entry.name = relative_path_text(name);
        item.entry.kind = S_ISLNK(entry_status.st_mode)   ? ListEntryKind::Symlink
                          : S_ISDIR(entry_status.st_mode) ? ListEntryKind::Directory
                                                          : ListEntryKind::File;
        item.entry.size = static_cast<std::uint64_t>(entry_status.st_size);
        item.lower = lower_unicode(item.entry.name);
        items.push_back(std::move(item));
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        const bool a_dir = a.entry.kind == ListEntryKind::Directory;
        const bool b_dir = b.entry.kind == ListEntryKind::Directory;
        if (a_dir != b_dir) return a_dir;
        if (a.lower != b.lower) return a.lower < b.lower;
        return a.entry.name < b.entry.name;
    });
    const bool cut = items.size() > limit;
    if (cut) items.resize(limit);
    for (auto& item : items) listing.entries.push_back(std::move(item.entry));
    listing.truncated = capped || cut;
    if (capped) {
        listing.limit_reason = ListLimitReason::Entries;
    } else if (cut) {
        listing.limit_reason = ListLimitReason::Matches;
    }
    return listing;
}

namespace {

// The text of a file opened beneath the root.
WorkspaceResult<ReadResult> read_open_file(std::string_view path, int fd,
                                           std::optional<LineRange> range,
                                           std::uint64_t byte_budget) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return io(path, errno);
    if (!S_ISREG(status.st_mode)) return with_path(Kind::UnsupportedContent, path);
    if (static_cast<std::uint64_t>(status.st_size) > kReadLimit) {
        return support::unexpected(WorkspaceError::read_limit(
            std::string(path), static_cast<std::uint64_t>(status.st_size), kReadLimit));
    }
    auto bytes = read_limited(fd, kReadLimit);
    if (!bytes) return io(path, bytes.error());
    if (bytes->size() > kReadLimit) {
        return support::unexpected(
            WorkspaceError::read_limit(std::string(path), bytes->size(), kReadLimit));
    }
    if (bytes->find('\0') != std::string::npos || !support::is_valid_utf8(*bytes)) {
        return with_path(Kind::UnsupportedContent, path);
    }
    auto selection = slice_lines(*bytes, range, byte_budget);
    return ReadResult{std::string(path),   std::move(selection.content), selection.range,
                      selection.truncated, content_hash(*bytes),         ReadSource::Disk};
}

}  // namespace

WorkspaceResult<ReadResult> LocalWorkspace::read(std::string_view path,
                                                 std::optional<LineRange> range,
                                                 std::uint64_t byte_budget) {
    auto checked = paths_.check_overlay_path(path);
    if (!checked) return support::unexpected(std::move(checked).error());
    return read_checked(path, *checked, range, byte_budget);
}

WorkspaceResult<ReadResult> LocalWorkspace::read_checked(std::string_view path,
                                                         const std::optional<std::string>& resolved,
                                                         std::optional<LineRange> range,
                                                         std::uint64_t byte_budget) {
    std::optional<OverlayEntry> overlay;
    {
        std::shared_lock lock(overlay_lock_);
        if (auto found = overlay_.find(std::string(path)); found != overlay_.end()) {
            overlay = found->second;
        }
    }
    if (!overlay) {
        if (!resolved) return fail(Kind::NotFound, std::string(path));
        auto fd = paths_.open_resolved_beneath_root(path, *resolved);
        if (!fd) return support::unexpected(std::move(fd).error());
        return read_open_file(path, fd->get(), range, byte_budget);
    }
    auto selection = slice_lines(overlay->content, range, byte_budget);
    return ReadResult{std::string(path),
                      std::move(selection.content),
                      selection.range,
                      selection.truncated,
                      buffer_revision(overlay->buffer_revision),
                      ReadSource::Overlay};
}

WorkspaceResult<ReadResult> LocalWorkspace::read_disk(std::string_view path,
                                                      std::optional<LineRange> range,
                                                      std::uint64_t byte_budget) {
    if (auto valid = validate_relative_path(path, false); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    if (paths_.excluded_or_sensitive(path)) {
        return with_path(Kind::InvalidPath, std::string(path) + " is excluded");
    }
    auto fd = paths_.open_beneath_root(path);
    if (!fd) return support::unexpected(std::move(fd).error());
    return read_open_file(path, fd->get(), range, byte_budget);
}

WorkspaceResult<StatResult> LocalWorkspace::stat(std::string_view path) {
    auto checked = paths_.check_overlay_path(path);
    if (!checked) return support::unexpected(std::move(checked).error());
    {
        std::shared_lock lock(overlay_lock_);
        if (auto found = overlay_.find(std::string(path)); found != overlay_.end()) {
            return StatResult{std::string(path), buffer_revision(found->second.buffer_revision),
                              found->second.content.size(), false, ReadSource::Overlay};
        }
    }
    if (!*checked) return fail(Kind::NotFound, std::string(path));
    auto fd = paths_.open_resolved_beneath_root(path, **checked);
    if (!fd) return support::unexpected(std::move(fd).error());
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0) return io(path, errno);
    StatResult result;
    result.path = std::string(path);
    result.size = static_cast<std::uint64_t>(status.st_size);
    if (S_ISDIR(status.st_mode)) {
        result.directory = true;
        result.revision = from_search_revision(metadata_revision(status));
    } else if (S_ISREG(status.st_mode)) {
        if (result.size > kReadLimit) {
            result.revision = from_search_revision(metadata_revision(status));
        } else {
            auto bytes = read_limited(fd->get(), kReadLimit);
            if (!bytes) return io(path, bytes.error());
            if (bytes->size() > kReadLimit) {
                return support::unexpected(
                    WorkspaceError::read_limit(std::string(path), bytes->size(), kReadLimit));
            }
            result.revision = content_hash(*bytes);
        }
    } else {
        return with_path(Kind::UnsupportedContent, path);
    }
    return result;
}

std::vector<std::string> LocalWorkspace::index_files(std::uint64_t limit) {
    auto files = index_files_in_scope("", limit);
    if (!files) return {};
    return std::move(*files);
}

WorkspaceResult<std::vector<std::string>> LocalWorkspace::index_files_in_scope(
    std::string_view scope, std::uint64_t limit) {
    if (auto valid = validate_relative_path(scope, true); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    if (limit == 0) return std::vector<std::string>{};
    std::set<std::string> result;
    const auto insert = [&](std::string path) {
        result.insert(std::move(path));
        if (result.size() > limit) result.erase(std::prev(result.end()));
    };
    const auto overlays = overlay_paths();
    const std::unordered_set<std::string> overlay_set(overlays.begin(), overlays.end());
    for (const auto& path : overlays) {
        if (inside_scope(path, scope) && paths_.ensure_overlay_path_allowed(path)) insert(path);
    }
    auto root = paths_.open_root();
    if (!root) return support::unexpected(std::move(root).error());
    WalkOptions options = walk_options(true, policy_.respect_git_ignore);
    walk_tree(
        root->get(), options,
        [&](const WalkEntry& entry) {
            if (entry.type != WalkEntryType::File) return WalkStep::Continue;
            auto relative = walked_path(entry.relative, paths_);
            if (!relative || overlay_set.count(*relative) > 0 || !inside_scope(*relative, scope)) {
                return WalkStep::Continue;
            }
            insert(std::move(*relative));
            return WalkStep::Continue;
        },
        [](const WalkFailure&) { return WalkStep::Continue; });
    return std::vector<std::string>(result.begin(), result.end());
}

// ---- References.

WorkspaceResult<protocol::ReferenceResolveResult> LocalWorkspace::resolve_reference(
    std::string_view reference, std::uint64_t limit) {
    auto normalised = normalize_reference_path(reference);
    if (!normalised) return support::unexpected(std::move(normalised).error());
    const std::uint64_t effective = limit == 0 ? 1 : std::min(limit, kReferenceLimitMax);
    const auto deadline = support::Deadline::after(std::chrono::seconds(1));
    protocol::ReferenceResolveResult result;
    std::vector<std::string> collected;
    std::unordered_set<std::string> from_overlay;
    const auto overlays = overlay_paths();
    for (std::size_t i = 0; i < overlays.size(); ++i) {
        if (deadline.expired()) {
            result.truncated = true;
            break;
        }
        if (paths_.excluded_or_sensitive(overlays[i])) continue;
        if (collected.size() >= kScanCap) {
            result.truncated = true;
            break;
        }
        collected.push_back(overlays[i]);
        from_overlay.insert(overlays[i]);
    }
    if (collected.size() < kScanCap && !result.truncated) {
        auto root = paths_.open_root();
        if (root) {
            WalkOptions options = walk_options(true, policy_.respect_git_ignore);
            walk_tree(
                root->get(), options,
                [&](const WalkEntry& entry) {
                    if (deadline.expired()) {
                        result.truncated = true;
                        return WalkStep::Stop;
                    }
                    if (entry.type != WalkEntryType::File && entry.type != WalkEntryType::Folder) {
                        return WalkStep::Continue;
                    }
                    auto relative = walked_path(entry.relative, paths_);
                    if (!relative || from_overlay.count(*relative) > 0) return WalkStep::Continue;
                    if (collected.size() >= kScanCap) {
                        result.truncated = true;
                        return WalkStep::Stop;
                    }
                    collected.push_back(std::move(*relative));
                    return WalkStep::Continue;
                },
                [](const WalkFailure&) { return WalkStep::Continue; });
        }
    }
    std::vector<ReferenceMatch> matches;
    for (const auto& path : collected) {
        if (auto match = match_reference_candidate(*normalised, path)) {
            matches.push_back(std::move(*match));
        }
    }
    if (rank_reference_matches(matches, effective)) result.truncated = true;
    for (auto& match : matches) {
        result.candidates.push_back({std::move(match.path), match.kind});
    }
    result.files_scanned = collected.size();
    return result;
}

// ---- File-name search.

WorkspaceResult<protocol::FileSearchResult> LocalWorkspace::search_files(
    std::string_view raw_query, std::uint64_t limit, bool include_hidden, bool include_git_ignored,
    const support::CancellationToken& token) {
    const std::string_view query = support::trim_unicode_white_space(raw_query);
    const bool case_sensitive = has_uppercase_letter(query);
    if (support::count_code_points(query) > kFileSearchQueryLimit) {
        return fail(Kind::InvalidSearch, "file search query must contain at most 256 characters");
    }
    if (limit < 1 || limit > kFileSearchLimitMax) {
        return fail(Kind::InvalidSearch, "file search limit must be between 1 and 100");
    }
    if (token.is_cancelled()) return support::unexpected(WorkspaceError::bare(Kind::Cancelled));
    const auto deadline = support::Deadline::after(std::chrono::seconds(2));
    const std::string folded = fold_search_text(query, case_sensitive);
    std::vector<FileSearchMatch> held;
    std::uint64_t matched = 0;
    std::uint64_t scanned = 0;
    std::optional<protocol::FileSearchLimitReason> reason;

    auto overlays = overlay_paths();
    std::sort(overlays.begin(), overlays.end());
    const std::unordered_set<std::string> overlay_set(overlays.begin(), overlays.end());
    for (const auto& path : overlays) {
        if (scanned >= kScanCap) break;
        if (token.is_cancelled()) return support::unexpected(WorkspaceError::bare(Kind::Cancelled));
        if (deadline.expired()) {
            reason = protocol::FileSearchLimitReason::WallTime;
            break;
        }
        if (!paths_.ensure_overlay_path_allowed(path) || is_generated_path(path) ||
            (!include_hidden && is_hidden_path(path))) {
            continue;
        }
        score_file_candidate(folded, path, case_sensitive, limit, held, matched);
        ++scanned;
        if (query.empty() && matched > limit) {
            reason = protocol::FileSearchLimitReason::Matches;
            break;
        }
    }
    if (!reason) {
        auto root = paths_.open_root();
        if (root) {
            WalkOptions options =
                walk_options(include_hidden, policy_.respect_git_ignore && !include_git_ignored);
            options.keep = [&](const WalkEntry& entry) {
                const std::string text = relative_path_text(entry.relative);
                if (!validate_relative_path(text, false)) return false;
                return !paths_.excluded_or_sensitive(text) && !is_generated_path(text);
            };
            options.cancel = token;
            std::uint64_t entries = 0;
            const WalkStep step = walk_tree(
                root->get(), options,
                [&](const WalkEntry& entry) {
                    if (deadline.expired()) {
                        reason = protocol::FileSearchLimitReason::WallTime;
                        return WalkStep::Stop;
                    }
                    if (entries >= kScanCap) {
                        reason = protocol::FileSearchLimitReason::Entries;
                        return WalkStep::Stop;
                    }
                    ++entries;
                    const std::string text = relative_path_text(entry.relative);
                    if (overlay_set.count(text) > 0) return WalkStep::Continue;
                    ++scanned;
                    if (entry.type == WalkEntryType::File) {
                        score_file_candidate(folded, text, case_sensitive, limit, held, matched);
                    }
                    if (query.empty() && matched > limit) {
                        reason = protocol::FileSearchLimitReason::Matches;
                        return WalkStep::Stop;
                    }
                    return WalkStep::Continue;
                },
                [](const WalkFailure&) { return WalkStep::Continue; });
            if (step == WalkStep::Stop && token.is_cancelled()) {
                return support::unexpected(WorkspaceError::bare(Kind::Cancelled));
            }
        }
    }
    if (held.size() > limit) held.resize(limit);
    if (matched > limit && !reason) reason = protocol::FileSearchLimitReason::Matches;
    protocol::FileSearchResult result;
    for (auto& match : held) result.matches.push_back({std::move(match.path)});
    result.entries_scanned = scanned;
    result.truncated = reason.has_value();
    result.limit_reason = reason;
    return result;
}

// ---- Content search.

WorkspaceResult<protocol::WorkspaceContentSearchResult> LocalWorkspace::search(
    const ContentSearchRequest& request, const support::CancellationToken& token) {
    auto report = search_content(request, token);
    if (!report) return support::unexpected(std::move(report).error());
    protocol::WorkspaceContentSearchResult result;
    for (auto& match : report->matches) {
        result.matches.push_back({std::move(match.path), match.range, std::move(match.line_text),
                                  match.line_text_truncated});
    }
    result.files_scanned = report->files_scanned;
    result.truncated = report->truncated;
    result.limit_reason = report->limit_reason;
    return result;
}

WorkspaceResult<ContentSearchReport> LocalWorkspace::search_content(
    const ContentSearchRequest& request, const support::CancellationToken& token) {
    if (auto valid = validate_search_request(request); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    ContentSearchReport report;
    if (request.query.empty() || request.limit == 0) return report;
    if (request.output_bytes == 0) {
        report.truncated = true;
        report.limit_reason = SearchLimitReason::OutputBytes;
        return report;
    }
    auto matcher = build_search_matcher(request);
    if (!matcher) return support::unexpected(std::move(matcher).error());
    auto include = compile_search_globs(request.include_globs);
    if (!include) return support::unexpected(std::move(include).error());
    auto exclude = compile_search_globs(request.exclude_globs);
    if (!exclude) return support::unexpected(std::move(exclude).error());
    const std::string scope = request.path.value_or("");
    if (auto valid = validate_relative_path(scope, true); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    const auto deadline = support::Deadline::after(std::chrono::seconds(5));
    if (auto started = check_search_start(token, deadline, scope); !started) {
        return support::unexpected(std::move(started).error());
    }

    struct Copy {
        std::string path;
        std::string content;
        std::uint64_t buffer_revision;
    };
    std::vector<Copy> copies;
    {
        std::shared_lock lock(overlay_lock_);
        for (const auto& [path, entry] : overlay_) {
            copies.push_back({path, entry.content, entry.buffer_revision});
        }
    }
    ContentSearchTotals totals;
    std::unordered_set<std::string> overlay_set;
    for (const auto& copy : copies) overlay_set.insert(copy.path);
    for (const auto& copy : copies) {
        if (totals.limit_reason) break;
        if (!inside_scope(copy.path, scope)) continue;
        if (auto allowed = paths_.ensure_overlay_path_allowed(copy.path); !allowed) {
            if (blocks_overlay_kind(allowed.error().kind)) continue;
            return support::unexpected(std::move(allowed).error());
        }
        if (!content_search_candidate(copy.path, scope, *include, *exclude, paths_.excludes())) {
            continue;
        }
        if (!request.include_hidden && is_hidden_path(copy.path)) continue;
        auto expired = check_file_deadline(totals, token, deadline);
        if (!expired) return support::unexpected(std::move(expired).error());
        if (*expired) break;
        auto outcome = search_text(**matcher, copy.content, copy.path,
                                   SearchRevision{"bufferRevision", copy.buffer_revision}, request,
                                   totals, token, deadline);
        report.files_scanned = saturating_add(report.files_scanned, 1);
        report.bytes_scanned = saturating_add(report.bytes_scanned, copy.content.size());
        if (auto merged = merge_file_outcome(totals, std::move(outcome), token); !merged) {
            return support::unexpected(std::move(merged).error());
        }
    }

    std::optional<WorkspaceError> failure;
    if (!totals.limit_reason) {
        auto root = paths_.open_root();
        if (!root) return support::unexpected(std::move(root).error());
        WalkOptions options = walk_options(
            request.include_hidden, policy_.respect_git_ignore && !request.include_git_ignored);
        if (!scope.empty()) {
            options.keep = [&](const WalkEntry& entry) {
                const std::string_view path = entry.relative;
                return inside_scope(path, scope) ||
                       (scope.size() > path.size() && scope.starts_with(path) &&
                        scope[path.size()] == '/');
            };
        }
        options.cancel = token;
        const WalkStep step = walk_tree(
            root->get(), options,
            [&](const WalkEntry& entry) {
                auto expired = check_file_deadline(totals, token, deadline);
                if (!expired) {
                    failure = std::move(expired).error();
                    return WalkStep::Stop;
                }
                if (*expired) return WalkStep::Stop;
                if (entry.type != WalkEntryType::File) return WalkStep::Continue;
                std::string path = relative_path_text(entry.relative);
                if (!validate_relative_path(path, false)) return WalkStep::Continue;
                if (!overlay_set.empty() && overlay_set.count(path) > 0) return WalkStep::Continue;
                if (!content_search_candidate(path, scope, *include, *exclude, paths_.excludes())) {
                    return WalkStep::Continue;
                }
                // The walk reached the file through real folders without following a link, so
                // opening its name in the walked folder is the no-follow open below the root.
                support::UniqueFd fd(::openat(entry.folder_fd, std::string(entry.name).c_str(),
                                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
                if (!fd) {
                    const int error = errno;
                    if (error == ENOENT || error == ELOOP) return WalkStep::Continue;
                    if ((error == EACCES || error == EPERM) && path != scope) {
                        warn("unreadable workspace entry passed over by the search", path);
                        return WalkStep::Continue;
                    }
                    failure = WorkspaceError::io_errno(path, error);
                    return WalkStep::Stop;
                }
                struct stat status {};
                if (::fstat(fd.get(), &status) != 0) {
                    failure = WorkspaceError::io_errno(path, errno);
                    return WalkStep::Stop;
                }
                if (!S_ISREG(status.st_mode)) {
                    failure = WorkspaceError::io(path, "file type changed during search");
                    return WalkStep::Stop;
                }
                auto outcome = search_file(**matcher, fd.get(), std::move(path), status, request,
                                           totals, token, deadline);
                report.files_scanned = saturating_add(report.files_scanned, 1);
                report.bytes_scanned = saturating_add(report.bytes_scanned, outcome.bytes_read);
                if (auto merged = merge_file_outcome(totals, std::move(outcome), token); !merged) {
                    failure = std::move(merged).error();
                    return WalkStep::Stop;
                }
                return totals.limit_reason ? WalkStep::Stop : WalkStep::Continue;
            },
            [&](const WalkFailure& walk_failure) {
                const bool named =
                    walk_failure.relative == scope || inside_scope(scope, walk_failure.relative);
                if ((walk_failure.error_number == EACCES || walk_failure.error_number == EPERM) &&
                    !named) {
                    warn("unreadable workspace folder passed over by the search",
                         walk_failure.relative);
                    return WalkStep::Continue;
                }
                failure = WorkspaceError::io_errno(scope, walk_failure.error_number);
                return WalkStep::Stop;
            });
        if (!failure && step == WalkStep::Stop && token.is_cancelled()) {
            failure = WorkspaceError::bare(Kind::Cancelled);
        }
    }
    if (failure) return support::unexpected(std::move(*failure));
    report.matches = std::move(totals.matches);
    report.output_bytes = totals.output_bytes;
    report.truncated = totals.truncated;
    report.limit_reason = totals.limit_reason;
    return report;
}

// ---- Mutations.

WorkspaceResult<MutationTextSnapshot> LocalWorkspace::read_text_for_mutation(
    std::string_view path) {
    if (auto writable = paths_.ensure_writable_path(path); !writable) {
        return support::unexpected(std::move(writable).error());
    }
    std::shared_lock lock(overlay_lock_);
    if (overlay_.count(std::string(path)) > 0) return with_path(Kind::DirtyOverlay, path);
    auto parent = paths_.open_parent_directory(path);
    if (!parent) return support::unexpected(std::move(parent).error());
    return read_mutation_target(parent->fd.get(), parent->name, path);
}

WorkspaceResult<MutationOutcome> LocalWorkspace::create_text(std::string_view path,
                                                             std::string_view text) {
    if (auto writable = paths_.ensure_writable_path(path); !writable) {
        return support::unexpected(std::move(writable).error());
    }
    if (auto checked = check_new_text(text, path, kCreateLimit); !checked) {
        return support::unexpected(std::move(checked).error());
    }
    std::shared_lock lock(overlay_lock_);
    if (overlay_.count(std::string(path)) > 0) return with_path(Kind::DirtyOverlay, path);
    auto parent = paths_.open_parent_directory(path);
    if (!parent) return support::unexpected(std::move(parent).error());
    support::UniqueFd fd(::openat(parent->fd.get(), parent->name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        if (errno == EEXIST) return with_path(Kind::TargetExists, path);
        return io(path, errno);
    }
    auto written = write_whole(fd.get(), text);
    std::string error_text;
    if (!written) {
        error_text = written.error();
    } else if (support::sync_retrying(fd.get()) != 0) {
        error_text = support::errno_text(errno);
    } else if (const int closed = fd.close(); closed != 0) {
        error_text = support::errno_text(closed);
    } else if (support::sync_retrying(parent->fd.get()) != 0) {
        error_text = support::errno_text(errno);
    }
    if (!error_text.empty()) {
        fd.reset();
        (void)::unlinkat(parent->fd.get(), parent->name.c_str(), 0);
        return support::unexpected(WorkspaceError::io(std::string(path), error_text));
    }
    MutationOutcome outcome;
    outcome.operation = MutationOperation::Create;
    outcome.path = std::string(path);
    outcome.after_revision = content_revision(text);
    outcome.after_byte_size = text.size();
    return outcome;
}

WorkspaceResult<MutationOutcome> LocalWorkspace::replace_text(std::string_view path,
                                                              std::string_view expected_revision,
                                                              std::string_view text) {
    if (auto writable = paths_.ensure_writable_path(path); !writable) {
        return support::unexpected(std::move(writable).error());
    }
    if (!well_formed_revision(expected_revision)) return with_path(Kind::RevisionChanged, path);
    if (auto checked = check_new_text(text, path, kReadLimit); !checked) {
        return support::unexpected(std::move(checked).error());
    }
    std::shared_lock lock(overlay_lock_);
    if (overlay_.count(std::string(path)) > 0) return with_path(Kind::DirtyOverlay, path);
    auto parent = paths_.open_parent_directory(path);
    if (!parent) return support::unexpected(std::move(parent).error());
    auto before = read_mutation_target(parent->fd.get(), parent->name, path);
    if (!before) return support::unexpected(std::move(before).error());
    if (auto same = check_expected_revision(*before, expected_revision); !same) {
        return support::unexpected(std::move(same).error());
    }
    auto replaced =
        replace_file_text(parent->fd.get(), parent->name, path, expected_revision, text);
    if (!replaced) return support::unexpected(std::move(replaced).error());
    MutationOutcome outcome;
    outcome.operation = MutationOperation::Update;
    outcome.path = std::string(path);
    outcome.before_revision = before->revision;
    outcome.before_byte_size = before->size;
    outcome.after_revision = std::move(*replaced);
    outcome.after_byte_size = text.size();
    return outcome;
}

WorkspaceResult<MutationOutcome> LocalWorkspace::delete_text(std::string_view path,
                                                             std::string_view expected_revision) {
    if (auto writable = paths_.ensure_writable_path(path); !writable) {
        return support::unexpected(std::move(writable).error());
    }
    if (!well_formed_revision(expected_revision)) return with_path(Kind::RevisionChanged, path);
    std::shared_lock lock(overlay_lock_);
    if (overlay_.count(std::string(path)) > 0) return with_path(Kind::DirtyOverlay, path);
    auto parent = paths_.open_parent_directory(path);
    if (!parent) return support::unexpected(std::move(parent).error());
    auto before = read_mutation_target(parent->fd.get(), parent->name, path);
    if (!before) return support::unexpected(std::move(before).error());
    if (auto same = check_expected_revision(*before, expected_revision); !same) {
        return support::unexpected(std::move(same).error());
    }
    if (auto same = check_same_file(parent->fd.get(), parent->name, *before, path); !same) {
        return support::unexpected(std::move(same).error());
    }
    if (::unlinkat(parent->fd.get(), parent->name.c_str(), 0) != 0) return io(path, errno);
    if (support::sync_retrying(parent->fd.get()) != 0) return io(path, errno);
    MutationOutcome outcome;
    outcome.operation = MutationOperation::Delete;
    outcome.path = std::string(path);
    outcome.before_revision = before->revision;
    outcome.before_byte_size = before->size;
    return outcome;
}

// ---- Read-only Git.

namespace {

constexpr std::uint64_t kRevParseLimit = 128;

RuleResult<GitOutput> run_git_query(const std::string& root, std::vector<std::string> arguments,
                                    std::uint64_t limit) {
    GitRun run;
    run.arguments = git_leading_arguments("/dev/null");
    run.arguments.insert(run.arguments.end(), std::make_move_iterator(arguments.begin()),
                         std::make_move_iterator(arguments.end()));
    run.environment = git_command_environment();
    run.output_limit = limit;
    run.accept_exit_code_1 = false;
    return run_git(root, run);
}

bool is_commit_id(std::string_view text) {
    return (text.size() == 40 || text.size() == 64) &&
           std::all_of(text.begin(), text.end(), support::is_hex_digit);
}

}  // namespace

WorkspaceResult<std::string> LocalWorkspace::git_resolve_revision(std::string_view revision) {
    if (auto valid = validate_read_only_revision(revision); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    auto output =
        run_git_query(paths_.root(), {"rev-parse", "--verify", std::string(revision) + "^{commit}"},
                      kRevParseLimit);
    if (!output) return support::unexpected(std::move(output).error());
    if (!support::is_valid_utf8(output->standard_output)) {
        return support::unexpected(WorkspaceError::bare(Kind::GitUnavailable));
    }
    const std::string_view id = support::trim_unicode_white_space(output->standard_output);
    if (!is_commit_id(id)) return support::unexpected(WorkspaceError::bare(Kind::GitUnavailable));
    return std::string(id);
}

WorkspaceResult<ReadResult> LocalWorkspace::git_read(std::optional<LineRange> range,
                                                     std::string_view revision,
                                                     std::string_view path,
                                                     std::uint64_t byte_budget) {
    if (auto repository = ensure_supported_git_repository(paths_.root()); !repository) {
        return support::unexpected(std::move(repository).error());
    }
    if (auto valid = validate_relative_path(path, false); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    if (paths_.excluded_or_sensitive(path)) {
        return with_path(Kind::InvalidPath, std::string(path) + " is excluded");
    }
    if (revision == kWorktreeRevision) return read_disk(path, range, byte_budget);
    auto commit = git_resolve_revision(revision);
    if (!commit) return support::unexpected(std::move(commit).error());
    auto blob = run_git_query(
        paths_.root(), {"cat-file", "blob", *commit + ":./" + std::string(path)}, kReadLimit);
    if (!blob) return support::unexpected(std::move(blob).error());
    const std::string& text = blob->standard_output;
    if (text.find('\0') != std::string::npos || !support::is_valid_utf8(text)) {
        return with_path(Kind::UnsupportedContent, path);
    }
    auto selection = slice_lines(text, range, byte_budget);
    return ReadResult{std::string(path),
                      std::move(selection.content),
                      selection.range,
                      selection.truncated,
                      protocol::Revision{"gitCommit", *commit},
                      ReadSource::GitTree};
}

WorkspaceResult<GitCommandResult> LocalWorkspace::git_command(std::vector<std::string> arguments,
                                                              std::uint64_t max_bytes) {
    const GitPathDenial denied = [this](std::string_view path) {
        return paths_.excluded_or_sensitive(path);
    };
    auto output = git_.git_command(arguments, max_bytes, denied);
    if (!output) return support::unexpected(std::move(output).error());
    return GitCommandResult{std::move(output->standard_output),
                            static_cast<std::int32_t>(output->exit_code)};
}

}  // namespace kesto::workspace
