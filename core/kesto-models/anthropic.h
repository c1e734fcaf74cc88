#pragma once

// The Anthropic Messages provider: its request body (with the continuation's replayed content),
// the redacted copy for the model-call log, and its streaming turn.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-models/continuation.h"
#include "kesto-models/continuation_provider.h"
#include "kesto-models/http_client.h"
#include "kesto-models/model_request.h"
#include "kesto-models/provider.h"

namespace kesto::models {

// The body as sent: compact JSON with the keys of every object in byte order.
std::string anthropic_request_body_text(const ModelRequest& request,
                                        const ContinuationProjection& projection);
// The same body read back as a value.
nlohmann::json anthropic_request_body_with_continuation(const ModelRequest& request,
                                                        const ContinuationProjection& projection);
// Puts each image's log metadata where its bytes stood.
void redact_anthropic_images(nlohmann::json& body, const ModelRequest& request);

class AnthropicProvider final : public ContinuationProvider {
  public:
    // Validates the endpoint first, then builds the client; the first error is returned.
    static support::Expected<std::shared_ptr<AnthropicProvider>, ModelError> create(
        std::string_view endpoint);

    support::Expected<ModelResult, ModelError> stream(const ModelRequest& request,
                                                      ModelStreamSender events,
                                                      const support::CancellationToken& token,
                                                      bool include_log_payload) const override;

  private:
    AnthropicProvider(std::string endpoint, std::shared_ptr<const HttpClient> client)
        : ContinuationProvider("anthropic.messages", std::move(endpoint), std::move(client)) {}

    nlohmann::json redacted_body(const ModelRequest& request,
                                 const ContinuationProjection& projection) const override;
};

}  // namespace kesto::models
