#include "support/pipes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kesto::bench {

LineCounter::LineCounter(int fd)
    : thread_([this, fd] {
          agent::test_support::read_to_end(fd, [this](std::string_view chunk) {
              bytes_ += chunk.size();
              lines_ += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
          });
      }) {}

LineCounter::~LineCounter() {
    if (thread_.joinable()) thread_.join();
}

void LineCounter::join() {
    thread_.join();
}

bool write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace kesto::bench
