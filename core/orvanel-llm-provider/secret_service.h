#pragma once

// The user's secret store (the freedesktop Secret Service), holding one secret per account under
// the schema "com.kesto.ProviderCredential". Without a session bus or a Secret Service every
// operation fails; nothing is ever kept in the clear instead.

#include <optional>
#include <string_view>

#include "kesto-models/secret.h"
#include "kesto-support/expected.h"

namespace orvanel::secret_service {

struct Unavailable {};

// The secret of `account`, or none when there is no item.
kesto::support::Expected<std::optional<kesto::models::SecretString>, Unavailable> find(
    std::string_view account);
// Adds the item, or replaces its secret.
kesto::support::Expected<void, Unavailable> store(std::string_view account,
                                                  std::string_view secret);
// True when an item was deleted, false when there was none.
kesto::support::Expected<bool, Unavailable> remove(std::string_view account);

}  // namespace orvanel::secret_service
