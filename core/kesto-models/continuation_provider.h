#pragma once

// What the providers of stateful APIs share: the endpoint, the client and the continuation, the
// continuation operations, the request log record, and the end of a turn (the last cancellation
// check and the capture of the response's items).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/continuation.h"
#include "kesto-models/http_client.h"
#include "kesto-models/provider.h"

namespace kesto::models {

class ContinuationProvider : public ModelProvider {
  public:
    std::shared_ptr<ProviderContinuation> continuation_handle() const final {
        return continuation_;
    }
    void reset_continuation() const final { continuation_->reset(); }
    void discard_continuation_candidate() const final { continuation_->discard_candidate(); }
    support::Expected<ContinuationTokenOverhead, ModelError> continuation_token_overhead(
        const ModelRequest& request, const TokenEstimator& estimate) const final;
    // {"api", "errorCategory"} when the continuation does not project; else the redacted body
    // with "api", "method" and the request's log metadata under "_kesto".
    nlohmann::json llm_log_request(const ModelRequest& request) const final;

  protected:
    ContinuationProvider(std::string_view api, std::string endpoint,
                         std::shared_ptr<const HttpClient> client)
        : api_(api),
          endpoint_(std::move(endpoint)),
          client_(std::move(client)),
          continuation_(std::make_shared<ProviderContinuation>()) {}

    // The request body as sent, with image data redacted.
    virtual nlohmann::json redacted_body(const ModelRequest& request,
                                         const ContinuationProjection& projection) const = 0;

    // The endpoint with "/v1/<resource>" appended, "/<resource>" when it ends with "/v1", or
    // unchanged when it already ends with "/<resource>".
    std::string api_url(std::string_view resource) const;

    // After the stream: cancelled when the token fired, else the capture of the items.
    support::Expected<ModelResult, ModelError> settle(
        const ModelRequest& request, ContinuationProjection projection, ModelResult result,
        const std::vector<nlohmann::json>& items, const support::CancellationToken& token) const;

    std::string_view api_;
    std::string endpoint_;
    std::shared_ptr<const HttpClient> client_;
    std::shared_ptr<ProviderContinuation> continuation_;
};

}  // namespace kesto::models
