#include "kesto-session-store/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kesto-session-store/identity.h"
#include "kesto-support/files.h"

namespace kesto::store {
namespace {

namespace fs = std::filesystem;
using support::unexpected;

constexpr std::string_view kNotRealDirectory = "private storage path is not a real directory";
constexpr std::string_view kNotRealFile = "private storage path is not a real file";

// A path with a NUL byte would be cut short by the operating system.
StoreResult<void> check_os_path(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return unexpected(SessionStoreError::io_message(std::string(kNulInPathMessage)));
    return {};
}

StoreResult<void> chmod_retrying(const fs::path& path, mode_t mode) {
    int result;
    do {
        result = ::chmod(path.c_str(), mode);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return unexpected(SessionStoreError::io(errno));
    return {};
}

fs::path folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

StoreResult<void> require_directory(const fs::path& path, std::string_view detail) {
    auto metadata = symlink_metadata(path);
    if (!metadata) return unexpected(std::move(metadata).error());
    if (metadata->type != FileType::Directory)
        return unexpected(SessionStoreError::corrupt(detail));
    return {};
}

}  // namespace

StoreResult<FileMetadata> symlink_metadata(const fs::path& path) {
    if (auto ok = check_os_path(path); !ok) return unexpected(std::move(ok).error());
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return unexpected(SessionStoreError::io(errno));
    FileMetadata metadata;
    if (S_ISREG(info.st_mode)) {
        metadata.type = FileType::Regular;
    } else if (S_ISDIR(info.st_mode)) {
        metadata.type = FileType::Directory;
    } else if (S_ISLNK(info.st_mode)) {
        metadata.type = FileType::SymbolicLink;
    }
    metadata.permissions = info.st_mode & 07777;
    metadata.size = info.st_size;
    return metadata;
}

StoreResult<void> prepare_private_directory(const fs::path& path) {
    if (auto ok = check_os_path(path); !ok) return ok;
    // Every operation prepares its folders again, and they are nearly always there already: one
    // look without following links settles that case.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode) &&
        (existing.st_mode & 07777) == 0700)
        return {};
    // Created 0700 from the start, so no folder is ever open to others.
    if (auto created = support::create_private_directories(path); !created)
        return unexpected(SessionStoreError::io(created.error()));
    auto metadata = symlink_metadata(path);
    if (!metadata) return unexpected(std::move(metadata).error());
    if (metadata->type != FileType::Directory)
        return unexpected(SessionStoreError::corrupt(kNotRealDirectory));
    if (metadata->permissions != 0700) return chmod_retrying(path, 0700);
    return {};
}

StoreResult<void> ensure_regular_file(const fs::path& path) {
    auto metadata = symlink_metadata(path);
    if (!metadata) return unexpected(std::move(metadata).error());
    if (metadata->type != FileType::Regular)
        return unexpected(SessionStoreError::corrupt(kNotRealFile));
    if (metadata->permissions != 0600) return chmod_retrying(path, 0600);
    return {};
}

StoreResult<void> check_real_directory(const fs::path& path, std::string_view label) {
    return require_directory(path, std::string(label) + " path is not a real directory");
}

StoreResult<void> check_subagent_directory(const fs::path& path) {
    return require_directory(path, "subagent parent path is not a real directory");
}

StoreResult<void> check_session_directory(const fs::path& directory, std::string_view session_id) {
    if (auto valid = is_durable_identifier(session_id); !valid) return valid;
    if (auto ok = check_os_path(directory); !ok) return ok;
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        return unexpected(SessionStoreError::with_detail(SessionStoreError::Kind::SessionNotFound,
                                                         std::string(session_id)));
    }
    return check_real_directory(directory, "session");
}

StoreResult<void> validate_file_name(std::string_view name, std::string_view label) {
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos)
        return unexpected(
            SessionStoreError::corrupt(std::string(label) + " has an invalid file name"));
    return {};
}

StoreResult<void> require_checkpoint_header(bool seen) {
    if (!seen) return unexpected(SessionStoreError::corrupt("checkpoint header is missing"));
    return {};
}

StoreResult<void> sync_path(const fs::path& path) {
    if (auto ok = check_os_path(path); !ok) return ok;
    if (const int error = support::sync_directory(path))
        return unexpected(SessionStoreError::io(error));
    return {};
}

