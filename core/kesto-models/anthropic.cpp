#include "kesto-models/anthropic.h"

#include "kesto-models/anthropic_stream.h"
#include "kesto-models/content.h"
#include "kesto-models/openai.h"
#include "kesto-models/stream_driver.h"

namespace kesto::models {

namespace {

using nlohmann::json;

json text_block(std::string text) {
    return {{"type", "text"}, {"text", std::move(text)}};
}

struct Blocks {
    std::string_view role;
    json content = json::array();
};

struct AnthropicBlocks {
    Blocks operator()(const AgentMessage::ContextCheckpoint& m) const {
        return {"user", json::array({text_block(m.checkpoint.render_for_model())})};
    }
    Blocks operator()(const AgentMessage::User& m) const {
        Blocks out{"user"};
        for (std::size_t i = 0; i < m.images.size(); ++i) {
            out.content.push_back(text_block("Image " + std::to_string(i + 1)));
            out.content.push_back({{"type", "image"},
                                   {"source",
                                    {{"type", "base64"},
                                     {"media_type", m.images[i].media_type},
                                     {"data", base64_encode(m.images[i].image_bytes)}}}});
        }
        out.content.push_back(text_block(m.content));
        return out;
    }
    Blocks operator()(const AgentMessage::ContinuationControl& m) const {
        return {"user", json::array({text_block(agent_continuation_control_model_content(
                            m.interrupted_run_id, m.source_query_message_id))})};
    }
    Blocks operator()(const AgentMessage::Assistant& m) const {
        Blocks out{"assistant"};
        if (!m.content.empty()) out.content.push_back(text_block(m.content));
        for (const auto& call : m.tool_calls) {
            out.content.push_back({{"type", "tool_use"},
                                   {"id", call.call_id},
                                   {"name", call.name},
                                   {"input", call.arguments}});
        }
        return out;
    }
    Blocks operator()(const AgentMessage::RuntimeNotice& m) const {
        return {"user", json::array({text_block(runtime_notice_model_content(m))})};
    }
    Blocks operator()(const AgentMessage::Tool& m) const {
        return {
            "user",
            json::array(
                {{{"type", "tool_result"}, {"tool_use_id", m.call_id}, {"content", m.content}}})};
    }
};

void emit(json& messages, Blocks blocks) {
    if (blocks.content.empty()) return;
    if (!messages.empty()) {
        json& last = messages.back();
        const auto role = last.find("role");
        const auto content = last.find("content");
        if (role != last.end() && *role == blocks.role && content != last.end() &&
            content->is_array()) {
            for (auto& block : blocks.content) content->push_back(std::move(block));
            return;
        }
    }
    messages.push_back({{"role", blocks.role}, {"content", std::move(blocks.content)}});
}

}  // namespace

json anthropic_request_body_with_continuation(const ModelRequest& request,
                                              const ContinuationProjection& projection) {
    json messages = json::array();
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        const auto replay = projection.state.replay_blocks.find(i);
        if (replay != projection.state.replay_blocks.end()) {
            emit(messages, {"assistant", json(*replay->second.block)});
        } else {
            emit(messages, std::visit(AnthropicBlocks{}, request.messages[i].value));
        }
    }
    json body = {{"model", request.model},
                 {"max_tokens", request.max_output_tokens},
                 {"system", request.instructions},
                 {"messages", std::move(messages)},
                 {"stream", true}};
    if (request.purpose == ModelRequestPurpose::AgentRun ||
        request.purpose == ModelRequestPurpose::ContextCompaction)
        body["cache_control"] = {{"type", "ephemeral"}};
    using E = protocol::ModelReasoningEffort;
    if (request.reasoning_effort == E::Low || request.reasoning_effort == E::Medium ||
        request.reasoning_effort == E::High) {
        body["output_config"] = {
            {"effort", protocol::read::EnumTraits<E>::names[static_cast<std::size_t>(
                           request.reasoning_effort)]}};
    }
    if (request.tools.is_array()) {
        json tools = json::array();
        for (const auto& element : request.tools) {
            const json* function = json_at(element, "/function");
            if (function == nullptr || !function->is_object() || !function->contains("name") ||
                !function->contains("parameters"))
                continue;
            const auto description = function->find("description");
            tools.push_back(
                {{"name", function->at("name")},
                 {"description", description != function->end() ? *description : json("")},
                 {"input_schema", function->at("parameters")}});
        }
        if (!tools.empty()) {
            body["tools"] = std::move(tools);
            body["tool_choice"] = {{"type", "auto"}};
        }
    }
    return body;
}

