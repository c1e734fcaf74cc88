#pragma once

// What the gateway providers send beyond the plain providers' bodies: the Anthropic-style body of
// VClaude (model without its "[1m]" mark, the caching marker moved onto the last content block
// and a system block, tool schemas without combinators) and the catalog's configured model
// identifiers.

#include <nlohmann/json.hpp>

#include "kesto-models/continuation.h"
#include "kesto-models/model_request.h"

namespace orvanel {

inline constexpr std::string_view kLongContextMark = "[1m]";

// Removes "oneOf", "anyOf", "allOf" and "not" from every object at every depth.
void strip_schema_combinators(nlohmann::json& value);

// The gateway Anthropic body for `request` over an already projected continuation.
nlohmann::json vclaude_request_body(const kesto::models::ModelRequest& request,
                                    const kesto::models::ContinuationProjection& projection);

// True when the model identifier asks for the one-million-token context.
bool wants_long_context(std::string_view model);

}  // namespace orvanel
