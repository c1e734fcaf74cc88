#pragma once

// Offline input-token estimates of model requests. Estimates err high: framing allowances per
// request, message and tool, and a multiplier of at least 1.12. All arithmetic saturates.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-models/agent_message.h"

namespace kesto::core::token_estimator {

inline constexpr std::string_view kEstimatorRevision = "o200k-base-continuation-v6";
// Basis points; 10,000 is 1.0.
inline constexpr std::uint32_t kMinimumMultiplier = 11'200;

struct TokenEstimate {
    std::string estimator_revision{kEstimatorRevision};
    std::uint64_t base_tokens = 0;
    std::uint64_t provider_overhead_tokens = 0;
    std::uint64_t framing_tokens = 0;
    std::uint64_t estimated_tokens = 0;
    std::uint32_t multiplier = kMinimumMultiplier;

    // Folds in what a provider reports for its continuation state; the overhead is always scaled
    // by exactly 1.12.
    static TokenEstimate with_provider_overhead(const TokenEstimate& estimate,
                                                std::uint64_t extra_base_tokens,
                                                std::uint64_t provider_overhead_tokens);

    friend bool operator==(const TokenEstimate&, const TokenEstimate&) = default;
};

struct Utf8Char {
    char32_t code_point = 0;
    std::size_t length = 0;  // 1 to 4 bytes
    friend bool operator==(const Utf8Char&, const Utf8Char&) = default;
};

// The character that starts at byte `at`, which lies inside `text` at the start of a character.
Utf8Char next_utf8_char(std::string_view text, std::size_t at) noexcept;

// The tokens of the messages as sent, per role (see the .cpp).
std::uint64_t estimate_messages(std::span<const models::AgentMessage> messages);

// The o200k estimator; stateless, callers use it directly.
class O200kEstimator {
  public:
    static std::uint64_t count(std::string_view text);

    // `tools` is the JSON value of the tool definitions (normally an array); `api_type` is
    // "openai", "openaiResponses" or "anthropic"; `multiplier` in basis points.
    static TokenEstimate estimate_request(std::string_view instructions,
                                          const nlohmann::json& tools,
                                          std::span<const models::AgentMessage> messages,
                                          std::string_view api_type, std::uint32_t multiplier);
};

using TokenEstimator = O200kEstimator;

}  // namespace kesto::core::token_estimator
