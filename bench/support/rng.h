#pragma once

// A fixed-seed generator, so that every run measures the same input.

#include <cstdint>

namespace kesto::bench {

class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint32_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }

  private:
    std::uint64_t state_;
};

}  // namespace kesto::bench
