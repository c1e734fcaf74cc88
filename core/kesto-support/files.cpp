#include "kesto-support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "kesto-support/posix.h"
#include "kesto-support/uuid.h"

namespace kesto::support {
namespace {

namespace fs = std::filesystem;

FileError make_error(const char* operation, const fs::path& path, int error_number) {
    return FileError{operation, path, errno_text(error_number), error_number};
}

Unexpected<FileError> fail(const char* operation, const fs::path& path, int error_number) {
    return Unexpected<FileError>(make_error(operation, path, error_number));
}

int fchmod_retrying(int fd, mode_t mode) {
    int result;
    do {
        result = ::fchmod(fd, mode);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? errno : 0;
}

fs::path folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

Expected<void, FileError> sync_folder(const fs::path& folder) {
    if (const int error = sync_directory(folder)) return fail("fsync", folder, error);
    return {};
}

// Sets 0700 on a folder this process just made, whatever the umask took away.
int make_folder_private(const fs::path& path) {
    UniqueFd fd(open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return fchmod_retrying(fd.get(), 0700);
    if (errno != EACCES) return errno;
    // A umask without the owner's read bit leaves a folder we cannot open: change it by name.
    int result;
    do {
        result = ::chmod(path.c_str(), 0700);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? errno : 0;
}

}  // namespace

std::string FileError::describe() const {
    return operation + " " + path.string() + ": " + message;
}

Expected<void, FileError> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                FileMode mode) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return fail("open", path, EISDIR);
    const fs::path folder = folder_of(path);
    const auto bits = static_cast<mode_t>(mode);

    // The temporary name keeps a readable stem, short enough to stay within NAME_MAX.
    fs::path temporary;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 8 && raw_fd < 0; ++attempt) {
        temporary = folder / ("." + name.substr(0, 200) + "." + uuid_v4() + ".tmp");
        raw_fd =
            open_retrying(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
        if (raw_fd < 0 && errno != EEXIST) break;
    }
    if (raw_fd < 0) return fail("open", temporary, errno);

    UniqueFd fd(raw_fd);
    const auto abandon = [&temporary](const char* operation, int error) {
        ::unlink(temporary.c_str());
        return fail(operation, temporary, error);
    };
    if (const int error = fchmod_retrying(fd.get(), bits)) return abandon("fchmod", error);
    if (const int error = write_all(fd.get(), bytes)) return abandon("write", error);
    if (const int error = sync_retrying(fd.get(), false)) return abandon("fsync", error);
    if (const int error = fd.close()) return abandon("close", error);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail("rename", path, error);
    }
    return sync_folder(folder);
}

Expected<void, FileError> create_private_directory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        if (const int error = make_folder_private(path)) return fail("chmod", path, error);
        return {};
    }
    const int error = errno;
    if (error == EEXIST) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    }
    return fail("mkdir", path, error);
}

Expected<void, FileError> create_private_directories(const fs::path& path) {
    if (path.empty()) return fail("mkdir", path, ENOENT);
    // Bottom-up, like mkdir -p: when the folder mostly exists this costs one call.
    auto created = create_private_directory(path);
    if (created || created.error().error_number != ENOENT) return created;
    fs::path parent = path;
    while (!parent.has_filename() && parent.has_relative_path()) parent = parent.parent_path();
    parent = parent.parent_path();
    if (parent.empty() || parent == path) return created;
    if (auto parents = create_private_directories(parent); !parents) return parents;
    return create_private_directory(path);
}

Expected<void, FileError> append_durably(const fs::path& path, std::string_view bytes,
                                         FileMode mode) {
    const auto bits = static_cast<mode_t>(mode);
    // Create exclusively first, to know whether this call made the file: only then are its
    // mode set and its folder entry synced. Bounded, as a dangling link at `path` makes both
    // opens fail for good.
    int raw_fd = -1;
    bool created = false;
    for (int attempt = 0; attempt < 8 && raw_fd < 0; ++attempt) {
        raw_fd = open_retrying(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, bits);
        if (raw_fd >= 0) {
            created = true;
            break;
        }
        if (errno != EEXIST) break;
        raw_fd = open_retrying(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (raw_fd < 0 && errno != ENOENT) break;
    }
    if (raw_fd < 0) return fail("open", path, errno);

    UniqueFd fd(raw_fd);
    if (created) {
        if (const int error = fchmod_retrying(fd.get(), bits)) return fail("fchmod", path, error);
    }
    if (const int error = write_all(fd.get(), bytes)) return fail("write", path, error);
    if (const int error = sync_retrying(fd.get(), true)) return fail("fdatasync", path, error);
    if (const int error = fd.close()) return fail("close", path, error);
    if (created) return sync_folder(folder_of(path));
    return {};
}

Expected<std::string, FileError> read_file(const fs::path& path, std::size_t max_bytes) {
    UniqueFd fd(open_retrying(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail("open", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail("fstat", path, errno);

    // The size from fstat is only a hint (the file may grow, and special files report 0), so
    // reading goes on until end of file, allowing one byte beyond the cap to notice excess.
    const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    std::size_t capacity = 64 * 1024;
    if (S_ISREG(info.st_mode)) {
        const auto size = static_cast<std::size_t>(info.st_size);
        if (size > max_bytes) return fail("read", path, EFBIG);
        capacity = size + 1;
    }
    std::string content;
    content.resize(std::min(capacity, limit));
    std::size_t length = 0;
    for (;;) {
        if (length == content.size()) {
            if (length >= limit) return fail("read", path, EFBIG);
            content.resize(std::min(limit, std::max<std::size_t>(length * 2, 4096)));
        }
        const ssize_t got = ::read(fd.get(), content.data() + length, content.size() - length);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("read", path, errno);
        }
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    if (length > max_bytes) return fail("read", path, EFBIG);
    content.resize(length);
    return content;
}

Expected<std::vector<std::string>, FileError> list_directory(const fs::path& folder) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) return fail("opendir", folder, errno);
    std::vector<std::string> names;
    for (;;) {
        // readdir gives null at the end and on failure alike; only errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return fail("readdir", folder, errno);
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

}  // namespace kesto::support
