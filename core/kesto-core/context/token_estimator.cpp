#include "kesto-core/context/token_estimator.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "kesto-core/context/o200k.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-models/content.h"
#include "kesto-models/stream_events.h"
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

// A run counts its whole history before every model turn, so the counts of its texts (tool
// results, answers, tool definitions, role names) are kept: the encoding costs far more than a
// lookup. The memo forgets everything when it holds more than kMemoBytes of text.
class CountMemo {
  public:
    static constexpr std::size_t kMemoBytes = std::size_t{32} << 20;

    std::uint64_t count(std::string_view text) {
        {
            std::lock_guard guard(mutex_);
            if (const auto known = counts_.find(text); known != counts_.end()) return known->second;
        }
        const std::uint64_t counted = o200k::count(text);
        std::lock_guard guard(mutex_);
        if (bytes_ + text.size() > kMemoBytes) {
            counts_.clear();
            bytes_ = 0;
        }
        if (text.size() <= kMemoBytes && counts_.emplace(std::string(text), counted).second)
            bytes_ += text.size();
        return counted;
    }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::mutex mutex_;
    std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> counts_;
    std::size_t bytes_ = 0;
};

std::uint64_t count_text(std::string_view text) {
    static CountMemo memo;
    return memo.count(text);
}

// The role names' counts, which every message adds.
struct RoleCounts {
    std::uint64_t user = count_text("user");
    std::uint64_t assistant = count_text("assistant");
    std::uint64_t tool = count_text("tool");
};

const RoleCounts& roles() {
    static const RoleCounts counts;
    return counts;
}

// The count of the tool definitions' compact text, kept for the last definitions counted: a run
// offers the same ones on every turn, and comparing them costs far less than writing them.
std::uint64_t count_tools(const nlohmann::json& tools) {
    static std::mutex mutex;
    static nlohmann::json last;
    static std::uint64_t last_count = 0;
    {
        std::lock_guard guard(mutex);
        if (!last.is_null() && models::same_json_text(last, tools)) return last_count;
    }
    const std::uint64_t counted = count_text(compact(tools));
    std::lock_guard guard(mutex);
    last = tools;
    last_count = counted;
    return counted;
}

std::uint64_t image_tokens(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t tiles = multiply(ceil_div(width, 28), ceil_div(height, 28));
    return std::max<std::uint64_t>(1, tiles);
}

struct MessageTokens {
    std::uint64_t operator()(const AgentMessage::User& m) const {
        std::uint64_t total = add(roles().user, count_text(m.content));
        for (std::size_t i = 0; i < m.images.size(); ++i) {
            total = add(total, count_text("Image " + std::to_string(i + 1)));
            total = add(total, image_tokens(m.images[i].width, m.images[i].height));
        }
        return total;
    }
    std::uint64_t operator()(const AgentMessage::Assistant& m) const {
        std::uint64_t total = add(roles().assistant, count_text(m.content));
        for (const auto& call : m.tool_calls) {
            total = add(total, count_text(call.name));
            total = add(total, count_text(compact(call.arguments)));
        }
        return total;
    }
    std::uint64_t operator()(const AgentMessage::Tool& m) const {
        return add(roles().tool, count_text(m.content));
    }
    std::uint64_t operator()(const AgentMessage::RuntimeNotice& m) const {
        return add(roles().user, count_text(models::runtime_notice_model_content(m)));
    }
    std::uint64_t operator()(const AgentMessage::ContextCheckpoint& m) const {
        return add(roles().user, count_text(m.checkpoint.render_for_model()));
    }
    std::uint64_t operator()(const AgentMessage::ContinuationControl& m) const {
        return add(roles().user, count_text(m.content));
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
    return count_text(text);
}

TokenEstimate O200kEstimator::estimate_request(std::string_view instructions,
                                               const nlohmann::json& tools,
                                               std::span<const AgentMessage> messages,
                                               std::string_view api_type,
                                               std::uint32_t multiplier) {
    TokenEstimate estimate;
    estimate.base_tokens =
        add(add(count(instructions), count_tools(tools)), estimate_messages(messages));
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
