#include "kesto-models/continuation_provider.h"

namespace kesto::models {

support::Expected<ContinuationTokenOverhead, ModelError>
ContinuationProvider::continuation_token_overhead(const ModelRequest& request,
                                                  const TokenEstimator& estimate) const {
    auto projection = continuation_->project(request);
    if (!projection) return support::unexpected(std::move(projection).error());
    return projection->token_overhead(request, estimate);
}

nlohmann::json ContinuationProvider::llm_log_request(const ModelRequest& request) const {
    auto projection = continuation_->project(request);
    if (!projection) return {{"api", api_}, {"errorCategory", projection.error().code()}};
    return {{"api", api_},
            {"method", "POST"},
            {"body", redacted_body(request, *projection)},
            {"_kesto", request.log_metadata()}};
}

std::string ContinuationProvider::api_url(std::string_view resource) const {
    const std::string tail = "/" + std::string(resource);
    if (endpoint_.ends_with(tail)) return endpoint_;
    if (endpoint_.ends_with("/v1")) return endpoint_ + tail;
    return endpoint_ + "/v1" + tail;
}

support::Expected<ModelResult, ModelError> ContinuationProvider::settle(
    const ModelRequest& request, ContinuationProjection projection, ModelResult result,
    const std::vector<nlohmann::json>& items, const support::CancellationToken& token) const {
    if (token.is_cancelled()) return support::unexpected(ModelError::cancelled());
    if (auto captured = continuation_->capture(request, std::move(projection), result, items);
        !captured)
        return support::unexpected(std::move(captured).error());
    return result;
}

}  // namespace kesto::models
