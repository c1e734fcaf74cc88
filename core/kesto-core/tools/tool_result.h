#pragma once

// The answer of a tool call to the model, its two envelope shapes, the fixed mapping from
// workspace errors to tool errors, and the small per-element builders that several tools share.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/agent_message.h"
#include "kesto-protocol/common.h"
#include "kesto-protocol/semantic_results.h"
#include "kesto-workspace/workspace_error.h"

namespace kesto::core {

// One tool call's answer: the call's id and tool name, and the envelope {"ok": true, "value"} or
// {"error": {"code", "message"}, "ok": false}, perhaps with "argumentAdjustments".
struct ToolCallResult {
    std::string call_id;
    std::string tool_name;
    nlohmann::json value;

    friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
};

namespace tools {

ToolCallResult tool_success(const models::AgentToolCall& call, nlohmann::json value);
ToolCallResult tool_error(const models::AgentToolCall& call, std::string_view code,
                          std::string_view message);
// The mapped code and message of the error's kind; nothing of the error's own detail.
ToolCallResult tool_workspace_error(const models::AgentToolCall& call,
                                    const workspace::WorkspaceError& error);

struct ToolErrorText {
    std::string_view code;
    std::string_view message;
};
ToolErrorText workspace_error_text(workspace::WorkspaceError::Kind kind);

// Sets the envelope's "argumentAdjustments" when there are any and the envelope is an object.
void attach_argument_adjustments(ToolCallResult& result,
                                 const std::vector<nlohmann::json>& adjustments);

// The 1-based line of a 0-based one, saturating at the largest unsigned 32-bit value.
std::uint32_t one_based_line(std::uint64_t zero_based);

// {"endLine", "startLine"}, 1-based and inclusive, of a 0-based range; a range that ends at the
// first character of a later line leaves that line out.
nlohmann::json line_range_value(std::uint64_t start_line, std::uint64_t end_line,
                                std::uint64_t end_character);

}  // namespace tools

namespace semantic {

// {"endLine", "path", "startLine"}.
nlohmann::json location_entry(std::string_view path, const contract::KAPRange& range);
// {"detail", "endLine", "kind", "name", "path", "startLine"}; a missing detail is null.
nlohmann::json symbol_value(const contract::KAPSemanticSymbol& symbol);
// {"callSites", "symbol"}: the call sites lie in the calling item's file.
nlohmann::json incoming_call_entry(const protocol::SemanticCall& call);
// {"callSites", "symbol"}: the call sites lie in the queried file.
nlohmann::json outgoing_call_entry(const protocol::SemanticCall& call,
                                   std::string_view queried_path);

}  // namespace semantic

namespace read {

struct ContextLine {
    std::uint32_t line = 0;  // 0-based
    std::string text;
    bool truncated = false;
};

// One content search match as the search tool reports it to the model.
struct SearchMatch {
    std::string path;
    protocol::SourceRange range;
    std::string line_text;
    bool line_text_truncated = false;
    std::vector<ContextLine> before_context;
    std::vector<ContextLine> after_context;
    std::string source;       // "bufferOverlay", "disk" or "gitTree"
    nlohmann::json revision;  // {"kind", "value"}
};

// {"line" (1-based), "text", "truncated"}.
nlohmann::json context_line_entry(const ContextLine& line);
nlohmann::json search_match_entry(const SearchMatch& match);

}  // namespace read

namespace transcript {

// One "invalidFinalResult" error result per call, each with the same message.
std::vector<ToolCallResult> invalid_final_result_results(
    const std::vector<models::AgentToolCall>& calls, std::string_view message);

}  // namespace transcript

namespace runtime {

// Adds the call ids of the calls to the two fixed Git comparison tools.
void comparison_tool_call_ids(const std::vector<models::AgentToolCall>& calls,
                              std::set<std::string>& ids);

}  // namespace runtime

namespace compaction {

// Copies of the calls whose arguments are a non-empty object; every other argument value
// becomes the empty object.
std::vector<models::AgentToolCall> tool_calls_with_object_arguments(
    const std::vector<models::AgentToolCall>& calls);

}  // namespace compaction
}  // namespace kesto::core
