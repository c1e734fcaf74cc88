#include "kesto-models/agent_message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kesto-protocol/record_writing.h"
#include "kesto-support/json_reader.h"
#include "support/agent_message_samples.h"

namespace kesto::models {
namespace {

// The record read from `json`, or the reader's message.
std::string read_fault(std::string_view json) {
    auto value = support::parse_json(json);
    if (!value) return "unparsable fixture: " + value.error().display();
    auto message = AgentMessage::deserialize(std::move(*value));
    return message ? std::string() : message.error().display();
}

AgentMessage read(std::string_view json) {
    auto value = support::parse_json(json);
    EXPECT_TRUE(value) << json;
    auto message = AgentMessage::deserialize(std::move(*value));
    EXPECT_TRUE(message) << json << ": " << message.error().display();
    return message ? std::move(*message) : AgentMessage{};
}

TEST(AgentMessageWriter, CompactBytes) {
    AgentMessage tool{AgentMessage::Tool{"c1", "ok"}};
    EXPECT_EQ(tool.to_compact_json(), R"({"role":"tool","callId":"c1","content":"ok"})");
    EXPECT_EQ(tool.to_compact_json().size(), 44u);

    struct Case {
        AgentMessage message;
        std::string_view text;
    };
    const Case cases[] = {
        {{AgentMessage::User{"q1", "hi", {}}},
         R"({"role":"user","messageId":"q1","content":"hi"})"},
        {{AgentMessage::User{"q1", "hi", {{"a1", "image/png", 640, 480, 1024, "ab", "bytes"}}}},
         R"({"role":"user","messageId":"q1","content":"hi","images":[{"attachmentId":"a1",)"
         R"("mediaType":"image/png","width":640,"height":480,"byteSize":1024,"sha256":"ab"}]})"},
        {{AgentMessage::Assistant{"m:1", "", {}}},
         R"({"role":"assistant","messageId":"m:1","content":"","toolCalls":[]})"},
        // Arguments keep no arrival order: keys in byte order, floats keep a decimal point.
        {{AgentMessage::Assistant{
             "m:1",
             "x",
             {{"c", "read", nlohmann::json::parse(R"({"b":[1,-2,100.0,0.5,1e20],"a":null})")}}}},
         R"({"role":"assistant","messageId":"m:1","content":"x","toolCalls":[{"callId":"c",)"
         R"("name":"read","arguments":{"a":null,"b":[1,-2,100.0,0.5,1e+20]}}]})"},
        {{AgentMessage::ContinuationControl{"k", "r", "q", "go"}},
         R"({"role":"continuationControl","controlId":"k","interruptedRunId":"r",)"
         R"("sourceQueryMessageId":"q","content":"go"})"},
        {{AgentMessage::RuntimeNotice{
             "m:2",
             "stopped",
             {"r1", "cancelled", "runtime", "user",
              RuntimeRecoveryMetadata{true, false, RuntimeRecoveryAction::Resume,
                                      RuntimeRecoveryProgress{}}}}},
         R"({"role":"runtimeNotice","messageId":"m:2","content":"stopped","notice":{"runId":"r1",)"
         R"("terminal":"cancelled","category":"runtime","reason":"user","recovery":)"
         R"({"resumable":true,"durable":false,"recommendedAction":"resume","progress":{}}}})"},
        // Two-character escapes, lowercase \u00xx, and the solidus, DEL and é as they are.
        {{AgentMessage::Tool{"c", "a\nb\"c\\d/e\xC3\xA9\x08\x0C\r\t\x1F\x7F"}},
         "{\"role\":\"tool\",\"callId\":\"c\",\"content\":\"a\\nb\\\"c\\\\d/e\xC3\xA9\\b\\f\\r\\t"
         "\\u001f\x7F\"}"},
        // A malformed byte still gives text that reads.
        {{AgentMessage::Tool{"c", "\xFF"}},
         "{\"role\":\"tool\",\"callId\":\"c\",\"content\":\"\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message.to_compact_json(), c.text);

    // The same pieces for bodies built by hand.
    std::string piece;
    protocol::write::append_string(piece, "k\n");
    protocol::write::append_json(piece, nlohmann::json::parse(R"({"b":1,"a":[0.5,2.0]})"));
    EXPECT_EQ(piece, R"("k\n"{"a":[0.5,2.0],"b":1})");

    EXPECT_EQ(agent_messages_compact_json({}), "[]");
    EXPECT_EQ(agent_messages_compact_json({tool}),
              R"([{"role":"tool","callId":"c1","content":"ok"}])");
    EXPECT_EQ(agent_messages_compact_json({tool, tool}),
              R"([{"role":"tool","callId":"c1","content":"ok"},)"
              R"({"role":"tool","callId":"c1","content":"ok"}])");
}

TEST(AgentMessageWriter, ValueFormSortsKeys) {
    AgentMessage user{AgentMessage::User{"q1", "hi", {}}};
    EXPECT_EQ(user.to_json_value().dump(), R"({"content":"hi","messageId":"q1","role":"user"})");
    AgentMessage tool{AgentMessage::Tool{"c1", "ok"}};
    EXPECT_EQ(tool.to_json_value().dump(), R"({"callId":"c1","content":"ok","role":"tool"})");
}

TEST(AgentMessageReader, ReadsWhatTheWriterLeavesOut) {
    auto user = read(R"({"role":"user","messageId":"q","content":"c"})");
    ASSERT_TRUE(std::holds_alternative<AgentMessage::User>(user.value));
    EXPECT_TRUE(std::get<AgentMessage::User>(user.value).images.empty());
    EXPECT_EQ(read(R"({"content":"c","images":[],"messageId":"q","role":"user"})"), user);
    // The role may stand anywhere; the positional form may stop before the images.
    EXPECT_EQ(read(R"(["user","q","c"])"), user);

    auto call = read(R"({"role":"assistant","messageId":"m","content":"",
        "toolCalls":[{"callId":"c","name":"n","arguments":null}]})");
    const auto& calls = std::get<AgentMessage::Assistant>(call.value).tool_calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].arguments.is_null());

