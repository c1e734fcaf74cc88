#pragma once

// The small POSIX helpers every part of the core uses: an owned descriptor, the error text of an
// errno value, complete writes, opens and syncs that survive signals, and an eventfd that wakes a
// poll() when a token is cancelled.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"

namespace kesto::support {

// The operating system's text for an errno value ("No such file or directory"); thread-safe.
std::string errno_text(int error_number);

// Owns one descriptor and closes it when destroyed. Move-only; an empty one holds -1.
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives up ownership without closing.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (errors ignored) and holds `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now and gives 0 or the errno of the close, for files whose data matters. EINTR
    // counts as success: on Linux the descriptor is gone either way.
    int close() noexcept;

  private:
    int fd_ = -1;
};

// Writes every byte of `bytes` to a blocking descriptor, continuing short and interrupted writes.
// 0, or the errno of the write that failed (EIO when one accepted nothing).
int write_all(int fd, std::string_view bytes) noexcept;

// open(2), tried again while interrupted by a signal. The descriptor, or -1 with errno set.
int open_retrying(const std::filesystem::path& path, int flags, mode_t mode = 0) noexcept;

// fsync (or fdatasync when `data_only`), tried again while interrupted. 0 or the errno.
int sync_retrying(int fd, bool data_only = false) noexcept;

// Forces a folder's entries to disk, so that a file created or renamed in it survives a crash.
// 0, or the errno of the open or the sync.
int sync_directory(const std::filesystem::path& folder) noexcept;

// An eventfd used as a wake-up for poll(): signal() makes it readable until clear() reads it.
class EventFd {
  public:
    // Fails with the errno of eventfd(2).
    static Expected<EventFd, int> create();

    EventFd(EventFd&&) noexcept = default;
    EventFd& operator=(EventFd&&) noexcept = default;

    int fd() const noexcept { return fd_.get(); }
    // Safe from any thread and from cancellation callbacks; leaves errno as it was.
    void signal() const noexcept;
    // Reads pending signals away, so the next poll() waits again.
    void clear() const noexcept;

    // signal() once `token` is cancelled (at once if it already is). The registration must go
    // before this EventFd does.
    [[nodiscard]] CancellationRegistration wake_on(const CancellationToken& token) const;
    [[nodiscard]] CancellationRegistration wake_on(const AbortSignal& signal) const;

  private:
    explicit EventFd(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

}  // namespace kesto::support
