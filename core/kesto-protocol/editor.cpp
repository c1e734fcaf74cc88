#include "kesto-protocol/editor.h"

#include <string>

namespace kesto::protocol {

support::JsonReadError invalid_contract_error() {
    return support::JsonReadError{std::string(kInvalidContractMessage)};
}

}  // namespace kesto::protocol
