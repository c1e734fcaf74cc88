#pragma once

// The records of a workspace's reads, listings, stats and text mutations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/common.h"
#include "kesto-workspace/mutation.h"

namespace kesto::workspace {

inline constexpr std::uint64_t kReadLimit = 2'097'152;
inline constexpr std::uint64_t kCreateLimit = 1'048'576;
inline constexpr std::uint64_t kListScanCap = 100'000;

enum class ReadSource { Disk, Overlay, GitTree };

// Lines counted from 0, end exclusive.
struct LineRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct ReadResult {
    std::string path;
    std::string content;
    protocol::SourceRange range;
    bool truncated = false;
    protocol::Revision revision;
    ReadSource source = ReadSource::Disk;
};

struct StatResult {
    std::string path;
    protocol::Revision revision;
    std::uint64_t size = 0;
    bool directory = false;
    ReadSource source = ReadSource::Disk;
};

enum class ListEntryKind { File, Directory, Symlink };
enum class ListLimitReason { Matches, Entries };

struct ListEntry {
    std::string path;
    std::string name;
    ListEntryKind kind = ListEntryKind::File;
    std::uint64_t size = 0;

    friend bool operator==(const ListEntry&, const ListEntry&) = default;
};

struct Listing {
    std::vector<ListEntry> entries;
    std::uint64_t entries_scanned = 0;
    bool truncated = false;
    std::optional<ListLimitReason> limit_reason;
};

using MutationTextSnapshot = MutationReadResult;

enum class MutationOperation { Create, Update, Delete };

struct MutationOutcome {
    MutationOperation operation = MutationOperation::Update;
    std::string path;
    std::optional<std::string> before_revision;
    std::optional<std::string> after_revision;
    std::optional<std::uint64_t> before_byte_size;
    std::optional<std::uint64_t> after_byte_size;
};

// The text of whole lines [range.start, range.end) of `text` (clamped), cut before the first line
// that would pass `byte_budget`, with the range it covers (UTF-16 characters).
struct LineSelection {
    std::string content;
    protocol::SourceRange range;
    bool truncated = false;
};
LineSelection slice_lines(std::string_view text, std::optional<LineRange> range,
                          std::uint64_t byte_budget);

}  // namespace kesto::workspace
