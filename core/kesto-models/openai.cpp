#include "kesto-models/openai.h"

#include <openssl/evp.h>

#include "kesto-models/content.h"
#include "kesto-models/json_text_writer.h"
#include "kesto-models/openai_stream.h"
#include "kesto-models/stream_driver.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::models {

namespace {

using nlohmann::json;

// Writes each message as one element of the messages array.
struct ChatMessage {
    JsonTextWriter& w;

    void user(std::string_view content) const {
        w.begin_object().key("content").string(content).key("role").string("user").end_object();
    }
    void operator()(const AgentMessage::ContextCheckpoint& m) const {
        user(m.checkpoint.render_for_model());
    }
    void operator()(const AgentMessage::User& m) const {
        if (m.images.empty()) return user(m.content);
        w.begin_object().key("content").begin_array();
        for (std::size_t i = 0; i < m.images.size(); ++i) {
            write_text_part(w, "text", "Image " + std::to_string(i + 1));
            w.begin_object()
                .key("image_url")
                .begin_object()
                .key("detail")
                .string("auto")
                .key("url")
                .string(image_data_url(m.images[i]))
                .end_object()
                .key("type")
                .string("image_url")
                .end_object();
        }
        write_text_part(w, "text", m.content);
        w.end_array().key("role").string("user").end_object();
    }
    void operator()(const AgentMessage::ContinuationControl& m) const {
        user(agent_continuation_control_model_content(m.interrupted_run_id,
                                                      m.source_query_message_id));
    }
    void operator()(const AgentMessage::Assistant& m) const {
        w.begin_object().key("content");
        if (m.content.empty()) {
            w.null();
        } else {
            w.string(m.content);
        }
        w.key("role").string("assistant");
        if (!m.tool_calls.empty()) {
            w.key("tool_calls").begin_array();
            std::string arguments;
            for (const auto& call : m.tool_calls) {
                arguments.clear();
                protocol::write::append_json(arguments, call.arguments);
                w.begin_object()
                    .key("function")
                    .begin_object()
                    .key("arguments")
                    .string(arguments)
                    .key("name")
                    .string(call.name)
                    .end_object()
                    .key("id")
                    .string(call.call_id)
                    .key("type")
                    .string("function")
                    .end_object();
            }
            w.end_array();
        }
        w.end_object();
    }
    void operator()(const AgentMessage::RuntimeNotice& m) const {
        user(runtime_notice_model_content(m));
    }
    void operator()(const AgentMessage::Tool& m) const {
        w.begin_object()
            .key("content")
            .string(m.content)
            .key("role")
            .string("tool")
            .key("tool_call_id")
            .string(m.call_id)
            .end_object();
    }
};

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string image_data_url(const AgentImage& image) {
    return "data:" + image.media_type + ";base64," + base64_encode(image.image_bytes);
}

void redact_images(json& messages, const ModelRequest& request,
                   const std::function<bool(const json& part)>& is_image_part,
                   const std::function<void(json& part, const AgentImage& image)>& redact) {
    std::vector<const AgentImage*> images;
    for (const auto& message : request.messages) {
        if (const auto* user = std::get_if<AgentMessage::User>(&message.value)) {
            for (const auto& image : user->images) images.push_back(&image);
        }
    }
    std::size_t next = 0;
    if (!messages.is_array()) return;
    for (auto& message : messages) {
        if (!message.is_object()) continue;
        const auto content = message.find("content");
        if (content == message.end() || !content->is_array()) continue;
        for (auto& part : *content) {
            if (next == images.size()) return;
            if (is_image_part(part)) redact(part, *images[next++]);
        }
    }
}

SecretString bearer_credential(const SecretString& key) {
    SecretString value;
    value.reserve(7 + key.expose().size());
    value.append("Bearer ");
    value.append(key.expose());
    return value;
}

std::string chat_completions_request_body_text(const ModelRequest& request) {
    std::string out;
    out.reserve(request_body_reserve(request));
    JsonTextWriter w(out);
    w.begin_object();
    const auto effort = request.openai_reasoning_effort();
    w.key(effort ? "max_completion_tokens" : "max_tokens").number(request.max_output_tokens);
    w.key("messages").begin_array();
    w.begin_object()
        .key("content")
        .string(request.instructions)
        .key("role")
        .string("system")
        .end_object();
    for (const auto& message : request.messages) std::visit(ChatMessage{w}, message.value);
    w.end_array();
    w.key("model").string(request.model);
    if (effort) w.key("reasoning_effort").string(*effort);
    w.key("stream").boolean(true);
    w.key("stream_options").begin_object().key("include_usage").boolean(true).end_object();
    if (request.thinking_mode == protocol::ModelThinkingMode::Enabled) {
        w.key("thinking").begin_object().key("type").string("enabled").end_object();
    } else if (request.thinking_mode == protocol::ModelThinkingMode::Disabled) {
        w.key("thinking").begin_object().key("type").string("disabled").end_object();
    }
    if (request.tools.is_array() && !request.tools.empty())
        w.key("tool_choice").string("auto").key("tools").value(request.tools);
    w.end_object();
    return out;
}

json chat_completions_request_body(const ModelRequest& request) {
    return json::parse(chat_completions_request_body_text(request));
}

support::Expected<std::shared_ptr<OpenAICompatibleProvider>, ModelError>
OpenAICompatibleProvider::create(std::string_view endpoint) {
    auto client = provider_http_client();
    if (!client) return support::unexpected(std::move(client).error());
    auto validated = validated_endpoint(endpoint);
    if (!validated) return support::unexpected(std::move(validated).error());
    return std::shared_ptr<OpenAICompatibleProvider>(
        new OpenAICompatibleProvider(std::move(*validated), std::move(*client)));
}

json OpenAICompatibleProvider::llm_log_request(const ModelRequest& request) const {
    json body = chat_completions_request_body(request);
    redact_images(
        body["messages"], request,
        [](const json& part) {
            const auto type = part.find("type");
            return part.is_object() && type != part.end() && *type == "image_url";
        },
        [](json& part, const AgentImage& image) {
            auto& url = part["image_url"];
            if (!url.is_object()) return;
            url["url"] = "[redacted image data]";
            url["_kestoAttachment"] = image.log_metadata();
        });
    return {{"api", "openai.chat.completions"},
            {"method", "POST"},
            {"body", std::move(body)},
            {"_kesto", request.log_metadata()}};
}

support::Expected<ModelResult, ModelError> OpenAICompatibleProvider::stream(
    const ModelRequest& request, ModelStreamSender events, const support::CancellationToken& token,
    bool include_log_payload) const {
    if (auto valid = request.validate_messages(); !valid)
        return support::unexpected(std::move(valid).error());
    if (request.reasoning_effort != protocol::ModelReasoningEffort::ProviderDefault &&
        request.thinking_mode != protocol::ModelThinkingMode::ProviderDefault)
        return support::unexpected(ModelError::invalid_configuration(
            "Explicit reasoning effort and thinking cannot be combined"));
    if (!request.api_key) return support::unexpected(ModelError::missing_credential());

    StreamPost post;
    constexpr std::string_view kPath = "/chat/completions";
    post.url = endpoint_.ends_with(kPath) ? endpoint_ : endpoint_ + std::string(kPath);
    post.credential.emplace("Authorization", bearer_credential(*request.api_key));
    post.body = chat_completions_request_body_text(request);
    post.idle_timeout_ms = request.stream_idle_timeout_ms;

    ChatSseAccumulator accumulator(include_log_payload);
    if (auto streamed = stream_event_lines(*client_, post, accumulator, events, token); !streamed)
        return support::unexpected(std::move(streamed).error());
    return std::move(accumulator).finish_with_log();
}

}  // namespace kesto::models
