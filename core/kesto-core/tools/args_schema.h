#pragma once

// The parameters schemas of the tools and their validators, each built once per process, and the
// clamping of integers to a schema's maximum.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/tools/json_schema.h"
#include "kesto-core/tools/tool_catalog.h"

namespace kesto::core::tool_args {

// The generated root schema of a tool's argument record, before the clean-up (with its "title",
// "format", "default" and null alternatives). Not for the checkpoint tool, whose schema is fixed.
nlohmann::json args_schema(ToolId id);

// The tool's cleaned parameters schema, built on first use; valid until the process ends.
const nlohmann::json& parameters_schema(ToolId id);

// The tool's compiled validator, built on first use from parameters_schema.
const json_schema::Validator& argument_validator(ToolId id);

// Lowers every non-negative integer above its schema "maximum" to it and appends
// {"applied", "parameter", "requested"} to `adjustments` for each.
void clamp_to_schema_maximum(const nlohmann::json& schema, nlohmann::json& value,
                             std::string_view path, std::vector<nlohmann::json>& adjustments);

}  // namespace kesto::core::tool_args
