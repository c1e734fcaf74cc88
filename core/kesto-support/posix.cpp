#include "kesto-support/posix.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kesto::support {

namespace {

// strerror is not thread-safe; strerror_r comes in a GNU and a POSIX flavour.
[[maybe_unused]] const char* pick_error_text(const char* gnu_result, const char*) {
    return gnu_result;
}
[[maybe_unused]] const char* pick_error_text(int posix_result, const char* buffer) {
    return posix_result == 0 ? buffer : "Unknown error";
}

void signal_descriptor(int fd) noexcept {
    const int saved = errno;
    const std::uint64_t one = 1;
    // EAGAIN means the counter is already far from zero: readable either way.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    errno = saved;
}

}  // namespace

std::string errno_text(int error_number) {
    char buffer[256];
    buffer[0] = '\0';
    return pick_error_text(strerror_r(error_number, buffer, sizeof buffer), buffer);
}

void UniqueFd::reset(int fd) noexcept {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() noexcept {
    const int result = ::close(release());
    return result < 0 && errno != EINTR ? errno : 0;
}

int write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written =
            ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1U << 30));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

int open_retrying(const std::filesystem::path& path, int flags, mode_t mode) noexcept {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int sync_retrying(int fd, bool data_only) noexcept {
    int result;
    do {
        result = data_only ? ::fdatasync(fd) : ::fsync(fd);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? errno : 0;
}

int sync_directory(const std::filesystem::path& folder) noexcept {
    UniqueFd fd(open_retrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return sync_retrying(fd.get());
}

Expected<EventFd, int> EventFd::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return unexpected(errno);
    return EventFd(UniqueFd(fd));
}

void EventFd::signal() const noexcept {
    signal_descriptor(fd_.get());
}

void EventFd::clear() const noexcept {
    const int saved = errno;
    std::uint64_t count = 0;
    for (;;) {
        const ssize_t n = ::read(fd_.get(), &count, sizeof count);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    errno = saved;
}

CancellationRegistration EventFd::wake_on(const CancellationToken& token) const {
    return token.on_cancel([fd = fd_.get()] { signal_descriptor(fd); });
}

CancellationRegistration EventFd::wake_on(const AbortSignal& signal) const {
    return signal.on_abort([fd = fd_.get()] { signal_descriptor(fd); });
}

}  // namespace kesto::support
