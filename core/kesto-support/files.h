#pragma once

// Durable file writes: atomic replacement, durable appends, private folders, bounded reads,
// folder listings.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-support/expected.h"

namespace kesto::support {

// Permission bits of files this process creates. They are set exactly, whatever the umask.
enum class FileMode : mode_t {
    Private = 0600,
    Shared = 0644,
};

struct FileError {
    std::string operation;       // the call that failed, such as "open", "write" or "rename"
    std::filesystem::path path;  // the path it was working on
    std::string message;         // the operating system's error text
    int error_number = 0;        // the errno value

    // "{operation} {path}: {message}"
    std::string describe() const;

    friend bool operator==(const FileError&, const FileError&) = default;
};

// Replaces `path` with `bytes`: writes a temporary file beside it (created with `mode`), forces it
// to disk, renames it over the target and forces the folder to disk. When a step before the rename
// fails the temporary file is removed and the target is untouched. A failure to sync the folder
// after the rename is reported, though the new content is then already in place.
Expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                std::string_view bytes, FileMode mode);

// Creates one folder with mode 0700. An existing folder (or link to one) is accepted as it is.
Expected<void, FileError> create_private_directory(const std::filesystem::path& path);

// Creates the folder and its missing parents, each created one with mode 0700.
Expected<void, FileError> create_private_directories(const std::filesystem::path& path);

// Appends `bytes` to `path`, creating it with `mode` when missing, and forces the data to disk
// before returning (and the folder too when the file was created). For logs whose records must
// not be lost. A failure in the middle of the write can leave part of `bytes` at the end. A
// symbolic link at `path` is refused (ELOOP), never written through.
Expected<void, FileError> append_durably(const std::filesystem::path& path, std::string_view bytes,
                                         FileMode mode);

// The whole content of `path`; an error when it holds more than `max_bytes`.
Expected<std::string, FileError> read_file(const std::filesystem::path& path,
                                           std::size_t max_bytes);

// The names in a folder, "." and ".." left out, in the order the system gives them. Fails with
// the "opendir" or "readdir" that failed.
Expected<std::vector<std::string>, FileError> list_directory(const std::filesystem::path& folder);

}  // namespace kesto::support
