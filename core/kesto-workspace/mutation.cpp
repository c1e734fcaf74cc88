#include "kesto-workspace/mutation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kesto-support/sha256.h"
#include "kesto-support/utf8.h"
#include "kesto-workspace/rule_helpers.h"

namespace kesto::workspace {

namespace {

using Kind = WorkspaceError::Kind;

std::atomic<std::uint64_t> staging_counter{1};

support::Unexpected<WorkspaceError> io_failure(std::string_view path, int error_number) {
    return support::unexpected(
        WorkspaceError::io(std::string(path), support::errno_text(error_number)));
}

support::Unexpected<WorkspaceError> with_path(Kind kind, std::string_view path) {
    return fail(kind, std::string(path));
}

// Removes the staging file unless disarmed.
class StagingGuard {
  public:
    StagingGuard(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    ~StagingGuard() {
        if (armed_) (void)::unlinkat(folder_, name_.c_str(), 0);
    }
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;
    void disarm() { armed_ = false; }

  private:
    int folder_;
    std::string name_;
    bool armed_ = true;
};

}  // namespace

std::string content_revision(std::string_view bytes) {
    return "sha256:" + support::sha256_hex(bytes);
}

RuleResult<MutationReadResult> read_mutation_target(int folder, std::string_view name,
                                                    std::string_view path) {
    const std::string component(name);
    // Non-blocking: a FIFO opened for reading must not wait for a writer.
    support::UniqueFd fd(
        ::openat(folder, component.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return with_path(Kind::NotFound, path);
        if (error == ENOTDIR || error == ELOOP) return with_path(Kind::TargetNotRegularFile, path);
        return io_failure(path, error);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return io_failure(path, errno);
    if (!S_ISREG(status.st_mode)) return with_path(Kind::TargetNotRegularFile, path);
    if (static_cast<std::uint64_t>(status.st_size) > kMutationSizeLimit) {
        return support::unexpected(WorkspaceError::read_limit(
            std::string(path), static_cast<std::uint64_t>(status.st_size), kMutationSizeLimit));
    }
    auto read = read_at_most(fd.get(), kMutationSizeLimit + 1);
    if (!read) return io_failure(path, read.error());
    std::string bytes = std::move(*read);
    if (bytes.size() > kMutationSizeLimit) {
        return support::unexpected(
            WorkspaceError::read_limit(std::string(path), bytes.size(), kMutationSizeLimit));
    }
    if (bytes.find('\0') != std::string::npos || !support::is_valid_utf8(bytes)) {
        return with_path(Kind::UnsupportedContent, path);
    }
    MutationReadResult result;
    result.path = std::string(path);
    result.revision = content_revision(bytes);
    result.size = bytes.size();
    result.device = status.st_dev;
    result.inode = status.st_ino;
    result.mode = status.st_mode & (S_IFREG | 07777);
    result.text = std::move(bytes);
    return result;
}

RuleResult<void> check_expected_revision(const MutationReadResult& read,
                                         std::string_view expected) {
    if (read.revision != expected) return with_path(Kind::RevisionChanged, read.path);
    return {};
}

RuleResult<void> check_same_file(int folder, std::string_view name, const MutationReadResult& read,
                                 std::string_view path) {
    const std::string component(name);
    struct stat status {};
    if (::fstatat(folder, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return io_failure(path, errno);
    }
    if (!S_ISREG(status.st_mode) || status.st_dev != read.device || status.st_ino != read.inode) {
        return with_path(Kind::RevisionChanged, path);
    }
    return {};
}

RuleResult<void> check_new_text(std::string_view text, std::string_view path, std::uint64_t limit) {
    if (text.size() > limit) {
        return support::unexpected(
            WorkspaceError::read_limit(std::string(path), text.size(), limit));
    }
    if (text.find('\0') != std::string_view::npos) {
        return with_path(Kind::UnsupportedContent, path);
    }
    return {};
}

std::uint64_t peek_staging_counter() noexcept {
    return staging_counter.load();
}

std::string staging_file_name(pid_t pid, std::uint64_t counter) {
    return ".kesto-mutation-" + std::to_string(pid) + "-" + std::to_string(counter) + ".tmp";
}

RuleResult<StagingFile> create_staging_file(int folder, std::string_view path) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = staging_file_name(::getpid(), staging_counter.fetch_add(1));
        int fd;
        do {
            fd = ::openat(folder, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return StagingFile{support::UniqueFd(fd), std::move(name)};
        if (errno != EEXIST) return io_failure(path, errno);
    }
    return support::unexpected(
        WorkspaceError::io(std::string(path), "could not allocate a unique mutation staging file"));
}

RuleResult<void> rename_into_place(int folder, std::string_view staging, std::string_view target,
                                   std::string_view path) {
    const std::string from(staging);
    const std::string to(target);
    if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) return io_failure(path, errno);
    return {};
}

RuleResult<std::string> replace_file_text(int folder, std::string_view name, std::string_view path,
                                          std::string_view expected_revision,
                                          std::string_view text) {
    if (auto ok = check_new_text(text, path, kMutationSizeLimit); !ok) {
        return support::unexpected(std::move(ok).error());
    }
    auto before = read_mutation_target(folder, name, path);
    if (!before) return support::unexpected(std::move(before).error());
    if (auto ok = check_expected_revision(*before, expected_revision); !ok) {
        return support::unexpected(std::move(ok).error());
    }
    auto staging = create_staging_file(folder, path);
    if (!staging) return support::unexpected(std::move(staging).error());
    StagingGuard guard(folder, staging->name);
    if (const int error = support::write_all(staging->fd.get(), text); error != 0) {
        return io_failure(path, error);
    }
    if (::fchmod(staging->fd.get(), before->mode & 07777) != 0) return io_failure(path, errno);
    if (const int error = support::sync_retrying(staging->fd.get()); error != 0) {
        return io_failure(path, error);
    }
    if (const int error = staging->fd.close(); error != 0) return io_failure(path, error);
    auto again = read_mutation_target(folder, name, path);
    if (!again) return support::unexpected(std::move(again).error());
    if (auto ok = check_expected_revision(*again, expected_revision); !ok) {
        return support::unexpected(std::move(ok).error());
    }
    if (auto ok = check_same_file(folder, name, *again, path); !ok) {
        return support::unexpected(std::move(ok).error());
    }
    if (auto ok = rename_into_place(folder, staging->name, name, path); !ok) {
        return support::unexpected(std::move(ok).error());
    }
    guard.disarm();
    if (const int error = support::sync_retrying(folder); error != 0)
        return io_failure(path, error);
    return content_revision(text);
}

}  // namespace kesto::workspace
