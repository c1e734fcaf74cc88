#include "kesto-models/openai_responses.h"

#include "kesto-models/content.h"
#include "kesto-models/openai.h"
#include "kesto-models/openai_responses_stream.h"
#include "kesto-models/stream_driver.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::models {

namespace {

using nlohmann::json;

json user_item(std::string content) {
    return {{"role", "user"}, {"content", std::move(content)}};
}

struct InputItems {
    json& input;

    void operator()(const AgentMessage::ContextCheckpoint& m) const {
        input.push_back(user_item(m.checkpoint.render_for_model()));
    }
    void operator()(const AgentMessage::User& m) const {
        if (m.images.empty()) {
            input.push_back(user_item(m.content));
            return;
        }
        json parts = json::array();
        for (std::size_t i = 0; i < m.images.size(); ++i) {
            parts.push_back({{"type", "input_text"}, {"text", "Image " + std::to_string(i + 1)}});
            parts.push_back({{"type", "input_image"},
                             {"image_url", image_data_url(m.images[i])},
                             {"detail", "auto"}});
        }
        parts.push_back({{"type", "input_text"}, {"text", m.content}});
        input.push_back({{"role", "user"}, {"content", std::move(parts)}});
    }
    void operator()(const AgentMessage::ContinuationControl& m) const {
        input.push_back(user_item(agent_continuation_control_model_content(
            m.interrupted_run_id, m.source_query_message_id)));
    }
    void operator()(const AgentMessage::Assistant& m) const {
        if (!m.content.empty()) input.push_back({{"role", "assistant"}, {"content", m.content}});
        for (const auto& call : m.tool_calls) {
            std::string arguments;
            protocol::write::append_json(arguments, call.arguments);
            input.push_back({{"type", "function_call"},
                             {"call_id", call.call_id},
                             {"name", call.name},
                             {"arguments", std::move(arguments)}});
        }
    }
    void operator()(const AgentMessage::RuntimeNotice& m) const {
        input.push_back(user_item(runtime_notice_model_content(m)));
    }
    void operator()(const AgentMessage::Tool& m) const {
        input.push_back(
            {{"type", "function_call_output"}, {"call_id", m.call_id}, {"output", m.content}});
    }
};

}  // namespace

json openai_responses_request_body_with_projection(const ModelRequest& request,
                                                   const ContinuationProjection& projection) {
    json input = json::array();
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        const auto replay = projection.state.replay_blocks.find(i);
        if (replay != projection.state.replay_blocks.end()) {
            for (const auto& item : *replay->second.block) input.push_back(item);
        } else {
            std::visit(InputItems{input}, request.messages[i].value);
        }
    }
    json body = {{"model", request.model},
                 {"instructions", request.instructions},
                 {"input", std::move(input)},
                 {"stream", true},
                 {"store", false},
                 {"include", json::array({"reasoning.encrypted_content"})},
                 {"max_output_tokens", request.max_output_tokens}};
    if (const auto effort = request.openai_reasoning_effort())
        body["reasoning"] = {{"effort", *effort}};
    if (request.tools.is_array() && !request.tools.empty()) {
        json tools = json::array();
        for (const auto& entry : request.tools) {
            if (!entry.is_object()) continue;
            const auto function = entry.find("function");
            if (function == entry.end() || !function->is_object()) continue;
            json tool = {{"type", "function"}, {"strict", false}};
            for (const char* key : {"name", "description", "parameters", "strict"}) {
                if (const auto member = function->find(key); member != function->end())
                    tool[key] = *member;
            }
            tools.push_back(std::move(tool));
        }
        body["tools"] = std::move(tools);
        body["tool_choice"] = "auto";
    }
    return body;
}

void redact_responses_request(json& body, const ModelRequest& request) {
    if (!body.is_object() || !body.contains("input")) return;
    redact_images(
        body["input"], request,
        [](const json& part) {
            const auto type = part.is_object() ? part.find("type") : part.end();
            return part.is_object() && type != part.end() && *type == "input_image";
        },
        [](json& part, const AgentImage& image) {
            part["image_url"] = "[redacted image data]";
            part["_kestoAttachment"] = image.log_metadata();
        });
}

support::Expected<std::shared_ptr<OpenAIResponsesProvider>, ModelError>
OpenAIResponsesProvider::create(std::string_view endpoint) {
    auto client = provider_http_client();
    if (!client) return support::unexpected(std::move(client).error());
    auto validated = validated_endpoint(endpoint);
    if (!validated) return support::unexpected(std::move(validated).error());
    return std::shared_ptr<OpenAIResponsesProvider>(
        new OpenAIResponsesProvider(std::move(*validated), std::move(*client)));
}

json OpenAIResponsesProvider::redacted_body(const ModelRequest& request,
                                            const ContinuationProjection& projection) const {
    json body = openai_responses_request_body_with_projection(request, projection);
    redact_responses_request(body, request);
    return body;
}

support::Expected<ModelResult, ModelError> OpenAIResponsesProvider::stream(
    const ModelRequest& request, ModelStreamSender events, const support::CancellationToken& token,
    bool include_log_payload) const {
    if (auto valid = request.validate_messages(); !valid)
        return support::unexpected(std::move(valid).error());
    if (request.thinking_mode != protocol::ModelThinkingMode::ProviderDefault)
        return support::unexpected(ModelError::invalid_configuration(
            "Responses and Anthropic models require provider-default thinking"));
    if (!request.api_key) return support::unexpected(ModelError::missing_credential());
    auto projection = continuation_->project(request);
    if (!projection) return support::unexpected(std::move(projection).error());

    StreamPost post;
    post.url = api_url("responses");
    post.credential.emplace("Authorization", bearer_credential(*request.api_key));
    post.body = openai_responses_request_body_with_projection(request, *projection)
                    .dump(-1, ' ', false, json::error_handler_t::replace);
    post.idle_timeout_ms = request.stream_idle_timeout_ms;
    post.max_line_bytes = kMaxResponsesEventLineBytes;

    ResponsesSseAccumulator accumulator;
    if (auto streamed = stream_event_lines(*client_, post, accumulator, events, token); !streamed)
        return support::unexpected(std::move(streamed).error());
    auto finished = std::move(accumulator).finish_with_log(include_log_payload);
    if (!finished) return support::unexpected(std::move(finished).error());
    return settle(request, *projection, std::move(finished->result),
                  finished->continuation_items.value_or(std::vector<json>{}), token);
}

}  // namespace kesto::models
