#include "kesto-models/openai.h"

#include <openssl/evp.h>

#include "kesto-models/content.h"
#include "kesto-models/openai_stream.h"
#include "kesto-models/stream_driver.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::models {

namespace {

using nlohmann::json;

std::string compact(const json& value) {
    std::string out;
    protocol::write::append_json(out, value);
    return out;
}

json user_content(const AgentMessage::User& user) {
    if (user.images.empty()) return user.content;
    json parts = json::array();
    for (std::size_t i = 0; i < user.images.size(); ++i) {
        parts.push_back({{"type", "text"}, {"text", "Image " + std::to_string(i + 1)}});
        parts.push_back(
            {{"type", "image_url"},
             {"image_url", {{"url", image_data_url(user.images[i])}, {"detail", "auto"}}}});
    }
    parts.push_back({{"type", "text"}, {"text", user.content}});
    return parts;
}

struct ChatMessage {
    json operator()(const AgentMessage::ContextCheckpoint& m) const {
        return {{"role", "user"}, {"content", m.checkpoint.render_for_model()}};
    }
    json operator()(const AgentMessage::User& m) const {
        return {{"role", "user"}, {"content", user_content(m)}};
    }
    json operator()(const AgentMessage::ContinuationControl& m) const {
        return {{"role", "user"},
                {"content", agent_continuation_control_model_content(m.interrupted_run_id,
                                                                     m.source_query_message_id)}};
    }
    json operator()(const AgentMessage::Assistant& m) const {
        json out = {{"role", "assistant"},
                    {"content", m.content.empty() ? json(nullptr) : json(m.content)}};
        if (!m.tool_calls.empty()) {
            json calls = json::array();
            for (const auto& call : m.tool_calls) {
                calls.push_back(
                    {{"id", call.call_id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", compact(call.arguments)}}}});
            }
            out["tool_calls"] = std::move(calls);
        }
        return out;
    }
    json operator()(const AgentMessage::RuntimeNotice& m) const {
        return {{"role", "user"}, {"content", runtime_notice_model_content(m)}};
    }
    json operator()(const AgentMessage::Tool& m) const {
        return {{"role", "tool"}, {"tool_call_id", m.call_id}, {"content", m.content}};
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

json chat_completions_request_body(const ModelRequest& request) {
    json messages = json::array();
    messages.push_back({{"role", "system"}, {"content", request.instructions}});
    for (const auto& message : request.messages)
        messages.push_back(std::visit(ChatMessage{}, message.value));
    json body = {{"model", request.model},
                 {"messages", std::move(messages)},
                 {"stream", true},
                 {"stream_options", {{"include_usage", true}}}};
    if (const auto effort = request.openai_reasoning_effort()) {
        body["reasoning_effort"] = *effort;
        body["max_completion_tokens"] = request.max_output_tokens;
    } else {
        body["max_tokens"] = request.max_output_tokens;
    }
    if (request.thinking_mode == protocol::ModelThinkingMode::Enabled) {
        body["thinking"] = {{"type", "enabled"}};
    } else if (request.thinking_mode == protocol::ModelThinkingMode::Disabled) {
        body["thinking"] = {{"type", "disabled"}};
    }
    if (request.tools.is_array() && !request.tools.empty()) {
        body["tools"] = request.tools;
        body["tool_choice"] = "auto";
    }
    return body;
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
    post.body =
        chat_completions_request_body(request).dump(-1, ' ', false, json::error_handler_t::replace);
    post.idle_timeout_ms = request.stream_idle_timeout_ms;

    ChatSseAccumulator accumulator(include_log_payload);
    if (auto streamed = stream_event_lines(*client_, post, accumulator, events, token); !streamed)
        return support::unexpected(std::move(streamed).error());
    return std::move(accumulator).finish_with_log();
}

}  // namespace kesto::models
