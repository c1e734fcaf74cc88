#include "kesto-core/context/token_estimator.h"

#include <algorithm>
#include <limits>
#include <string>
#include <variant>

#include "kesto-core/context/o200k.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-models/content.h"
#include "kesto-support/utf8.h"

namespace kesto::core::token_estimator {
namespace {

using models::AgentMessage;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return saturating_add(a, b);
}

std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kMax / b ? kMax : a * b;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

// ceiling(value × multiplier / 10,000), the product saturating first.
std::uint64_t scaled(std::uint64_t value, std::uint64_t multiplier) {
    return ceil_div(multiply(value, multiplier), 10'000);
}

// Compact JSON text; malformed UTF-8 in a string is written as U+FFFD rather than failing.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::uint64_t image_tokens(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t tiles = multiply(ceil_div(width, 28), ceil_div(height, 28));
    return std::max<std::uint64_t>(1, tiles);
}

struct MessageTokens {
    std::uint64_t operator()(const AgentMessage::User& m) const {
        std::uint64_t total = add(o200k::count("user"), o200k::count(m.content));
        for (std::size_t i = 0; i < m.images.size(); ++i) {
            total = add(total, o200k::count("Image " + std::to_string(i + 1)));
            total = add(total, image_tokens(m.images[i].width, m.images[i].height));
        }
        return total;
    }
    std::uint64_t operator()(const AgentMessage::Assistant& m) const {
        std::uint64_t total = add(o200k::count("assistant"), o200k::count(m.content));
        for (const auto& call : m.tool_calls) {
            total = add(total, o200k::count(call.name));
            total = add(total, o200k::count(compact(call.arguments)));
        }
        return total;
    }
    std::uint64_t operator()(const AgentMessage::Tool& m) const {
        return add(o200k::count("tool"), o200k::count(m.content));
    }
    std::uint64_t operator()(const AgentMessage::RuntimeNotice& m) const {
        return add(o200k::count("user"), o200k::count(models::runtime_notice_model_content(m)));
    }
    std::uint64_t operator()(const AgentMessage::ContextCheckpoint& m) const {
        return add(o200k::count("user"), o200k::count(m.checkpoint.render_for_model()));
    }
    std::uint64_t operator()(const AgentMessage::ContinuationControl& m) const {
        return add(o200k::count("user"), o200k::count(m.content));
    }
};

}  // namespace

std::uint64_t estimate_messages(std::span<const AgentMessage> messages) {
    std::uint64_t total = 0;
    for (const AgentMessage& message : messages) {
        total = add(total, std::visit(MessageTokens{}, message.value));
    }
    return total;
}

Utf8Char next_utf8_char(std::string_view text, std::size_t at) noexcept {
    const auto decoded = support::decode_utf8_at(text, at);
    return {decoded.value, decoded.length};
}

std::uint64_t O200kEstimator::count(std::string_view text) {
    return o200k::count(text);
}

TokenEstimate O200kEstimator::estimate_request(std::string_view instructions,
                                               const nlohmann::json& tools,
                                               std::span<const AgentMessage> messages,
                                               std::string_view api_type,
                                               std::uint32_t multiplier) {
    TokenEstimate estimate;
    estimate.base_tokens =
        add(add(count(instructions), count(compact(tools))), estimate_messages(messages));
    const std::uint64_t per_message = api_type == "openai" ? 8 : 10;
    const std::uint64_t tool_count = tools.is_array() ? tools.size() : 0;
    estimate.framing_tokens =
        add(add(16, multiply(per_message, messages.size())), multiply(4, tool_count));
    estimate.multiplier = std::max(multiplier, kMinimumMultiplier);
    estimate.estimated_tokens =
        scaled(add(estimate.base_tokens, estimate.framing_tokens), estimate.multiplier);
    estimate.provider_overhead_tokens = 0;
    return estimate;
}

TokenEstimate TokenEstimate::with_provider_overhead(const TokenEstimate& estimate,
                                                    std::uint64_t extra_base_tokens,
                                                    std::uint64_t provider_overhead_tokens) {
    TokenEstimate result = estimate;
    result.base_tokens = add(estimate.base_tokens, extra_base_tokens);
    result.provider_overhead_tokens =
        add(estimate.provider_overhead_tokens, provider_overhead_tokens);
    result.multiplier = std::max(estimate.multiplier, kMinimumMultiplier);
    result.estimated_tokens =
        add(scaled(add(result.base_tokens, result.framing_tokens), result.multiplier),
            scaled(result.provider_overhead_tokens, kMinimumMultiplier));
    result.estimator_revision = std::string(kEstimatorRevision);
    return result;
}

}  // namespace kesto::core::token_estimator
