#include "kesto-models/anthropic.h"

#include <algorithm>

#include "kesto-models/anthropic_stream.h"
#include "kesto-models/content.h"
#include "kesto-models/json_text_writer.h"
#include "kesto-models/openai.h"
#include "kesto-models/stream_driver.h"

namespace kesto::models {

namespace {

using nlohmann::json;

// The messages array as it is written. Consecutive blocks of one role share a message, so a
// message stays open until a block of the other role (or the end) closes it.
class Messages {
  public:
    explicit Messages(JsonTextWriter& w) : w_(w) {}

    // The writer, positioned for the next block of a `role` message.
    JsonTextWriter& block(std::string_view role) {
        if (role != open_role_) {
            close();
            w_.begin_object().key("content").begin_array();
            open_role_ = role;
        }
        return w_;
    }
    void text(std::string_view role, std::string_view text) {
        write_text_part(block(role), "text", text);
    }
    void close() {
        if (open_role_.empty()) return;
        w_.end_array().key("role").string(open_role_).end_object();
        open_role_ = {};
    }

    void operator()(const AgentMessage::ContextCheckpoint& m) {
        text("user", m.checkpoint.render_for_model());
    }
    void operator()(const AgentMessage::User& m) {
        for (std::size_t i = 0; i < m.images.size(); ++i) {
            text("user", "Image " + std::to_string(i + 1));
            block("user")
                .begin_object()
                .key("source")
                .begin_object()
                .key("data")
                .string(base64_encode(m.images[i].image_bytes))
                .key("media_type")
                .string(m.images[i].media_type)
                .key("type")
                .string("base64")
                .end_object()
                .key("type")
                .string("image")
                .end_object();
        }
        text("user", m.content);
    }
    void operator()(const AgentMessage::ContinuationControl& m) {
        text("user", agent_continuation_control_model_content(m.interrupted_run_id,
                                                              m.source_query_message_id));
    }
    void operator()(const AgentMessage::Assistant& m) {
        if (!m.content.empty()) text("assistant", m.content);
        for (const auto& call : m.tool_calls) {
            block("assistant")
                .begin_object()
                .key("id")
                .string(call.call_id)
                .key("input")
                .value(call.arguments)
                .key("name")
                .string(call.name)
                .key("type")
                .string("tool_use")
                .end_object();
        }
    }
    void operator()(const AgentMessage::RuntimeNotice& m) {
        text("user", runtime_notice_model_content(m));
    }
    void operator()(const AgentMessage::Tool& m) {
        block("user")
            .begin_object()
            .key("content")
            .string(m.content)
            .key("tool_use_id")
            .string(m.call_id)
            .key("type")
            .string("tool_result")
            .end_object();
    }

  private:
    JsonTextWriter& w_;
    std::string_view open_role_;
};

// The function of a tools entry that names its parameters; others are not offered.
const json* offered_function(const json& element) {
    const json* function = json_at(element, "/function");
    if (function == nullptr || !function->is_object() || !function->contains("name") ||
        !function->contains("parameters"))
        return nullptr;
    return function;
}

}  // namespace

std::string anthropic_request_body_text(const ModelRequest& request,
                                        const ContinuationProjection& projection) {
    std::string out;
    out.reserve(4096 + request.instructions.size() + request_body_bytes_hint(request.messages));
    JsonTextWriter w(out);
    w.begin_object();
    if (request.purpose == ModelRequestPurpose::AgentRun ||
        request.purpose == ModelRequestPurpose::ContextCompaction)
        w.key("cache_control").begin_object().key("type").string("ephemeral").end_object();
    w.key("max_tokens").number(request.max_output_tokens);

    w.key("messages").begin_array();
    Messages messages(w);
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        const auto replay = projection.state.replay_blocks.find(i);
        if (replay != projection.state.replay_blocks.end()) {
            if (!replay->second.block->empty())
                write_replay_items(messages.block("assistant"), replay->second);
        } else {
            std::visit(messages, request.messages[i].value);
        }
    }
    messages.close();
    w.end_array();

    w.key("model").string(request.model);
    using E = protocol::ModelReasoningEffort;
    if (request.reasoning_effort == E::Low || request.reasoning_effort == E::Medium ||
        request.reasoning_effort == E::High) {
        w.key("output_config")
            .begin_object()
            .key("effort")
            .string(protocol::read::EnumTraits<E>::names[static_cast<std::size_t>(
                request.reasoning_effort)])
            .end_object();
    }
    w.key("stream").boolean(true);
    w.key("system").string(request.instructions);

    const bool offers_tools =
        request.tools.is_array() &&
        std::any_of(request.tools.begin(), request.tools.end(),
                    [](const json& element) { return offered_function(element) != nullptr; });
    if (offers_tools) {
        w.key("tool_choice").begin_object().key("type").string("auto").end_object();
        w.key("tools").begin_array();
        for (const auto& element : request.tools) {
            const json* function = offered_function(element);
            if (function == nullptr) continue;
            w.begin_object().key("description");
            if (const auto description = function->find("description");
                description != function->end()) {
                w.value(*description);
            } else {
                w.string("");
            }
            w.key("input_schema")
                .value(function->at("parameters"))
                .key("name")
                .value(function->at("name"))
                .end_object();
        }
        w.end_array();
    }
    w.end_object();
    return out;
}

json anthropic_request_body_with_continuation(const ModelRequest& request,
                                              const ContinuationProjection& projection) {
    return json::parse(anthropic_request_body_text(request, projection));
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
    post.body = anthropic_request_body_text(request, *projection);
    post.idle_timeout_ms = request.stream_idle_timeout_ms;

    AnthropicSseAccumulator accumulator;
    if (auto streamed = stream_event_lines(*client_, post, accumulator, events, token); !streamed)
        return support::unexpected(std::move(streamed).error());
    auto finished = std::move(accumulator).finish_with_continuation(include_log_payload);
    if (!finished) return support::unexpected(std::move(finished).error());
    std::vector<json> items;
    for (auto& block : finished->raw_content) items.push_back(std::move(block));
    return settle(request, std::move(*projection), std::move(finished->result), items, token);
}

}  // namespace kesto::models
