#include "kesto-language-service/repair_context.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <toml++/toml.h>

#include "kesto-language-service/path_within.h"
#include "kesto-support/ascii.h"
#include "kesto-support/posix.h"
#include "kesto-support/sha256.h"
#include "kesto-support/utf8.h"

namespace kesto::lsp::repair {

namespace fs = std::filesystem;
using Issue = contract::KAPRustDependencyRepairIssue;

namespace {

// Bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) {
    const std::string& bytes = path.native();
    if (support::is_valid_utf8(bytes)) return bytes;
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto cp = support::decode_utf8_at(bytes, i);
        if (cp.value == 0xFFFD && cp.length == 1) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes, i, cp.length);
        }
        i += cp.length;
    }
    return out;
}

bool plain_name(const fs::path& name) {
    return !name.empty() && name != "/" && !name.has_root_path();
}

class Reader {
  public:
    Reader(const support::CancellationToken& token, const ReadFilter& filter)
        : token_(token), filter_(filter) {}

    bool allowed(const fs::path& path) const { return !filter_ || (*filter_)(path); }

    std::optional<Issue> read(const fs::path& path, const fs::path& folder, toml::table& out) {
        if (token_.is_cancelled() || inputs_.size() >= kMaxFiles) return Issue::limitExceeded;
        std::error_code ec;
        const auto resolved = fs::canonical(path, ec);
        if (ec) return Issue::invalidManifest;
        if (!path_within(resolved, folder) || resolved.native().size() > kMaxPathBytes ||
            !allowed(path) || !allowed(resolved)) {
            return Issue::unsafePath;
        }
        struct stat status {};
        if (::stat(resolved.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return Issue::invalidManifest;
        }
        const support::UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return Issue::invalidManifest;
        std::string bytes;
        char buffer[65536];
        bool failed = false;
        while (bytes.size() <= kMaxFileBytes) {
            const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                failed = true;
                break;
            }
            if (got == 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        if (failed) return Issue::invalidManifest;
        if (bytes.size() > kMaxFileBytes + 1) bytes.resize(kMaxFileBytes + 1);
        total_ += bytes.size();
        if (bytes.size() > kMaxFileBytes || total_ > kMaxTotalBytes) return Issue::limitExceeded;
        if (!support::is_valid_utf8(bytes)) return Issue::invalidManifest;
        try {
            out = toml::parse(bytes, std::string_view(resolved.native()));
        } catch (const toml::parse_error&) {
            return Issue::invalidManifest;
        }
        inputs_[resolved] = support::sha256_hex(bytes);
        return std::nullopt;
    }

    bool has(const fs::path& resolved) const { return inputs_.count(resolved) != 0; }
    std::size_t files() const { return inputs_.size(); }
    bool count_entry() { return ++entries_ <= kMaxFolderEntries && !token_.is_cancelled(); }
    const std::map<fs::path, std::string>& inputs() const { return inputs_; }

  private:
    const support::CancellationToken& token_;
    const ReadFilter& filter_;
    std::map<fs::path, std::string> inputs_;
    std::uint64_t total_ = 0;
    std::size_t entries_ = 0;
};

std::optional<Issue> expand_members(Reader& reader, const fs::path& base, const fs::path& allowed,
                                    const std::string& pattern, std::vector<fs::path>& out) {
    const fs::path as_path(pattern);
    if (as_path.has_root_path()) return Issue::unsafePath;
    for (const auto& part : as_path) {
        if (part == "." || part == ".." || part.empty()) return Issue::unsafePath;
    }
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const auto slash = pattern.find('/', start);
        segments.push_back(
            pattern.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::erase_if(segments, [](const std::string& s) { return s.empty(); });
    if (segments.size() > kMaxPatternSegments) return Issue::limitExceeded;
    if (std::find(segments.begin(), segments.end(), "**") != segments.end()) {
        return Issue::limitExceeded;
    }
    std::vector<fs::path> candidates{base};
    for (const auto& segment : segments) {
        std::vector<fs::path> next;
        for (const auto& candidate : candidates) {
            std::error_code ec;
            const auto folder = fs::canonical(candidate, ec);
            if (ec) return Issue::invalidManifest;
            if (!path_within(folder, allowed) || !reader.allowed(folder)) return Issue::unsafePath;
            std::vector<std::string> names;
            fs::directory_iterator it(folder, ec);
            if (ec) return Issue::invalidManifest;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (!reader.count_entry()) return Issue::limitExceeded;
                if (ec) return Issue::invalidManifest;
                names.push_back(it->path().filename().native());
            }
            if (ec) return Issue::invalidManifest;
            std::sort(names.begin(), names.end());
            for (const auto& name : names) {
                if (!support::is_valid_utf8(name)) continue;
                if (::fnmatch(segment.c_str(), name.c_str(), 0) != 0) continue;
                const auto joined = folder / name;
                const auto resolved = fs::canonical(joined, ec);
                if (ec) return Issue::invalidManifest;
                if (!path_within(resolved, allowed) || !reader.allowed(joined) ||
                    !reader.allowed(resolved)) {
                    return Issue::unsafePath;
                }
                if (fs::is_directory(resolved, ec)) next.push_back(resolved);
            }
        }
        candidates = std::move(next);
    }
    out = std::move(candidates);
    return std::nullopt;
}

std::optional<Issue> read_tree(Reader& reader, const fs::path& manifest, const fs::path& folder) {
    const auto lock = manifest.parent_path() / "Cargo.lock";
    std::error_code ec;
    if (!fs::is_regular_file(lock, ec)) return Issue::missingLockfile;
    toml::table lock_table;
    if (auto issue = reader.read(lock, folder, lock_table)) return issue;
    if (const auto* packages = lock_table["package"].as_array()) {
        for (const auto& package : *packages) {
            const auto* table = package.as_table();
            if (table == nullptr) continue;
            const auto source = (*table)["source"].value<std::string>();
            if (!source) continue;
            if (*source == kDefaultRegistrySource) continue;
            if (source->rfind("git+", 0) == 0 && acceptable_git_url(source->substr(4))) continue;
            return Issue::unsupportedSource;
        }
    }
    std::vector<fs::path> stack{manifest};
    while (!stack.empty()) {
        const auto path = stack.back();
        stack.pop_back();
        const auto resolved = fs::canonical(path, ec);
        if (ec) return Issue::invalidManifest;
        if (!path_within(resolved, folder)) return Issue::unsafePath;
        if (reader.has(resolved)) continue;
        toml::table document;
        if (auto issue = reader.read(path, folder, document)) return issue;
        if (!plain_name(resolved.filename()) || !resolved.has_parent_path()) {
            return Issue::unsafePath;
        }
        const auto here = resolved.parent_path();
        if (const auto link = document["package"]["workspace"].value<std::string>()) {
            stack.push_back(here / *link / "Cargo.toml");
        }
        if (const auto* members = document["workspace"]["members"].as_array()) {
            for (const auto& member : *members) {
                const auto text = member.value<std::string>();
                if (!text) return Issue::invalidManifest;
                std::vector<fs::path> found;
                if (auto issue = expand_members(reader, here, folder, *text, found)) return issue;
                for (const auto& member_folder : found) {
                    if (stack.size() + reader.files() > kMaxPendingManifests - 1) {
                        return Issue::limitExceeded;
                    }
                    stack.push_back(member_folder / "Cargo.toml");
                }
            }
        }
        const auto scan = [&](const toml::node* node) -> std::optional<Issue> {
            const auto* table = node != nullptr ? node->as_table() : nullptr;
            if (table == nullptr) return std::nullopt;
            for (const auto& [key, value] : *table) {
                if (const auto* entry = value.as_table()) {
                    if (const auto local = (*entry)["path"].value<std::string>()) {
                        stack.push_back(here / *local / "Cargo.toml");
                    }
                    if (const auto git = (*entry)["git"].value<std::string>()) {
                        if (!acceptable_git_url(*git)) return Issue::unsupportedSource;
                    }
                    if (const auto registry = (*entry)["registry"].value<std::string>()) {
                        if (*registry != "crates-io") return Issue::unsupportedSource;
                    }
                }
                if (stack.size() > kMaxPendingManifests) return Issue::limitExceeded;
            }
            return std::nullopt;
        };
        const toml::table& root_view = document;
        const auto targets = [&](const char* name) -> std::optional<Issue> {
            if (const auto* target = document["target"].as_table()) {
                for (auto& [key, value] : *target) {
                    if (auto* table = value.as_table()) {
                        if (auto issue = scan((*table)[name].node())) {
                            return issue;
                        }
                    }
                }
            }
            return std::nullopt;
        };
        if (auto issue = scan(root_view["workspace"]["dependencies"].node())) return issue;
        if (auto issue = scan(root_view["dependencies"].node())) return issue;
        if (auto issue = targets("dependencies")) return issue;
        if (auto issue = scan(root_view["dev-dependencies"].node())) return issue;
        if (auto issue = targets("dev-dependencies")) return issue;
        if (auto issue = scan(root_view["build-dependencies"].node())) return issue;
        if (auto issue = targets("build-dependencies")) return issue;
        if (const auto* patch = document["patch"].as_table()) {
            for (const auto& [key, value] : *patch) {
                if (key.str() != "crates-io" && !acceptable_git_url(key.str())) {
                    return Issue::unsupportedSource;
                }
                if (auto issue = scan(root_view["patch"][key.str()].node())) return issue;
            }
        }
        if (auto issue = scan(root_view["replace"].node())) return issue;
    }
    return std::nullopt;
}

}  // namespace

bool acceptable_git_url(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return false;
    if (!support::equal_ignoring_ascii_case(url.substr(0, colon), "https")) return false;
    const auto rest = url.substr(colon + 3);
    const auto end = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return false;
    const auto host =
        authority.substr(0, authority.rfind(':') == std::string_view::npos ? authority.size()
                                                                           : authority.rfind(':'));
    return !host.empty();
}

contract::KAPRustDependencyRepairContext build_context(const fs::path& root,
                                                       const ProjectContext& project,
                                                       const support::CancellationToken& token,
                                                       const ReadFilter& filter) {
    contract::KAPRustDependencyRepairContext context;
    context.toolchainBin = path_text(project.toolchain_dir);
    if (project.manifest) context.projectManifest = path_text(*project.manifest);
    Reader reader(token, filter);
    std::optional<Issue> issue;
    if (project.manifest) issue = read_tree(reader, *project.manifest, root);
    if (!issue) {
        issue = [&]() -> std::optional<Issue> {
            const auto name = project.toolchain_dir.filename();
            if (name.empty() || !project.toolchain_dir.has_parent_path()) return Issue::unsafePath;
            const auto toolchain_root = project.toolchain_dir.parent_path();
            std::error_code ec;
            const auto sources = fs::canonical(toolchain_root / "lib/rustlib/src/rust", ec);
            if (ec) return Issue::missingRustSource;
            if (!path_within(sources, toolchain_root)) return Issue::unsafePath;
            const auto library = fs::canonical(sources / "library/Cargo.toml", ec);
            if (ec) return Issue::missingRustSource;
            context.standardLibraryManifest = path_text(library);
            return read_tree(reader, library, sources);
        }();
    }
    for (const auto& [path, digest] : reader.inputs()) {
        context.inputs.push_back({path_text(path), digest});
    }
    context.issue = issue;
    return context;
}

}  // namespace kesto::lsp::repair
