#include "kesto-language-service/path_within.h"

namespace kesto::lsp {

namespace fs = std::filesystem;

std::optional<fs::path> path_below(const fs::path& path, const fs::path& folder) {
    const fs::path normal_path = path.lexically_normal();
    const fs::path normal_folder = folder.lexically_normal();
    // Empty components stand only for a trailing separator.
    auto it = normal_path.begin();
    for (const auto& part : normal_folder) {
        if (part.empty()) continue;
        if (it == normal_path.end() || it->native() != part.native()) return std::nullopt;
        ++it;
    }
    fs::path below;
    for (; it != normal_path.end(); ++it) {
        if (!it->empty()) below /= *it;
    }
    return below;
}

bool path_within(const fs::path& path, const fs::path& folder) {
    return path_below(path, folder).has_value();
}

bool same_path(const fs::path& a, const fs::path& b) {
    const auto below = path_below(a, b);
    return below && below->empty();
}

bool plain_relative_path(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    const fs::path p(path);
    if (p.has_root_path()) return false;
    for (const auto& part : p) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

}  // namespace kesto::lsp
