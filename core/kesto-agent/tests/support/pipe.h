#pragma once

// A real pipe for tests that put a transport's writer on a descriptor, and readers that drain its
// read end on a thread of their own. Header-only, so that the unit test program can use it too.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kesto::agent::test_support {

struct Pipe {
    int read_end = -1;
    int write_end = -1;

    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void close_read() {
        if (read_end >= 0) ::close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
    // The bytes written and not yet read.
    std::size_t buffered() const {
        int count = 0;
        ::ioctl(read_end, FIONREAD, &count);
        return static_cast<std::size_t>(count);
    }
};

// Reads `fd` until its end or a read error, handing each chunk read to `consume`.
template <class Consume>
void read_to_end(int fd, Consume&& consume) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            consume(std::string_view(buffer, static_cast<std::size_t>(n)));
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

// Reads a descriptor to its end on a thread of its own.
class PipeReader {
  public:
    explicit PipeReader(int fd)
        : thread_([this, fd] {
              read_to_end(fd, [this](std::string_view chunk) { bytes_.append(chunk); });
          }) {}
    ~PipeReader() {
        if (thread_.joinable()) thread_.join();
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // After every writer of the pipe is closed.
    std::string finish() {
        thread_.join();
        return std::move(bytes_);
    }

  private:
    std::string bytes_;
    std::thread thread_;
};

// Reads a descriptor to its end on a thread of its own, splitting what it reads into lines.
class LineReader {
  public:
    explicit LineReader(int fd)
        : thread_([this, fd] {
              read_to_end(fd, [this](std::string_view chunk) {
                  std::lock_guard lock(mutex_);
                  pending_.append(chunk);
                  for (auto end = pending_.find('\n'); end != std::string::npos;
                       end = pending_.find('\n')) {
                      lines_.push_back(pending_.substr(0, end));
                      pending_.erase(0, end + 1);
                  }
                  changed_.notify_all();
              });
              std::lock_guard lock(mutex_);
              ended_ = true;
              changed_.notify_all();
          }) {}
    ~LineReader() { thread_.join(); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The lines so far, once there are at least `count` (or after 10 seconds).
    std::vector<std::string> await(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return lines_.size() >= count || ended_; });
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace kesto::agent::test_support
