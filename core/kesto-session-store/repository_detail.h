#pragma once

// Small file helpers shared by the repository's sources.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kesto-session-store/io.h"
#include "kesto-support/rfc3339.h"

namespace kesto::store::detail {

// The names in a folder, "." and ".." left out.
StoreResult<std::vector<std::string>> directory_names(const std::filesystem::path& directory);
// A folder by its own type, links not followed.
bool is_real_directory(const std::filesystem::path& path);
bool exists_following_links(const std::filesystem::path& path);
StoreResult<std::uint64_t> file_size(const std::filesystem::path& path);
// Whether a failure means the session's records cannot be read (rather than the store failing).
bool unreadable_kind(SessionStoreError::Kind kind);

inline support::UtcTime now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace kesto::store::detail
