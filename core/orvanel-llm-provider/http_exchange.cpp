#include "orvanel-llm-provider/http_exchange.h"

namespace orvanel {

bool append_headers(kesto::models::WipedHeaderList& list, const HeaderMap& headers) {
    for (const auto& [name, value] : headers.entries()) {
        if (!list.append(name, value)) return false;
    }
    return true;
}

}  // namespace orvanel
