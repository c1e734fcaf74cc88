#pragma once

// Pipes for the benchmarks that write to a descriptor. The tests' pipe and reader serve here too.

#include <cstdint>
#include <thread>

#include "kesto-agent/tests/support/pipe.h"

namespace kesto::bench {

using agent::test_support::Pipe;

// Counts the bytes and lines that reach `fd`, until its end, on a thread of its own.
class LineCounter {
  public:
    explicit LineCounter(int fd);
    ~LineCounter();
    LineCounter(const LineCounter&) = delete;
    LineCounter& operator=(const LineCounter&) = delete;

    // After every writer of the pipe is closed.
    void join();
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t lines() const { return lines_; }

  private:
    std::uint64_t bytes_ = 0;
    std::uint64_t lines_ = 0;
    std::thread thread_;
};

}  // namespace kesto::bench
