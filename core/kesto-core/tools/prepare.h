#pragma once

// Preparing a tool call's arguments: the tolerant removals of the comparison tools, clamping to
// schema maxima, then validation against the tool's schema.

#include <optional>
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

// The short text by which one adjustment is reported to the model: "limit 500 -> 200" or
// "path ignored" (values as compact JSON); nothing for a record of another shape.
std::optional<std::string> adjustment_note(const nlohmann::json& adjustment);

}  // namespace kesto::core::tool_args
