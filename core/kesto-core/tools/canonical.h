#pragma once

// Canonical texts of JSON values and tool calls: equal values always give equal texts, so the
// tool batch merges calls that ask for the same thing and the batch commit recognises a result
// that brings nothing new.

#include <string>

#include <nlohmann/json.hpp>

#include "kesto-models/agent_message.h"

namespace kesto::core::canonical {

// Arrays bracketed and comma-joined, object members in ascending byte order of their keys,
// scalars in compact JSON; no white space anywhere.
std::string canonical_value_text(const nlohmann::json& value);
// Appends the canonical text of `value` to `out`.
void append_canonical_value_text(std::string& out, const nlohmann::json& value);

// The tool name, ":" and the canonical text of the arguments, after removing the members of the
// comparison tools that do not change what they ask for.
std::string canonical_tool_intent(const models::AgentToolCall& call);

}  // namespace kesto::core::canonical

namespace kesto::core::prompt {

// The key by which a repeated tool result is recognised: an intent (the bare tool name where
// the result identifies itself), "=>" and the canonical text of the envelope without "meta"; for
// a failure, "=>error:" and the canonical text of its error.
std::string tool_result_digest(const models::AgentToolCall& call, const nlohmann::json& envelope);

}  // namespace kesto::core::prompt

namespace kesto::core::canonical {

// The same key under the name the run loop's repeat detection uses.
inline std::string tool_outcome_key(const models::AgentToolCall& call,
                                    const nlohmann::json& envelope) {
    return prompt::tool_result_digest(call, envelope);
}

}  // namespace kesto::core::canonical
