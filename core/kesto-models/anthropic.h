#pragma once

// The Anthropic Messages provider: its request body (with the continuation's replayed content),
// the redacted copy for the model-call log, and its streaming turn.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-models/continuation.h"
#include "kesto-models/http_client.h"
#include "kesto-models/model_request.h"
#include "kesto-models/provider.h"

namespace kesto::models {

nlohmann::json anthropic_request_body_with_continuation(const ModelRequest& request,
                                                        const ContinuationProjection& projection);
// Puts each image's log metadata where its bytes stood.
void redact_anthropic_images(nlohmann::json& body, const ModelRequest& request);

class AnthropicProvider final : public ModelProvider {
  public:
    // Validates the endpoint first, then builds the client; the first error is returned.
    static support::Expected<std::shared_ptr<AnthropicProvider>, ModelError> create(
        std::string_view endpoint);

    std::shared_ptr<ProviderContinuation> continuation_handle() const override {
        return continuation_;
    }
    void reset_continuation() const override { continuation_->reset(); }
    void discard_continuation_candidate() const override { continuation_->discard_candidate(); }
    support::Expected<ContinuationTokenOverhead, ModelError> continuation_token_overhead(
        const ModelRequest& request, const TokenEstimator& estimate) const override;
    nlohmann::json llm_log_request(const ModelRequest& request) const override;
    support::Expected<ModelResult, ModelError> stream(ModelRequest request,
                                                      ModelStreamSender events,
                                                      const support::CancellationToken& token,
                                                      bool include_log_payload) const override;

  private:
    AnthropicProvider(std::string endpoint, std::shared_ptr<const HttpClient> client)
        : endpoint_(std::move(endpoint)),
          client_(std::move(client)),
          continuation_(std::make_shared<ProviderContinuation>()) {}

    std::string endpoint_;
    std::shared_ptr<const HttpClient> client_;
    std::shared_ptr<ProviderContinuation> continuation_;
};

}  // namespace kesto::models
