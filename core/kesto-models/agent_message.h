#pragma once

// One entry of the model-facing conversation: a context checkpoint, the user's query with its
// images, a continuation control, the model's answer with its tool calls, a runtime notice or a
// tool's result. The providers, the run context and the session store share these records, their
// compact text (digests and size limits are taken over it) and their one reader.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/context_checkpoint.h"
#include "kesto-models/runtime_notice.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::models {

// The codec checks no image value; images are validated where they enter a run or the store.
struct AgentImage {
    std::string attachment_id;
    std::string media_type;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t byte_size = 0;
    std::string sha256;
    // Never written; empty after reading. Whoever sends the record to a model fills it.
    std::string image_bytes;

    static protocol::read::ReadResult<AgentImage> from_json_value(nlohmann::json&& value);
    static protocol::read::ReadResult<AgentImage> from_json_text(std::string_view text);
    // What a request log shows in place of the image's bytes.
    nlohmann::json log_metadata() const;
    friend bool operator==(const AgentImage&, const AgentImage&) = default;
};

// `arguments` is any JSON value, null included; its objects are ordered by key.
struct AgentToolCall {
    std::string call_id;
    std::string name;
    nlohmann::json arguments;
    friend bool operator==(const AgentToolCall&, const AgentToolCall&) = default;
};

struct AgentMessage {
    struct ContextCheckpoint {
        ContextCheckpointV1 checkpoint;
        friend bool operator==(const ContextCheckpoint&, const ContextCheckpoint&) = default;
    };
    struct User {
        std::string message_id;
        std::string content;
        std::vector<AgentImage> images;
        friend bool operator==(const User&, const User&) = default;
    };
    struct ContinuationControl {
        std::string control_id;
        std::string interrupted_run_id;
        std::string source_query_message_id;
        std::string content;
        friend bool operator==(const ContinuationControl&, const ContinuationControl&) = default;
    };
    struct Assistant {
        std::string message_id;
        std::string content;
        std::vector<AgentToolCall> tool_calls;
        friend bool operator==(const Assistant&, const Assistant&) = default;
    };
    struct RuntimeNotice {
        std::string message_id;
        std::string content;
        RuntimeNoticeMetadata notice;
        friend bool operator==(const RuntimeNotice&, const RuntimeNotice&) = default;
    };
    struct Tool {
        std::string call_id;
        std::string content;
        friend bool operator==(const Tool&, const Tool&) = default;
    };
    // In the order the reader lists the roles.
    using Variant =
        std::variant<ContextCheckpoint, User, ContinuationControl, Assistant, RuntimeNotice, Tool>;

    Variant value;

    // "contextCheckpoint", "user", "continuationControl", "assistant", "runtimeNotice", "tool".
    std::string_view role() const;

    // Appends the compact text: "role" first, then the role's members in declared order.
    void serialize(std::string& out) const;
    std::string to_compact_json() const;
    // The same record as a generic value (keys in byte order when written): event payloads.
    nlohmann::json to_json_value() const;

    static protocol::read::ReadResult<AgentMessage> deserialize(nlohmann::json&& value);

    friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};

// "[", the records' compact texts separated by ",", "]".
void serialize_agent_messages(const std::vector<AgentMessage>& messages, std::string& out);
std::string agent_messages_compact_json(const std::vector<AgentMessage>& messages);

// Reads the elements of a JSON array in order; the first that fails ends the read with its error.
protocol::read::ReadResult<std::vector<AgentMessage>> deserialize_agent_messages(
    std::vector<nlohmann::json>&& elements);

}  // namespace kesto::models

namespace kesto::protocol::read {

template <>
struct RecordTraits<models::AgentImage> {
    using R = models::AgentImage;
    static constexpr std::string_view name = "AgentImage";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("attachmentId", &R::attachment_id),
                                              field("mediaType", &R::media_type),
                                              field("width", &R::width),
                                              field("height", &R::height),
                                              field("byteSize", &R::byte_size).named("usize"),
                                              field("sha256", &R::sha256)};
};
template <>
struct RecordTraits<models::AgentToolCall> {
    using R = models::AgentToolCall;
    static constexpr std::string_view name = "AgentToolCall";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("callId", &R::call_id), field("name", &R::name),
                                              field("arguments", &R::arguments)};
};

// The roles' members. A role's name here follows "struct " in the length fault of its array
// form ("struct variant AgentMessage::Tool with 2 elements").
template <>
struct RecordTraits<models::AgentMessage::ContextCheckpoint> {
    using R = models::AgentMessage::ContextCheckpoint;
    static constexpr std::string_view name = "variant AgentMessage::ContextCheckpoint";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("checkpoint", &R::checkpoint)};
};
template <>
struct RecordTraits<models::AgentMessage::User> {
    using R = models::AgentMessage::User;
    static constexpr std::string_view name = "variant AgentMessage::User";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // An empty image list is left out and reads back from its absence.
    static constexpr auto fields =
        std::tuple{field("messageId", &R::message_id), field("content", &R::content),
                   defaulted("images", &R::images).omit_when_empty()};
};
template <>
struct RecordTraits<models::AgentMessage::ContinuationControl> {
    using R = models::AgentMessage::ContinuationControl;
    static constexpr std::string_view name = "variant AgentMessage::ContinuationControl";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("controlId", &R::control_id), field("interruptedRunId", &R::interrupted_run_id),
        field("sourceQueryMessageId", &R::source_query_message_id), field("content", &R::content)};
};
template <>
struct RecordTraits<models::AgentMessage::Assistant> {
    using R = models::AgentMessage::Assistant;
    static constexpr std::string_view name = "variant AgentMessage::Assistant";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("messageId", &R::message_id), field("content", &R::content),
                   field("toolCalls", &R::tool_calls)};
};
template <>
struct RecordTraits<models::AgentMessage::RuntimeNotice> {
    using R = models::AgentMessage::RuntimeNotice;
    static constexpr std::string_view name = "variant AgentMessage::RuntimeNotice";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("messageId", &R::message_id), field("content", &R::content),
                   field("notice", &R::notice)};
};
template <>
struct RecordTraits<models::AgentMessage::Tool> {
    using R = models::AgentMessage::Tool;
    static constexpr std::string_view name = "variant AgentMessage::Tool";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("callId", &R::call_id), field("content", &R::content)};
};
template <>
struct TaggedTraits<models::AgentMessage::Variant> {
    static constexpr std::string_view name = "AgentMessage";
    static constexpr std::string_view tag = "role";
    static constexpr std::array<std::string_view, 6> names{
        "contextCheckpoint", "user", "continuationControl", "assistant", "runtimeNotice", "tool"};
};
extern template struct Reading<models::AgentImage>;
extern template struct TextReading<models::AgentImage>;
extern template struct Reading<models::AgentToolCall>;
extern template struct Reading<models::AgentMessage::Variant>;

}  // namespace kesto::protocol::read
