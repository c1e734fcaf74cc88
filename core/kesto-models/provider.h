#pragma once

// What the agent core sees of a model provider: the live deltas of a streaming call, the
// provider interface, and the endpoint rules every provider constructor applies.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "kesto-models/error.h"
#include "kesto-models/types.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/channel.h"
#include "kesto-support/expected.h"

namespace kesto::models {

// One live delta of a streaming call: a usage snapshot, a piece of answer text or a piece of
// reasoning text.
struct ModelStreamDelta {
    struct Usage {
        ModelUsage usage;
        friend bool operator==(const Usage&, const Usage&) = default;
    };
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Reasoning {
        std::string text;
        friend bool operator==(const Reasoning&, const Reasoning&) = default;
    };
    std::variant<Usage, Text, Reasoning> value;

    static ModelStreamDelta usage(ModelUsage u) { return {Usage{std::move(u)}}; }
    static ModelStreamDelta text(std::string t) { return {Text{std::move(t)}}; }
    static ModelStreamDelta reasoning(std::string t) { return {Reasoning{std::move(t)}}; }
    friend bool operator==(const ModelStreamDelta&, const ModelStreamDelta&) = default;
};

using ModelStreamChannel = support::Channel<ModelStreamDelta>;
// The sending end a call holds. The receiver closes the channel when it goes away; a send to a
// closed channel ends the call as cancelled.
using ModelStreamSender = std::shared_ptr<ModelStreamChannel>;

// The caller's token estimator: a text's estimated token count.
using TokenEstimator = std::function<std::uint64_t(std::string_view)>;

struct ContinuationTokenOverhead {
    std::uint64_t visible_tokens = 0;
    std::uint64_t hidden_tokens = 0;
};

// The identity of the account behind a provider's credential, for the continuation cache.
using ContinuationAuthIdentity = std::array<std::uint8_t, 32>;

// A provider is shared by the run's tasks; implementations are safe for concurrent use.
class ModelProvider {
  public:
    virtual ~ModelProvider() = default;

    virtual std::shared_ptr<ProviderContinuation> continuation_handle() const { return nullptr; }
    // Blocking; the providers of this library have none.
    virtual std::optional<ContinuationAuthIdentity> continuation_auth_identity(
        const support::CancellationToken&) const {
        return std::nullopt;
    }
    virtual void reset_continuation() const {}
    virtual void discard_continuation_candidate() const {}
    virtual support::Expected<ContinuationTokenOverhead, ModelError> continuation_token_overhead(
        const ModelRequest&, const TokenEstimator&) const {
        return ContinuationTokenOverhead{};
    }
    // Never fails: a failure is recorded inside the value.
    virtual nlohmann::json llm_log_request(const ModelRequest& request) const = 0;
    // Runs the whole call on the calling thread: posts the request, forwards the deltas and
    // returns the result. Returns within a bounded time once `token` is cancelled.
    virtual support::Expected<ModelResult, ModelError> stream(
        const ModelRequest& request, ModelStreamSender events,
        const support::CancellationToken& token, bool include_log_payload) const = 0;
};

// The normalised endpoint: trimmed, parsed as a URL, HTTPS or loopback HTTP, without user
// information, query or fragment, and without trailing slashes.
support::Expected<std::string, ModelError> validated_endpoint(std::string_view endpoint);

}  // namespace kesto::models
