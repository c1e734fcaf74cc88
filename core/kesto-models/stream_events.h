#pragma once

// What the three stream accumulators share: reading the payload of one event line, looking into
// the parsed event without throwing, comparing tool arguments, and finishing the partial tool
// calls of a stream in index order.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/error.h"
#include "kesto-models/provider.h"
#include "kesto-models/types.h"
#include "kesto-support/expected.h"

namespace kesto::models {

// The deltas of one event line, or the error that ends the call.
using LineResult = support::Expected<std::vector<ModelStreamDelta>, ModelError>;

// The most answer text, in bytes, that one turn may stream.
inline constexpr std::size_t kMaxAnswerBytes = 8'388'608;
// Tool calls and content items of one response are indexed 0 to 63.
inline constexpr std::uint64_t kMaxStreamIndex = 63;

// The trimmed payload after "data:" of a UTF-8 event line; nothing for any other line. A line
// that is not UTF-8 is invalidStream "provider stream was not UTF-8".
support::Expected<std::optional<std::string_view>, ModelError> event_line_payload(
    std::string_view line);

// The payload as JSON, or invalidStream "provider event was invalid JSON".
support::Expected<nlohmann::json, ModelError> parse_event_payload(std::string_view payload);

// The value at a JSON pointer made of plain member names and array positions (no escapes), or
// null when any step is missing.
const nlohmann::json* json_at(const nlohmann::json& root, std::string_view pointer) noexcept;
const std::string* json_string_at(const nlohmann::json& root, std::string_view pointer) noexcept;
// A JSON integer that is not negative.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json* value) noexcept;

// Equality of JSON values in which an integer never equals a floating-point number.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) noexcept;

// Whether two values are written as the same text: an integer never equals a floating-point
// number, and floating-point numbers are equal only bit for bit (0.0 is not -0.0).
bool same_json_text(const nlohmann::json& a, const nlohmann::json& b) noexcept;

// The memory estimate of a JSON value: a string its bytes, an array 32 per element plus the
// elements, an object per member the key's bytes plus the value plus 128; other values 0.
// Saturating.
std::uint64_t estimated_json_size(const nlohmann::json& value) noexcept;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept;

// A tool call's identifier (at most 1,024 bytes, not blank; empty only when `empty_id_allowed`)
// and name (at most 256 bytes, not blank); false means invalidStream "provider tool call
// identifier or name exceeded the supported bounds".
bool tool_call_bounds_hold(std::string_view id, std::string_view name, bool empty_id_allowed);

// Parsed tool arguments: an object is well formed; another value is kept but malformed; a text
// that does not parse gives null, malformed.
std::pair<nlohmann::json, bool> parse_tool_arguments(std::string_view text);

struct FinalizedToolCall {
    ModelToolCall call;
    bool malformed = false;
};

struct FinalizedToolCalls {
    std::vector<ModelToolCall> calls;
    std::uint64_t malformed = 0;
};

// A provider's partially streamed tool call.
template <class P>
concept FinalizableToolCall = requires(P&& partial, std::uint64_t index) {
    {
        std::move(partial).finalize(index)
        } -> std::same_as<support::Expected<FinalizedToolCall, ModelError>>;
};

// The calls in ascending index order and the malformed count, or the first finalization error.
template <FinalizableToolCall P>
support::Expected<FinalizedToolCalls, ModelError> finalize_tool_calls(
    std::map<std::uint64_t, P>&& partials) {
    FinalizedToolCalls out;
    out.calls.reserve(partials.size());
    for (auto& [index, partial] : partials) {
        auto finalized = std::move(partial).finalize(index);
        if (!finalized) return support::unexpected(std::move(finalized).error());
        if (finalized->malformed) ++out.malformed;
        out.calls.push_back(std::move(finalized->call));
    }
    return out;
}

// The "_kesto" member of a provider's response log record.
nlohmann::json response_log_metadata(const ModelUsage& usage, std::uint64_t malformed_tool_calls);

}  // namespace kesto::models
