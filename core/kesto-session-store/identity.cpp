#include "kesto-session-store/identity.h"

#include "kesto-protocol/identifier.h"

namespace kesto::store {

support::Expected<void, SessionStoreError> is_durable_identifier(std::string_view text) {
    if (!protocol::is_valid_durable_identifier(text))
        return support::unexpected(SessionStoreError::invalid_identifier());
    return {};
}

}  // namespace kesto::store