void redact_anthropic_images(json& body, const ModelRequest& request) {
    if (!body.is_object() || !body.contains("messages")) return;
    redact_images(
        body["messages"], request,
        [](const json& part) {
            const auto type = part.is_object() ? part.find("type") : part.end();
            return part.is_object() && type != part.end() && *type == "image";
        },
        [](json& part, const AgentImage& image) {
            auto source = part.find("source");
            if (source == part.end() || !source->is_object()) return;
            (*source)["data"] = "[redacted image data]";
            (*source)["_kestoAttachment"] = image.log_metadata();
        });
}

support::Expected<std::shared_ptr<AnthropicProvider>, ModelError> AnthropicProvider::create(
    std::string_view endpoint) {
    auto validated = validated_endpoint(endpoint);
    if (!validated) return support::unexpected(std::move(validated).error());
    auto client = provider_http_client();
    if (!client) return support::unexpected(std::move(client).error());
    return std::shared_ptr<AnthropicProvider>(
        new AnthropicProvider(std::move(*validated), std::move(*client)));
}

json AnthropicProvider::redacted_body(const ModelRequest& request,
                                      const ContinuationProjection& projection) const {
    json body = anthropic_request_body_with_continuation(request, projection);
    redact_anthropic_images(body, request);
    return body;
}

support::Expected<ModelResult, ModelError> AnthropicProvider::stream(
    const ModelRequest& request, ModelStreamSender events, const support::CancellationToken& token,
    bool include_log_payload) const {
    using E = protocol::ModelReasoningEffort;
    if (auto valid = request.validate_messages(); !valid)
        return support::unexpected(std::move(valid).error());
    if (request.thinking_mode != protocol::ModelThinkingMode::ProviderDefault)
        return support::unexpected(ModelError::invalid_configuration(
            "Responses and Anthropic models require provider-default thinking"));
    if (request.reasoning_effort == E::None || request.reasoning_effort == E::Minimal ||
        request.reasoning_effort == E::XHigh || request.reasoning_effort == E::Max)
        return support::unexpected(ModelError::invalid_configuration(
            "Anthropic effort must be providerDefault, low, medium or high"));
    if (!request.api_key) return support::unexpected(ModelError::missing_credential());
    auto projection = continuation_->project(request);
    if (!projection) return support::unexpected(std::move(projection).error());

    StreamPost post;
    post.url = api_url("messages");
    post.headers = {"anthropic-version: 2023-06-01"};
    post.credential.emplace("x-api-key", *request.api_key);
    post.body = anthropic_request_body_with_continuation(request, *projection)
                    .dump(-1, ' ', false, json::error_handler_t::replace);
    post.idle_timeout_ms = request.stream_idle_timeout_ms;

    AnthropicSseAccumulator accumulator;
    if (auto streamed = stream_event_lines(*client_, post, accumulator, events, token); !streamed)
        return support::unexpected(std::move(streamed).error());
    auto finished = std::move(accumulator).finish_with_continuation(include_log_payload);
    if (!finished) return support::unexpected(std::move(finished).error());
    std::vector<json> items;
    for (auto& block : finished->raw_content) items.push_back(std::move(block));
    return settle(request, *projection, std::move(finished->result), items, token);
}

}  // namespace kesto::models
