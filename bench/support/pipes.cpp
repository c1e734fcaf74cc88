#include "support/pipes.h"

#include <algorithm>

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

}  // namespace kesto::bench
