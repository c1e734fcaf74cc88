#pragma once

// Whether a path lies in a folder, decided one way for the whole language service: both paths are
// normalised lexically ("." and doubled separators dropped, ".." taking back the component before
// it) and compared whole component by component. So "/a/bc" is not in "/a/b", a trailing
// separator does not count, and "/a/b/../c" is not in "/a/b". Links are not resolved: a caller
// that must see through them passes canonical paths.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kesto::lsp {

// The part of `path` below `folder` (empty for the folder itself), or nothing when `path` does not
// lie in `folder`. A relative path never lies in an absolute folder.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& folder);

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The same path after that normalisation.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Plain names only: not empty, no NUL, no root, no "." or ".." and no empty component.
bool plain_relative_path(std::string_view path);

}  // namespace kesto::lsp
