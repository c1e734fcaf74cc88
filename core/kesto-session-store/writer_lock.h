#pragma once

// The workspace writer lock: an exclusive flock on `.writer.lock` that one agent core process takes
// the first time it opens a workspace and keeps until it ends. The file holds the holder's
// WriterOwner record, so that a later process can tell an orphaned core from a live one.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "kesto-protocol/record_reader.h"
#include "kesto-session-store/io.h"
#include "kesto-session-store/store_log.h"

namespace kesto::store {

struct WriterOwner {
    std::uint32_t schema_version = 1;
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::uint32_t uid = 0;
    std::uint64_t process_start_seconds = 0;
    std::uint64_t process_start_microseconds = 0;
    std::string executable_path;

    friend bool operator==(const WriterOwner&, const WriterOwner&) = default;
};

namespace writer_lock {

inline constexpr std::string_view kTarget = "kesto_session_store::writer_lock";

// Takes the lock on the open lock file, recovering it from a verified orphaned core. WriterBusy
// when another live writer holds it.
StoreResult<void> acquire(int fd, const StoreLogger& logger);

// The record's compact JSON text with its line feed.
std::string owner_line(const WriterOwner& owner);

// The record in the file, or nothing when the file holds no valid one.
std::optional<WriterOwner> read_owner(int fd);

// The identity of a running process, from /proc. Io when the process is gone or unreadable.
StoreResult<WriterOwner> process_identity(pid_t pid);

// Whether the holder recorded in `owner` is an orphaned core of ours. On Linux a process whose
// parent ends is reparented to the nearest subreaper, not always to process 1; so the holder
// counts as orphaned when its current parent is no longer the one it recorded and that recorded
// parent no longer runs. `recorded_parent` is the live identity of the recorded parent process,
// nothing when it no longer exists.
bool is_verified_orphan(const WriterOwner& owner, const WriterOwner& live, const WriterOwner& own,
                        const std::optional<WriterOwner>& recorded_parent);

}  // namespace writer_lock

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct RecordTraits<store::WriterOwner> {
    using R = store::WriterOwner;
    static constexpr std::string_view name = "WriterOwner";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("schemaVersion", &R::schema_version),
        field("pid", &R::pid),
        field("parentPid", &R::parent_pid),
        field("uid", &R::uid),
        field("processStartSeconds", &R::process_start_seconds),
        field("processStartMicroseconds", &R::process_start_microseconds),
        field("executablePath", &R::executable_path),
    };
};

extern template struct TextReading<store::WriterOwner>;

}  // namespace kesto::protocol::read