    auto image = read(R"({"role":"user","messageId":"q","content":"c","images":[
        ["a","image/png",4294967295,0,18446744073709551615,"s"]]})");
    const auto& images = std::get<AgentMessage::User>(image.value).images;
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].width, 4294967295u);
    EXPECT_EQ(images[0].byte_size, 18446744073709551615u);
    EXPECT_TRUE(images[0].image_bytes.empty());
}

TEST(AgentMessageReader, FaultTexts) {
    struct Case {
        std::string_view json;
        std::string_view fault;
    };
    const Case cases[] = {
        {"5", "invalid type: integer `5`, expected internally tagged enum AgentMessage"},
        {"null", "invalid type: null, expected internally tagged enum AgentMessage"},
        {R"({"callId":"c","content":"x"})", "missing field `role`"},
        {R"({"role":7})", "invalid type: integer `7`, expected variant identifier"},
        {R"({"role":"User","messageId":"q","content":"c"})",
         "unknown variant `User`, expected one of `contextCheckpoint`, `user`, "
         "`continuationControl`, `assistant`, `runtimeNotice`, `tool`"},
        {R"({"role":"user","messageId":"q","content":"c","text":"t"})",
         "unknown field `text`, expected one of `messageId`, `content`, `images`"},
        {R"({"role":"tool","callId":"c","content":"x","extra":1})",
         "unknown field `extra`, expected `callId` or `content`"},
        {R"({"role":"contextCheckpoint","x":1})", "unknown field `x`, expected `checkpoint`"},
        {R"({"role":"user","messageId":"q","content":"c","images":null})",
         "invalid type: null, expected a sequence"},
        {R"({"role":"assistant","messageId":"m","content":"c"})", "missing field `toolCalls`"},
        // The first key in byte order decides: callId fails before zzz is seen.
        {R"({"role":"tool","zzz":1,"callId":5,"content":"x"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"role":"tool","content":"x"})", "missing field `callId`"},
        {R"({"role":"assistant","messageId":"m","content":"c","toolCalls":[{"callId":"c","name":"n"}]})",
         "missing field `arguments`"},
        {R"({"role":"assistant","messageId":"m","content":"c","toolCalls":[5]})",
         "invalid type: integer `5`, expected struct AgentToolCall"},
        {R"({"role":"assistant","messageId":"m","content":"c","toolCalls":[["c","n"]]})",
         "invalid length 2, expected struct AgentToolCall with 3 elements"},
        {R"({"role":"user","messageId":"q","content":"c","images":["x"]})",
         "invalid type: string \"x\", expected struct AgentImage"},
        {R"({"role":"user","messageId":"q","content":"c","images":[["a","m",1,2,3]]})",
         "invalid length 5, expected struct AgentImage with 6 elements"},
        {R"({"role":"user","messageId":"q","content":"c","images":[{"attachmentId":"a",
            "mediaType":"m","width":4294967296,"height":1,"byteSize":1,"sha256":"s"}]})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"role":"user","messageId":"q","content":"c","images":[{"attachmentId":"a",
            "mediaType":"m","width":100.0,"height":1,"byteSize":1,"sha256":"s"}]})",
         "invalid type: floating point `100.0`, expected u32"},
        {R"({"role":"user","messageId":"q","content":"c","images":[{"attachmentId":"a",
            "mediaType":"m","width":1,"height":1,"byteSize":-1,"sha256":"s"}]})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"role":"user","messageId":"q","content":"c","images":[{"attachmentId":"a",
            "mediaType":"m","width":1,"height":1,"byteSize":18446744073709551616,"sha256":"s"}]})",
         "invalid type: floating point `18446744073709551616.0`, expected usize"},
        {R"({"role":"user","messageId":"q","content":"c","images":[{"attachmentId":"a",
            "mediaType":"m","width":1,"sha256":"s"}]})",
         "missing field `height`"},
        {R"(["tool"])",
         "invalid length 0, expected struct variant AgentMessage::Tool with 2 elements"},
        {R"(["tool","c","x","y"])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["contextCheckpoint"])",
         "invalid length 0, expected struct variant AgentMessage::ContextCheckpoint with 1 "
         "element"},
        {R"(["user","q"])",
         "invalid length 1, expected struct variant AgentMessage::User with 3 elements"},
        {R"(["assistant"])",
         "invalid length 0, expected struct variant AgentMessage::Assistant with 3 elements"},
        {R"(["continuationControl","k"])",
         "invalid length 1, expected struct variant AgentMessage::ContinuationControl with 4 "
         "elements"},
        {R"(["runtimeNotice"])",
         "invalid length 0, expected struct variant AgentMessage::RuntimeNotice with 3 elements"},
        {R"({"role":"runtimeNotice","messageId":"m","content":"c","notice":{"runId":"r",
            "terminal":"t","category":"c","reason":"r","recovery":{"resumable":true,"durable":true,
            "recommendedAction":"Continue"}}})",
         "unknown variant `Continue`, expected one of `continue`, `resume`, "
         "`openProviderSettings`, "
         "`retryCore`, `reopenWorkspace`, `adjustSettings`, `startOver`"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_fault(c.json), c.fault) << c.json;
}

