#pragma once

// The model's view of a successful reading or Git tool result: numbered source lines instead of
// JSON-escaped content, match listings grouped by file, and one-line headers with the counts that
// matter. The view is complete or absent; when absent, the model sees the envelope's JSON. The
// stored tool message always keeps its JSON.

#include <optional>
#include <string>
#include <string_view>

#include "kesto-core/tools/tool_catalog.h"

namespace kesto::core::model_view {

// The text for workspace_read_context, workspace_read, workspace_search, workspace_git and the
// two comparison tools; nothing for other tools, failed envelopes or any value of another shape.
// With `omit_bodies`, document bodies and match lines are left out.
std::optional<std::string> compact_tool_result(ToolId tool, std::string_view content,
                                               bool omit_bodies);

}  // namespace kesto::core::model_view
