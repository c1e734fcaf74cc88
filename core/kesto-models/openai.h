#pragma once

// The OpenAI-compatible chat-completions provider: its request body, its model-call log record
// and its streaming turn. It keeps no state between turns.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-models/http_client.h"
#include "kesto-models/model_request.h"
#include "kesto-models/provider.h"

namespace kesto::models {

// The body as sent: compact JSON with the keys of every object in byte order.
std::string chat_completions_request_body_text(const ModelRequest& request);
// The same body read back as a value.
nlohmann::json chat_completions_request_body(const ModelRequest& request);

class OpenAICompatibleProvider final : public ModelProvider {
  public:
    // Builds the client first, then validates the endpoint; the first error is returned.
    static support::Expected<std::shared_ptr<OpenAICompatibleProvider>, ModelError> create(
        std::string_view endpoint);

    nlohmann::json llm_log_request(const ModelRequest& request) const override;
    support::Expected<ModelResult, ModelError> stream(const ModelRequest& request,
                                                      ModelStreamSender events,
                                                      const support::CancellationToken& token,
                                                      bool include_log_payload) const override;

    const std::string& endpoint() const noexcept { return endpoint_; }

  private:
    OpenAICompatibleProvider(std::string endpoint, std::shared_ptr<const HttpClient> client)
        : endpoint_(std::move(endpoint)), client_(std::move(client)) {}

    std::string endpoint_;
    std::shared_ptr<const HttpClient> client_;
};

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

// "data:<media type>;base64,<bytes>"
std::string image_data_url(const AgentImage& image);

// Replaces, in order, the image data of the body's message parts that `is_image_part` selects
// with `redact(part, image)`, taking the request's images in order; stops when they run out.
// Shared by the request log records of the providers.
void redact_images(
    nlohmann::json& messages, const ModelRequest& request,
    const std::function<bool(const nlohmann::json& part)>& is_image_part,
    const std::function<void(nlohmann::json& part, const AgentImage& image)>& redact);

// The credential header value "Bearer <key>", kept in wiped storage.
SecretString bearer_credential(const SecretString& key);

}  // namespace kesto::models
