#include "kesto-support/uuid.h"

#include <uuid/uuid.h>

namespace kesto::support {

// uuid_generate_random draws from the kernel's cryptographic generator and sets the version and
// variant bits.

std::string uuid_v4() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

}  // namespace kesto::support
