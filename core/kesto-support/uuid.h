#pragma once

// Random (version 4) UUIDs in their canonical 36-character text form.

#include <string>

namespace kesto::support {

// Lower-case hexadecimal, as the agent core writes identifiers.
std::string uuid_v4();

}  // namespace kesto::support
