#pragma once

// The two model providers that reach models through the maker's gateway: VClaude speaks the
// Anthropic Messages protocol, VCodex the OpenAI Responses protocol. Both stream through the
// providers' driver with the gateway's credential and headers, and bind their continuation to
// the signed-in account.

#include <memory>
#include <optional>

#include "kesto-models/continuation_provider.h"
#include "orvanel-llm-provider/gateway.h"

namespace orvanel {

inline constexpr std::size_t kVClaudeLineLimit = 1'048'576;
inline constexpr std::size_t kVCodexLineLimit = 10'485'760;

class GatewayModelProvider : public kesto::models::ContinuationProvider {
  public:
    const OrvanelGateway& gateway() const { return *gateway_; }
    // A digest of the signed-in account and access token; none without a sign-in.
    std::optional<kesto::models::ContinuationAuthIdentity> continuation_auth_identity(
        const kesto::support::CancellationToken& token) const final;

  protected:
    GatewayModelProvider(std::string_view api, std::shared_ptr<const OrvanelGateway> gateway)
        : ContinuationProvider(api, gateway->endpoint(), gateway->client()),
          gateway_(std::move(gateway)) {}

    std::shared_ptr<const OrvanelGateway> gateway_;
};

class VClaudeProvider final : public GatewayModelProvider {
  public:
    explicit VClaudeProvider(std::shared_ptr<const OrvanelGateway> gateway)
        : GatewayModelProvider("anthropic.messages", std::move(gateway)) {}

    kesto::support::Expected<kesto::models::ModelResult, kesto::models::ModelError> stream(
        const kesto::models::ModelRequest& request, kesto::models::ModelStreamSender events,
        const kesto::support::CancellationToken& token, bool include_log_payload) const override;

  private:
    nlohmann::json redacted_body(
        const kesto::models::ModelRequest& request,
        const kesto::models::ContinuationProjection& projection) const override;
};

class VCodexProvider final : public GatewayModelProvider {
  public:
    explicit VCodexProvider(std::shared_ptr<const OrvanelGateway> gateway)
        : GatewayModelProvider("openai.responses", std::move(gateway)) {}

    kesto::support::Expected<kesto::models::ModelResult, kesto::models::ModelError> stream(
        const kesto::models::ModelRequest& request, kesto::models::ModelStreamSender events,
        const kesto::support::CancellationToken& token, bool include_log_payload) const override;

  private:
    nlohmann::json redacted_body(
        const kesto::models::ModelRequest& request,
        const kesto::models::ContinuationProjection& projection) const override;
};

}  // namespace orvanel
