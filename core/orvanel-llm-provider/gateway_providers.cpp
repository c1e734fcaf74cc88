#include "orvanel-llm-provider/gateway_providers.h"

#include "kesto-models/anthropic.h"
#include "kesto-models/anthropic_stream.h"
#include "kesto-models/openai_responses.h"
#include "kesto-models/openai_responses_stream.h"
#include "kesto-support/sha256.h"
#include "orvanel-llm-provider/gateway_bodies.h"

namespace orvanel {

namespace {

using kesto::models::ModelError;
using kesto::models::ModelRequest;
using kesto::support::unexpected;
using nlohmann::json;
using E = kesto::protocol::ModelReasoningEffort;

constexpr std::string_view kVClaudePath = "/v1/messages?beta=true";
constexpr std::string_view kVCodexPath = "/responses";

// The request checks both providers make before any traffic.
ModelResultOf<void> check_request(const ModelRequest& request, bool claude) {
    if (auto valid = request.validate_messages(); !valid) return valid;
    if (request.thinking_mode != kesto::protocol::ModelThinkingMode::ProviderDefault) {
        return unexpected(ModelError::invalid_configuration(
            "Responses and Anthropic models require provider-default thinking"));
    }
    if (claude && (request.reasoning_effort == E::None || request.reasoning_effort == E::Minimal ||
                   request.reasoning_effort == E::XHigh || request.reasoning_effort == E::Max)) {
        return unexpected(ModelError::invalid_configuration(
            "Anthropic effort must be providerDefault, low, medium or high"));
    }
    return {};
}

// The conversation the gateway headers name: the session, or the call itself outside one.
std::string conversation_of(const ModelRequest& request) {
    return request.identity.session_id.empty() ? request.identity.request_id
                                               : request.identity.session_id;
}

providers::ModelCall model_call(const ModelRequest& request, std::string_view path,
                                std::string body, bool long_context, std::size_t line_limit) {
    providers::ModelCall call;
    call.path = std::string(path);
    call.body = std::move(body);
    call.conversation_id = conversation_of(request);
    call.api_key = request.api_key ? &*request.api_key : nullptr;
    call.long_context = long_context;
    call.idle_timeout_ms = request.stream_idle_timeout_ms;
    call.max_line_bytes = line_limit;
    return call;
}

std::string compact(const json& body) {
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<kesto::models::ContinuationAuthIdentity>
GatewayModelProvider::continuation_auth_identity(
    const kesto::support::CancellationToken& token) const {
    auto credential = providers::authorized_session(*gateway_, nullptr, std::nullopt, false, token);
    if (!credential) return std::nullopt;
    const auto* session = std::get_if<OrvanelSession>(&credential->value);
    if (session == nullptr) return std::nullopt;
    std::string written;
    try {
        written = json::array({session->uid, session->enterprise_id, session->access_token}).dump();
    } catch (const json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
    const kesto::models::SecretString text(std::move(written));
    return kesto::support::sha256(text.expose());
}

kesto::support::Expected<kesto::models::ModelResult, ModelError> VClaudeProvider::stream(
    const ModelRequest& request, kesto::models::ModelStreamSender events,
    const kesto::support::CancellationToken& token, bool include_log_payload) const {
    if (auto checked = check_request(request, true); !checked) return unexpected(checked.error());
    const bool long_context = wants_long_context(request.model);
    auto projection = continuation_->project(request);
    if (!projection) return unexpected(std::move(projection).error());

    const auto call =
        model_call(request, kVClaudePath, compact(vclaude_request_body(request, *projection)),
                   long_context, kVClaudeLineLimit);
    kesto::models::AnthropicSseAccumulator accumulator;
    if (auto streamed = providers::execute_model_call(
            *gateway_, call,
            [&accumulator](std::string_view line) { return accumulator.process_line_events(line); },
            events, token);
        !streamed) {
        return unexpected(std::move(streamed).error());
    }
    auto finished = std::move(accumulator).finish_with_continuation(include_log_payload);
    if (!finished) return unexpected(std::move(finished).error());
    std::vector<json> items;
    for (auto& block : finished->raw_content) items.push_back(std::move(block));
    return settle(request, std::move(*projection), std::move(finished->result), items, token);
}

json VClaudeProvider::redacted_body(const ModelRequest& request,
                                    const kesto::models::ContinuationProjection& projection) const {
    json body = vclaude_request_body(request, projection);
    kesto::models::redact_anthropic_images(body, request);
    return body;
}

kesto::support::Expected<kesto::models::ModelResult, ModelError> VCodexProvider::stream(
    const ModelRequest& request, kesto::models::ModelStreamSender events,
    const kesto::support::CancellationToken& token, bool include_log_payload) const {
    if (auto checked = check_request(request, false); !checked) return unexpected(checked.error());
    auto projection = continuation_->project(request);
    if (!projection) return unexpected(std::move(projection).error());

    const auto call =
        model_call(request, kVCodexPath,
                   kesto::models::openai_responses_request_body_text(request, *projection), false,
                   kVCodexLineLimit);
    kesto::models::ResponsesSseAccumulator accumulator;
    if (auto streamed = providers::execute_model_call(
            *gateway_, call,
            [&accumulator](std::string_view line) { return accumulator.process_line_events(line); },
            events, token);
        !streamed) {
        return unexpected(std::move(streamed).error());
    }
    auto finished = std::move(accumulator).finish_with_log(include_log_payload);
    if (!finished) return unexpected(std::move(finished).error());
    return settle(request, std::move(*projection), std::move(finished->result),
                  finished->continuation_items.value_or(std::vector<json>{}), token);
}

json VCodexProvider::redacted_body(const ModelRequest& request,
                                   const kesto::models::ContinuationProjection& projection) const {
    json body = kesto::models::openai_responses_request_body_with_projection(request, projection);
    kesto::models::redact_responses_request(body, request);
    return body;
}

}  // namespace orvanel
