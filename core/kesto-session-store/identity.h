#pragma once

// The store's identifier rules and the identifiers and digests it derives itself.

#include <string_view>

#include "kesto-session-store/session_store_error.h"
#include "kesto-support/expected.h"

namespace kesto::store {

// Nothing, or InvalidIdentifier when `text` is not a durable identifier.
support::Expected<void, SessionStoreError> is_durable_identifier(std::string_view text);

}  // namespace kesto::store
