#pragma once

// Recovery of work a killed process left half done: the staging folders of a workspace
// (`creating/`, `deleting/`) only ever hold the leftovers of an operation that did not finish.

#include <filesystem>

#include "kesto-session-store/io.h"

namespace kesto::store {

// Removes every entry of a staging folder (folders with their contents; links themselves, never
// what they point to) and forces the removal to stable storage. Stops at the first failure;
// what was removed stays removed.
StoreResult<void> clear_staging_directory(const std::filesystem::path& directory);

}  // namespace kesto::store
