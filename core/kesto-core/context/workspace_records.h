#pragma once

// The small records that workspace tools return inside the tool result envelope: one entry's
// description, a directory listing and why an output stopped early; and the content revision text
// that accompanies file contents and mutations. Absent optional values are written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/tools/evidence.h"

namespace kesto::core::tools {

enum class EntryKind : std::uint8_t { File, Directory, Symlink };
std::string_view entry_kind_text(EntryKind kind) noexcept;

enum class OutputLimitReason : std::uint8_t { Matches, OutputBytes, WallTime };
nlohmann::json to_value(OutputLimitReason reason);
nlohmann::json to_value(const std::optional<OutputLimitReason>& reason);

struct ReadItemResult {
    std::string path;
    EntryKind kind = EntryKind::File;
    std::uint64_t size = 0;
    ReadSourceKind source = ReadSourceKind::Disk;
    std::optional<std::string> revision;

    nlohmann::json serialize() const;
};

struct ListEntry {
    std::string path;
    std::string name;
    EntryKind kind = EntryKind::File;
    std::uint64_t size = 0;

    nlohmann::json serialize() const;
};

struct ListResult {
    std::vector<ListEntry> entries;
    std::uint64_t entries_scanned = 0;
    bool truncated = false;
    std::optional<OutputLimitReason> limit_reason;

    nlohmann::json serialize() const;
};

// "sha256:" and the 64 lowercase hexadecimal digits of the content's SHA-256.
std::string content_revision(std::string_view bytes);

}  // namespace kesto::core::tools
