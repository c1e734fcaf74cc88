#include "kesto-support/uuid.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace kesto::support {
namespace {

constexpr std::size_t kUuidBytes = 16;
// getrandom answers requests of up to 256 bytes whole, so one call fills the buffer.
constexpr std::size_t kBufferBytes = 256;

// Bumped in the child of every fork: a buffer filled before it would hand the child the same
// bytes the parent draws next.
std::atomic<std::uint64_t> fork_generation{0};

void forked_child() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

struct RandomBuffer {
    std::array<unsigned char, kBufferBytes> bytes;
    std::size_t used = kBufferBytes;  // empty until the first draw
    std::uint64_t generation = 0;
};

thread_local RandomBuffer random_buffer;

// Only a kernel without getrandom gets here. Identifiers that are not random would collide in the
// store, so there is no safe way on.
[[noreturn]] void no_randomness() {
    constexpr std::string_view message = "kesto: getrandom failed, cannot make identifiers\n";
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    std::abort();
}

void fill(RandomBuffer& buffer) {
    std::size_t filled = 0;
    while (filled < buffer.bytes.size()) {
        const ssize_t n =
            ::getrandom(buffer.bytes.data() + filled, buffer.bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            no_randomness();
        }
        filled += static_cast<std::size_t>(n);
    }
    buffer.used = 0;
}

std::array<unsigned char, kUuidBytes> draw() {
    static const bool registered = (::pthread_atfork(nullptr, nullptr, forked_child), true);
    (void)registered;
    RandomBuffer& buffer = random_buffer;
    const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (buffer.generation != generation || buffer.used + kUuidBytes > buffer.bytes.size()) {
        fill(buffer);
        buffer.generation = generation;
    }
    std::array<unsigned char, kUuidBytes> drawn;
    std::copy_n(buffer.bytes.begin() + static_cast<std::ptrdiff_t>(buffer.used), kUuidBytes,
                drawn.begin());
    buffer.used += kUuidBytes;
    return drawn;
}

}  // namespace

std::string uuid_v4() {
    return uuid_v4_from(draw());
}

std::string uuid_v4_from(const std::array<unsigned char, 16>& random) {
    std::array<unsigned char, kUuidBytes> id = random;
    id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant

    constexpr std::string_view kHex = "0123456789abcdef";
    std::string text(36, '-');
    std::size_t out = 0;
    for (std::size_t i = 0; i < kUuidBytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++out;  // past a dash
        text[out++] = kHex[id[i] >> 4];
        text[out++] = kHex[id[i] & 0x0F];
    }
    return text;
}

}  // namespace kesto::support
