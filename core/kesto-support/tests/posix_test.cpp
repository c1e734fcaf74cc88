#include "kesto-support/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kesto::support {
namespace {

bool readable(int fd, int timeout_ms = 0) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN) != 0;
}

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

TEST(UniqueFd, ClosesOnceAndHandsOwnershipOn) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        UniqueFd read_end(fds[0]);
        UniqueFd moved = std::move(read_end);
        EXPECT_FALSE(read_end);
        EXPECT_EQ(moved.get(), fds[0]);
        const int kept = UniqueFd(fds[1]).release();
        EXPECT_EQ(kept, fds[1]);
        EXPECT_TRUE(is_open(fds[1]));
        UniqueFd write_end(kept);
        EXPECT_EQ(write_end.close(), 0);
        EXPECT_FALSE(write_end);
        EXPECT_FALSE(is_open(fds[1]));
    }
    EXPECT_FALSE(is_open(fds[0]));
}

TEST(WriteAll, WritesEverythingOrGivesTheErrno) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // More than a pipe holds, so the write is split and the reader has to keep up.
    const std::string bytes(1 << 20, 'k');
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(write_all(write_end.get(), bytes), 0);
    write_end.reset();
    reader.join();
    EXPECT_EQ(received, bytes);

    EXPECT_EQ(write_all(read_end.get(), "x"), EBADF);  // the read end is not for writing
    EXPECT_EQ(errno_text(EBADF), "Bad file descriptor");
}

TEST(OpenAndSync, FolderSyncReportsTheErrno) {
    const auto folder = std::filesystem::temp_directory_path();
    EXPECT_EQ(sync_directory(folder), 0);
    EXPECT_EQ(sync_directory(folder / "kesto-no-such-folder"), ENOENT);
    UniqueFd fd(open_retrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(sync_retrying(fd.get()), 0);
}

TEST(EventFd, WakesAPollWhenTheTokenIsCancelledAndClears) {
    auto event = EventFd::create();
    ASSERT_TRUE(event);
    CancellationToken token;
    auto registration = event->wake_on(token);
    EXPECT_FALSE(readable(event->fd()));

    std::thread canceller([token] { token.cancel(); });
    EXPECT_TRUE(readable(event->fd(), 10'000));
    canceller.join();

    event->clear();
    EXPECT_FALSE(readable(event->fd()));

    // Registered on a token that is already cancelled: signalled at once.
    auto again = event->wake_on(token);
    EXPECT_TRUE(readable(event->fd()));

    // Dropped before the cancellation: nothing happens.
    event->clear();
    AbortSignal abort;
    event->wake_on(abort).reset();
    abort.abort();
    EXPECT_FALSE(readable(event->fd()));
}

}  // namespace
}  // namespace kesto::support
