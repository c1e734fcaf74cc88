#include "kesto-session-store/repository.h"

namespace kesto::store {

using support::unexpected;

namespace {
SessionStoreError unbuilt() {
    return SessionStoreError::io_message("operation not available");
}
}  // namespace

StoreResult<SessionUpdate> JsonlSessionRepository::fork(std::string_view, std::string_view,
                                                        std::string_view, std::string_view,
                                                        std::string_view) {
    return unexpected(unbuilt());
}

}  // namespace kesto::store