StoreResult<void> write_json_atomic(const fs::path& target, std::string_view json_text,
                                    std::size_t limit) {
    if (json_text.size() > limit)
        return unexpected(SessionStoreError::corrupt("derived JSON exceeds its size limit"));
    if (auto ok = check_os_path(target); !ok) return ok;
    if (auto prepared = prepare_private_directory(folder_of(target)); !prepared) return prepared;
    std::string bytes;
    bytes.reserve(json_text.size() + 1);
    bytes.append(json_text);
    bytes.push_back('\n');
    // The temporary file is made beside the target with O_EXCL and a random name, and removed
    // again when a step before the rename fails.
    if (auto written = support::write_file_atomically(target, bytes, support::FileMode::Private);
        !written) {
        return unexpected(SessionStoreError::io(written.error()));
    }
    return {};
}

StoreResult<void> append_json_line(std::string& buffer, std::string_view json_text) {
    if (json_text.size() > kMaxJsonLineBytes)
        return unexpected(SessionStoreError::of(SessionStoreError::Kind::EventTooLarge));
    buffer.reserve(buffer.size() + json_text.size() + 1);
    buffer.append(json_text);
    buffer.push_back('\n');
    return {};
}

StoreResult<void> append_durably(const fs::path& path, std::string_view bytes) {
    if (auto ok = check_os_path(path); !ok) return ok;
    if (auto appended = support::append_durably(path, bytes, support::FileMode::Private);
        !appended) {
        return unexpected(SessionStoreError::io(appended.error()));
    }
    return {};
}

StoreResult<std::uint64_t> append_durably_within(const fs::path& path, std::string_view bytes,
                                                 std::uint64_t max_bytes) {
    if (auto ok = check_os_path(path); !ok) return unexpected(std::move(ok).error());
    const auto refuse_beyond = [&](std::uint64_t size) -> StoreResult<void> {
        if (size > max_bytes || bytes.size() > max_bytes - size)
            return unexpected(SessionStoreError::limit_exhausted(storage_limit::kLogBytes));
        return {};
    };
    // A log is appended to far more often than it is made: one open finds it, and its size comes
    // from the open file. A missing one is left to the creating append, which also sets its mode
    // and syncs its folder.
    support::UniqueFd fd(
        support::open_retrying(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) return unexpected(SessionStoreError::io(errno));
        if (auto fits = refuse_beyond(0); !fits) return unexpected(std::move(fits).error());
        if (auto appended = append_durably(path, bytes); !appended)
            return unexpected(std::move(appended).error());
        struct stat created {};
        if (::stat(path.c_str(), &created) != 0) return unexpected(SessionStoreError::io(errno));
        return static_cast<std::uint64_t>(created.st_size);
    }
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) return unexpected(SessionStoreError::io(errno));
    if (auto fits = refuse_beyond(static_cast<std::uint64_t>(before.st_size)); !fits)
        return unexpected(std::move(fits).error());
    if (const int error = support::write_all(fd.get(), bytes))
        return unexpected(SessionStoreError::io(error));
    if (const int error = support::sync_retrying(fd.get(), true))
        return unexpected(SessionStoreError::io(error));
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) return unexpected(SessionStoreError::io(errno));
    if (const int error = fd.close()) return unexpected(SessionStoreError::io(error));
    return static_cast<std::uint64_t>(after.st_size);
}

StoreResult<BufferedFile> BufferedFile::open(const fs::path& path) {
    if (auto ok = check_os_path(path); !ok) return unexpected(std::move(ok).error());
    support::UniqueFd fd(support::open_retrying(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    return BufferedFile(std::move(fd));
}

StoreResult<std::size_t> BufferedFile::read_until(char delimiter, std::string& out) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::size_t appended = 0;
    for (;;) {
        if (start_ < buffer_.size()) {
            const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
            const auto found = std::find(begin, buffer_.end(), delimiter);
            const std::size_t end = found == buffer_.end()
                                        ? buffer_.size()
                                        : static_cast<std::size_t>(found - buffer_.begin()) + 1;
            out.append(buffer_, start_, end - start_);
            appended += end - start_;
            start_ = end;
            if (found != buffer_.end()) return appended;
        }
        if (eof_) return appended;
        buffer_.resize(kChunk);
        start_ = 0;
        ssize_t got;
        do {
            got = ::read(fd_.get(), buffer_.data(), kChunk);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            const int error = errno;
            buffer_.clear();
            return unexpected(SessionStoreError::io(error));
        }
        buffer_.resize(static_cast<std::size_t>(got));
        if (got == 0) eof_ = true;
    }
}

}  // namespace kesto::store