TEST(AgentMessageReader, ListStopsAtTheFirstFaultUnchanged) {
    auto elements = [](std::string_view json) {
        return std::move(support::parse_json(json)->get_ref<nlohmann::json::array_t&>());
    };
    auto none = deserialize_agent_messages({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto two = deserialize_agent_messages(
        elements(R"([{"role":"tool","callId":"a","content":"1"},["tool","b","2"]])"));
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ(two->at(1), (AgentMessage{AgentMessage::Tool{"b", "2"}}));
    auto broken = deserialize_agent_messages(
        elements(R"([{"role":"tool","callId":"a","content":"1"},{"role":"tool"},{"x":1}])"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display(), "missing field `callId`");
}

// Every role, many shapes: the text reads back to the same record and writes the same bytes.
TEST(AgentMessageProperty, WriteReadWriteIsIdentity) {
    testing::AgentMessageSamples samples(20240611);
    for (int i = 0; i < 3000; ++i) {
        AgentMessage message = samples.message(static_cast<std::size_t>(i % 6));
        std::string text = message.to_compact_json();
        auto value = support::parse_json(text);
        ASSERT_TRUE(value) << text << ": " << value.error().display();
        auto back = AgentMessage::deserialize(std::move(*value));
        ASSERT_TRUE(back) << text << ": " << back.error().display();
        EXPECT_EQ(*back, message) << text;
        ASSERT_EQ(back->to_compact_json(), text);
        // The generic value form reads back to the same record as well.
        auto from_value = AgentMessage::deserialize(message.to_json_value());
        ASSERT_TRUE(from_value) << text << ": " << from_value.error().display();
        ASSERT_EQ(*from_value, message) << text;
    }
}

// Random bytes and damaged records: the reader gives a record or an error, never a crash, and a
// record it gives writes text that reads back the same.
TEST(AgentMessageFuzz, DamagedTextNeverBreaksTheReader) {
    testing::AgentMessageSamples samples(7);
    int read_back = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text =
            samples.damaged(samples.message(static_cast<std::size_t>(i % 6)).to_compact_json());
        auto value = support::parse_json(text);
        if (!value) continue;
        auto message = AgentMessage::deserialize(std::move(*value));
        if (!message) {
            EXPECT_FALSE(message.error().message.empty());
            continue;
        }
        ++read_back;
        std::string written = message->to_compact_json();
        auto again = AgentMessage::deserialize(std::move(*support::parse_json(written)));
        ASSERT_TRUE(again) << written;
        EXPECT_EQ(again->to_compact_json(), written);
    }
    EXPECT_GT(read_back, 0);
}

}  // namespace
}  // namespace kesto::models
