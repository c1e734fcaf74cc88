#pragma once

// Requests to the gateway that are read whole through the providers' exchange
// (kesto-models/http_exchange.h): sign-in requests, envelope answers and the model catalog. Model
// turns stream through the providers' driver instead.

#include <cstddef>

#include "kesto-models/http_exchange.h"
#include "orvanel-llm-provider/identity_headers.h"

namespace orvanel {

inline constexpr std::size_t kGatewayEnvelopeBodyLimit = 4'194'304;
inline constexpr std::size_t kModelErrorBodyLimit = 65'536;

using kesto::models::HttpAnswer;

// Adds every header of the map; false when one cannot be sent.
bool append_headers(kesto::models::WipedHeaderList& list, const HeaderMap& headers);

}  // namespace orvanel
