#pragma once

// The store's file primitives. Everything under the store's folder is private (folders 0700,
// files 0600) and examined with lstat: a symbolic link where a folder or file belongs is reported
// as a corrupt log and never followed or repaired.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "kesto-session-store/session_store_error.h"
#include "kesto-support/expected.h"
#include "kesto-support/posix.h"

namespace kesto::store {

template <class T>
using StoreResult = support::Expected<T, SessionStoreError>;

// The largest JSON text of a derived record (manifests, summaries).
inline constexpr std::size_t kMaxDerivedJsonBytes = 16777216;
// The longest line append_json_line encodes, without its line feed.
inline constexpr std::size_t kMaxJsonLineBytes = 33554432;

enum class FileType { Regular, Directory, SymbolicLink, Other };

struct FileMetadata {
    FileType type = FileType::Other;
    mode_t permissions = 0;  // the permission bits, 07777
    off_t size = 0;
};

// lstat: the final component is not followed.
StoreResult<FileMetadata> symlink_metadata(const std::filesystem::path& path);

// Creates the folder and its missing ancestors (each created 0700), requires a real folder at
// `path` and narrows its mode to 0700 when it differs.
StoreResult<void> prepare_private_directory(const std::filesystem::path& path);

// Requires a regular file at `path` and narrows its mode to 0600 when it differs.
StoreResult<void> ensure_regular_file(const std::filesystem::path& path);

// Requires a real folder: "{label} path is not a real directory".
StoreResult<void> check_real_directory(const std::filesystem::path& path, std::string_view label);
StoreResult<void> check_subagent_directory(const std::filesystem::path& path);

// The identifier is checked before the file system is touched; a folder that does not resolve is
// SessionNotFound; a symbolic link to one is a corrupt log.
StoreResult<void> check_session_directory(const std::filesystem::path& directory,
                                          std::string_view session_id);

// A name read from a manifest, before it is joined to a folder: not empty, no "/" and no "\".
StoreResult<void> validate_file_name(std::string_view name, std::string_view label);

StoreResult<void> require_checkpoint_header(bool seen);

// Forces a folder's entries (or a file's data) to stable storage.
StoreResult<void> sync_path(const std::filesystem::path& path);

// Replaces `target` with `json_text` and a line feed, durably and atomically, after preparing its
// folder. A text longer than `limit` bytes is refused before anything is written.
StoreResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view json_text,
                                    std::size_t limit = kMaxDerivedJsonBytes);

// Appends the encoded text and a line feed to `buffer`; a text longer than kMaxJsonLineBytes is
// refused and leaves the buffer as it was.
StoreResult<void> append_json_line(std::string& buffer, std::string_view json_text);

// Appends `bytes` to the file at `path`, created 0600 when missing, and forces them to stable
// storage (and the folder entry too when the file was new). A symbolic link at `path` is refused.
StoreResult<void> append_durably(const std::filesystem::path& path, std::string_view bytes);

// `append_durably` for a log that may not grow beyond `max_bytes`: a longer result is refused
// with the "log bytes" limit before anything is written. Gives the file's length after the append.
StoreResult<std::uint64_t> append_durably_within(const std::filesystem::path& path,
                                                 std::string_view bytes, std::uint64_t max_bytes);

// Reads a file in chunks and hands out its bytes up to each delimiter.
class BufferedFile {
  public:
    // Opens read-only, refusing a symbolic link as the final component.
    static StoreResult<BufferedFile> open(const std::filesystem::path& path);
    explicit BufferedFile(support::UniqueFd fd) : fd_(std::move(fd)) {}

    // Appends the bytes up to and including the next `delimiter` (or up to the end of the file)
    // to `out`; the number appended, 0 at the end of the file.
    StoreResult<std::size_t> read_until(char delimiter, std::string& out);

  private:
    support::UniqueFd fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool eof_ = false;
};

}  // namespace kesto::store
