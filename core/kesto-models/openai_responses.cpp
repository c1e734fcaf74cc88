#include "kesto-models/openai_responses.h"

#include "kesto-models/content.h"
#include "kesto-models/json_text_writer.h"
#include "kesto-models/openai.h"
#include "kesto-models/openai_responses_stream.h"
#include "kesto-models/stream_driver.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::models {

namespace {

using nlohmann::json;

// Writes each message as the input items that stand for it.
struct InputItems {
    JsonTextWriter& w;

    void message(std::string_view role, std::string_view content) const {
        w.begin_object().key("content").string(content).key("role").string(role).end_object();
    }
    void operator()(const AgentMessage::ContextCheckpoint& m) const {
        message("user", m.checkpoint.render_for_model());
    }
    void operator()(const AgentMessage::User& m) const {
        if (m.images.empty()) return message("user", m.content);
        w.begin_object().key("content").begin_array();
        for (std::size_t i = 0; i < m.images.size(); ++i) {
            write_text_part(w, "input_text", "Image " + std::to_string(i + 1));
            w.begin_object()
                .key("detail")
                .string("auto")
                .key("image_url")
                .string(image_data_url(m.images[i]))
                .key("type")
                .string("input_image")
                .end_object();
        }
        write_text_part(w, "input_text", m.content);
        w.end_array().key("role").string("user").end_object();
    }
    void operator()(const AgentMessage::ContinuationControl& m) const {
        message("user", agent_continuation_control_model_content(m.interrupted_run_id,
                                                                 m.source_query_message_id));
    }
    void operator()(const AgentMessage::Assistant& m) const {
        if (!m.content.empty()) message("assistant", m.content);
        std::string arguments;
        for (const auto& call : m.tool_calls) {
            arguments.clear();
            protocol::write::append_json(arguments, call.arguments);
            w.begin_object()
                .key("arguments")
                .string(arguments)
                .key("call_id")
                .string(call.call_id)
                .key("name")
                .string(call.name)
                .key("type")
                .string("function_call")
                .end_object();
        }
    }
    void operator()(const AgentMessage::RuntimeNotice& m) const {
        message("user", runtime_notice_model_content(m));
    }
    void operator()(const AgentMessage::Tool& m) const {
        w.begin_object()
            .key("call_id")
            .string(m.call_id)
            .key("output")
            .string(m.content)
            .key("type")
            .string("function_call_output")
            .end_object();
    }
};

// A tools entry as a function tool: its function's members over "type" and "strict": false.
void write_tool(JsonTextWriter& w, const json& function) {
    w.begin_object();
    for (const char* key : {"description", "name", "parameters"}) {
        if (const auto member = function.find(key); member != function.end())
            w.key(key).value(*member);
    }
    w.key("strict");
    if (const auto strict = function.find("strict"); strict != function.end()) {
        w.value(*strict);
    } else {
        w.boolean(false);
    }
    w.key("type").string("function").end_object();
}

}  // namespace

std::string openai_responses_request_body_text(const ModelRequest& request,
                                               const ContinuationProjection& projection) {
    std::string out;
    out.reserve(4096 + request.instructions.size() + request_body_bytes_hint(request.messages));
    JsonTextWriter w(out);
    w.begin_object();
    w.key("include").begin_array().string("reasoning.encrypted_content").end_array();
    w.key("input").begin_array();
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        const auto replay = projection.state.replay_blocks.find(i);
        if (replay != projection.state.replay_blocks.end()) {
            write_replay_items(w, replay->second);
        } else {
            std::visit(InputItems{w}, request.messages[i].value);
        }
    }
    w.end_array();
    w.key("instructions").string(request.instructions);
    w.key("max_output_tokens").number(request.max_output_tokens);
    w.key("model").string(request.model);
    if (const auto effort = request.openai_reasoning_effort())
        w.key("reasoning").begin_object().key("effort").string(*effort).end_object();
    w.key("store").boolean(false);
    w.key("stream").boolean(true);
    if (request.tools.is_array() && !request.tools.empty()) {
        w.key("tool_choice").string("auto");
        w.key("tools").begin_array();
        for (const auto& entry : request.tools) {
            if (!entry.is_object()) continue;
            const auto function = entry.find("function");
            if (function == entry.end() || !function->is_object()) continue;
            write_tool(w, *function);
        }
        w.end_array();
    }
    w.end_object();
    return out;
}

json openai_responses_request_body_with_projection(const ModelRequest& request,
                                                   const ContinuationProjection& projection) {
    return json::parse(openai_responses_request_body_text(request, projection));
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
    post.body = openai_responses_request_body_text(request, *projection);
    post.idle_timeout_ms = request.stream_idle_timeout_ms;
    post.max_line_bytes = kMaxResponsesEventLineBytes;

    ResponsesSseAccumulator accumulator;
    if (auto streamed = stream_event_lines(*client_, post, accumulator, events, token); !streamed)
        return support::unexpected(std::move(streamed).error());
    auto finished = std::move(accumulator).finish_with_log(include_log_payload);
    if (!finished) return support::unexpected(std::move(finished).error());
    return settle(request, std::move(*projection), std::move(finished->result),
                  finished->continuation_items.value_or(std::vector<json>{}), token);
}

}  // namespace kesto::models
