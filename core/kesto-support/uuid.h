#pragma once

// Random (version 4) UUIDs in their canonical 36-character text form.

#include <array>
#include <string>

namespace kesto::support {

// Lower-case hexadecimal, as the agent core writes identifiers. Draws from a per-thread buffer of
// kernel randomness, so most calls make no system call; a forked child never repeats its parent's
// draws.
std::string uuid_v4();

// The text of the version 4 UUID made from these 16 random bytes: the version and variant bits
// replace theirs.
std::string uuid_v4_from(const std::array<unsigned char, 16>& random);

}  // namespace kesto::support
