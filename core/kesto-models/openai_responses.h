#pragma once

// The OpenAI Responses provider: its request body (the provider's own items of earlier turns
// replayed in place of the messages they produced), the redacted copy for the model-call log,
// and its streaming turn.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-models/continuation.h"
#include "kesto-models/continuation_provider.h"
#include "kesto-models/http_client.h"
#include "kesto-models/model_request.h"
#include "kesto-models/provider.h"

namespace kesto::models {

inline constexpr std::size_t kMaxResponsesEventLineBytes = 10'485'760;

// The body as sent: compact JSON with the keys of every object in byte order.
std::string openai_responses_request_body_text(const ModelRequest& request,
                                               const ContinuationProjection& projection);
// The same body read back as a value.
nlohmann::json openai_responses_request_body_with_projection(
    const ModelRequest& request, const ContinuationProjection& projection);
void redact_responses_request(nlohmann::json& body, const ModelRequest& request);

class OpenAIResponsesProvider final : public ContinuationProvider {
  public:
    // Builds the client first, then validates the endpoint; the first error is returned.
    static support::Expected<std::shared_ptr<OpenAIResponsesProvider>, ModelError> create(
        std::string_view endpoint);

    support::Expected<ModelResult, ModelError> stream(const ModelRequest& request,
                                                      ModelStreamSender events,
                                                      const support::CancellationToken& token,
                                                      bool include_log_payload) const override;

  private:
    OpenAIResponsesProvider(std::string endpoint, std::shared_ptr<const HttpClient> client)
        : ContinuationProvider("openai.responses", std::move(endpoint), std::move(client)) {}

    nlohmann::json redacted_body(const ModelRequest& request,
                                 const ContinuationProjection& projection) const override;
};

}  // namespace kesto::models
