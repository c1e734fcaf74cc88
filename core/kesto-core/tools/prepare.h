#pragma once

// Preparing a tool call's arguments: the tolerant removals of the comparison tools, clamping to
// schema maxima, then validation against the tool's schema.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/tools/tool_catalog.h"
#include "kesto-support/expected.h"

namespace kesto::core::tool_args {

struct PreparedToolArgs {
    nlohmann::json arguments;
    // {"ignored": true, "parameter", "requested"} for a removal, {"applied", "parameter",
    // "requested"} for a clamp; removals first.
    std::vector<nlohmann::json> adjustments;
};

// The adjusted copy of `arguments`, or the refusal "Arguments do not match the <tool> schema: "
// with the first three validation errors.
support::Expected<PreparedToolArgs, std::string> prepare(ToolId id,
                                                         const nlohmann::json& arguments);

// Removes `name` from the object and records the removal when it was there.
void drop_parameter(nlohmann::json& arguments, std::vector<nlohmann::json>& adjustments,
                    std::string_view name);

}  // namespace kesto::core::tool_args
