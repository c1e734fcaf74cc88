#include "kesto-models/anthropic_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/stream_feeding.h"

namespace kesto::models {
namespace {

using nlohmann::json;
using testing::anthropic_event_stream;
using testing::feed_body;

json message_start(json usage = json::object(), json content = json::array()) {
    return {{"type", "message_start"},
            {"message",
             {{"id", "msg_1"}, {"role", "assistant"}, {"content", content}, {"usage", usage}}}};
}
json block_start(std::uint64_t index, json block) {
    return {{"type", "content_block_start"}, {"index", index}, {"content_block", block}};
}
json block_delta(std::uint64_t index, json delta) {
    return {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}};
}
json text_delta(std::uint64_t index, std::string text) {
    return block_delta(index, {{"type", "text_delta"}, {"text", text}});
}
json input_delta(std::uint64_t index, std::string piece) {
    return block_delta(index, {{"type", "input_json_delta"}, {"partial_json", piece}});
}
json message_delta(json stop_reason, json usage = nullptr) {
    json event = {{"type", "message_delta"}, {"delta", {{"stop_reason", stop_reason}}}};
    if (!usage.is_null()) event["usage"] = usage;
    return event;
}
const json kStop = {{"type", "message_stop"}};

auto run(const std::vector<json>& events, bool log = false) {
    return testing::feed_and_finish(AnthropicSseAccumulator(), anthropic_event_stream(events),
                                    [log](AnthropicSseAccumulator&& accumulator) {
                                        return std::move(accumulator).finish_with_continuation(log);
                                    });
}

TEST(AnthropicStreamTest, FoldsTextThinkingToolCallsAndUsage) {
    const auto outcome = run(
        {message_start({{"input_tokens", 10},
                        {"cache_read_input_tokens", 100},
                        {"cache_creation_input_tokens", 5},
                        {"output_tokens", 1}}),
         block_start(0, {{"type", "thinking"}, {"thinking", ""}}),
         block_delta(0, {{"type", "thinking_delta"}, {"thinking", "hm"}}),
         block_delta(0, {{"type", "signature_delta"}, {"signature", "sig"}}),
         block_start(1, {{"type", "text"}, {"text", ""}}), text_delta(1, "Hel"),
         text_delta(1, "lo \xc3\xa9"),
         block_start(
             2, {{"type", "tool_use"}, {"id", "t1"}, {"name", "read"}, {"input", json::object()}}),
         input_delta(2, R"({"path":)"), input_delta(2, R"("a.txt"})"),
         message_delta("tool_use", {{"output_tokens", 7}}), kStop},
        true);
    ASSERT_FALSE(outcome.fed.error) << outcome.fed.error->message();
    const std::string usage = R"(usage:{"cacheHitInputTokens":100,"cacheMissInputTokens":15,)"
                              R"("inputTokens":115,"outputTokens":)";
    EXPECT_EQ(outcome.fed.deltas,
              (std::vector<std::string>{usage + "1}", "reasoning:", "reasoning:hm",
                                        "text:", "text:Hel", "text:lo \xc3\xa9", usage + "7}"}));
    ASSERT_TRUE(outcome.finished) << outcome.finished.error().message();
    const auto& result = outcome.finished->result;
    EXPECT_EQ(result.answer, "Hello \xc3\xa9");
    EXPECT_EQ(result.finish_reason, FinishReason::ToolCalls);
    EXPECT_EQ(result.malformed_tool_calls, 0u);
    ASSERT_EQ(result.tool_calls.size(), 1u);
    EXPECT_EQ(result.tool_calls[0], (ModelToolCall{"t1", "read", {{"path", "a.txt"}}}));
    EXPECT_EQ(result.usage.billing, (BillingUsage{10, 100, 5, false}));
    EXPECT_EQ(
        outcome.finished->raw_content,
        json::parse(R"([{"type":"thinking","thinking":"hm","signature":"sig"},)"
                    R"({"type":"text","text":"Hello \u00e9"},)"
                    R"({"type":"tool_use","id":"t1","name":"read","input":{"path":"a.txt"}}])"));
    ASSERT_TRUE(result.llm_log_payload);
    EXPECT_EQ((*result.llm_log_payload)["api"], "anthropic.messages");
    EXPECT_EQ((*result.llm_log_payload)["assembledFromStream"], true);
    EXPECT_EQ((*result.llm_log_payload)["stage"], "provider");
    EXPECT_EQ((*result.llm_log_payload)["body"]["id"], "msg_1");
    EXPECT_EQ((*result.llm_log_payload)["body"]["stop_reason"], "tool_use");
    EXPECT_EQ((*result.llm_log_payload)["body"]["usage"]["output_tokens"], 7);
    EXPECT_EQ((*result.llm_log_payload)["body"]["content"], outcome.finished->raw_content);
    EXPECT_EQ((*result.llm_log_payload)["_kesto"],
              json::parse(R"({"cacheHitInputTokens":100,"cacheMissInputTokens":15,)"
                          R"("malformedToolCalls":0})"));
}

TEST(AnthropicStreamTest, LinesThatYieldNothingOrFail) {
    testing::expect_line_outcomes<AnthropicSseAccumulator>({
        {"event: message_start", std::nullopt},
        {": keep-alive", std::nullopt},
        {"", std::nullopt},
        {R"(data: {"type":"ping"})", std::nullopt},
        {R"(data: {"type":7})", std::nullopt},
        {R"(data: [1,2])", std::nullopt},
        {"Data: {}", std::nullopt},
        {"data: [DONE]", stream_error::kInvalidJson},
        {"data:", stream_error::kInvalidJson},
        {"data: \xff", stream_error::kNotUtf8},
        {R"(data: {"type":"error","error":{}})", stream_error::kStreamingError},
        {R"(data: {"type":"content_block_start","index":64,"content_block":{"type":"text"}})",
         stream_error::kTooManyContentBlocks},
        {R"(data: {"type":"content_block_start","index":63,"content_block":{"type":"text"}})",
         std::nullopt},
    });
}

TEST(AnthropicStreamTest, FinishingChecksTheStream) {
    struct Case {
        const char* name;
        std::vector<json> events;
        ModelError error;
    };
    const Case cases[] = {
        {"no terminal marker",
         {message_start(), text_delta(0, "hi"), message_delta("end_turn")},
         ModelError::invalid_stream(stream_error::kNoTerminalMarker)},
        {"thinking only",
         {message_start(), block_delta(0, {{"type", "thinking_delta"}, {"thinking", "x"}}), kStop},
         ModelError::invalid_stream(stream_error::kNoTextOrToolCall)},
        {"name of 257 bytes",
         {message_start(),
          block_start(0, {{"type", "tool_use"}, {"id", "a"}, {"name", std::string(257, 'n')}}),
          kStop},
         ModelError::invalid_stream(stream_error::kToolCallBounds)},
        {"blank name",
         {message_start(), block_start(0, {{"type", "tool_use"}, {"id", "a"}, {"name", " \t"}}),
          kStop},
         ModelError::invalid_stream(stream_error::kToolCallBounds)},
        {"blank identifier",
         {message_start(), block_start(0, {{"type", "tool_use"}, {"id", "  "}, {"name", "n"}}),
          kStop},
         ModelError::invalid_stream(stream_error::kToolCallBounds)},
        {"raw text differs",
         {message_start(json::object(), json::array({{{"type", "text"}, {"text", "pre"}}})),
          text_delta(1, "a"), message_delta("end_turn"), kStop},
         ModelError::invalid_stream(stream_error::kContentMismatch)},
        {"raw content above 2 MiB",
         {message_start(), text_delta(0, std::string(2'097'152, 'x')), kStop},
         ModelError::context_window_exceeded(std::nullopt)},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.events);
        ASSERT_FALSE(outcome.fed.error) << c.name << ": " << outcome.fed.error->message();
        ASSERT_FALSE(outcome.finished) << c.name;
        EXPECT_EQ(outcome.finished.error(), c.error)
            << c.name << ": " << outcome.finished.error().message();
    }
}

TEST(AnthropicStreamTest, MalformedToolInputIsKeptRawAndCounted) {
    const auto outcome =
        run({message_start(), block_start(2, {{"type", "tool_use"}, {"name", "edit"}}),
             input_delta(2, R"({"path":)"), message_delta("tool_use"), kStop});
    ASSERT_TRUE(outcome.finished) << outcome.finished.error().message();
    const auto& result = outcome.finished->result;
    EXPECT_EQ(result.malformed_tool_calls, 1u);
    EXPECT_EQ(result.tool_calls, (std::vector<ModelToolCall>{{"tool_2", "edit", nullptr}}));
    EXPECT_EQ(outcome.finished->raw_content[0]["input"], nullptr);
    EXPECT_EQ(outcome.finished->raw_content[0]["_kesto"],
              json::parse(R"({"malformedInputJson":true,"rawInputJson":"{\"path\":"})"));
}

TEST(AnthropicStreamTest, RawToolInputMustEqualTheArgumentsWithIntegersApartFromFloats) {
    // The accepted call keeps the input of content_block_start; a later message_start replaces
    // the raw blocks with the given content.
    const std::pair<json, bool> cases[] = {
        {{{"x", 1}}, true},
        {{{"x", 1.0}}, false},
        {{{"x", 1}, {"y", nullptr}}, false},
        {{{"x", json::array({1})}}, false},
    };
    for (const auto& [raw_input, consistent] : cases) {
        const auto outcome = run(
            {block_start(0,
                         {{"type", "tool_use"}, {"id", "a"}, {"name", "n"}, {"input", {{"x", 1}}}}),
             message_start(
                 json::object(),
                 json::array(
                     {{{"type", "tool_use"}, {"id", "a"}, {"name", "n"}, {"input", raw_input}}})),
             message_delta("tool_use"), kStop});
        if (consistent) {
            ASSERT_TRUE(outcome.finished) << raw_input;
            EXPECT_EQ(outcome.finished->result.tool_calls[0].arguments, json({{"x", 1}}));
        } else {
            ASSERT_FALSE(outcome.finished) << raw_input;
            EXPECT_EQ(outcome.finished.error(),
                      ModelError::invalid_stream(stream_error::kContentMismatch));
        }
    }
}

TEST(AnthropicStreamTest, StopReasonsAndUsageRules) {
    const std::pair<json, FinishReason> reasons[] = {
        {"end_turn", FinishReason::Stop},          {"stop_sequence", FinishReason::Stop},
        {"max_tokens", FinishReason::Length},      {"refusal", FinishReason::ContentFilter},
        {"pause_turn", FinishReason::Interrupted}, {"other", FinishReason::Unknown},
        {nullptr, FinishReason::Unknown},          {7, FinishReason::Unknown},
    };
    for (const auto& [stop, reason] : reasons) {
        const auto outcome = run({message_start({{"input_tokens", 10}}), text_delta(0, "a"),
                                  message_delta(stop), kStop});
        ASSERT_TRUE(outcome.finished) << stop;
        EXPECT_EQ(outcome.finished->result.finish_reason, reason) << stop;
        EXPECT_EQ(outcome.finished->result.usage.serialize().dump(), R"({"inputTokens":10})");
        EXPECT_FALSE(outcome.finished->result.usage.billing);
    }
    const auto one_hour =
        run({message_start({{"input_tokens", 1},
                            {"cache_read_input_tokens", 2},
                            {"cache_creation_input_tokens", 3},
                            {"cache_creation", {{"ephemeral_1h_input_tokens", 3}}}}),
             text_delta(0, "a"), message_delta("end_turn", {{"cache_creation", json::object()}}),
             kStop});
    ASSERT_TRUE(one_hour.finished);
    EXPECT_EQ(one_hour.finished->result.usage.billing, (BillingUsage{1, 2, 3, true}));
}

TEST(AnthropicStreamTest, OutputLimits) {
    // 9 MiB of thinking is too much output, not a context overflow.
    AnthropicSseAccumulator thinking;
    std::optional<ModelError> error;
    const std::string piece(65'536, 't');
    const std::string line =
        "data: " + block_delta(0, {{"type", "thinking_delta"}, {"thinking", piece}}).dump();
    for (int i = 0; i < 144 && !error; ++i) {
        auto deltas = thinking.process_line_events(line);
        if (!deltas) error = deltas.error();
    }
    EXPECT_EQ(error, ModelError::invalid_stream(stream_error::kAnswerTooLarge));

    AnthropicSseAccumulator tool;
    ASSERT_TRUE(
        tool.process_line_events("data: " + input_delta(0, std::string(1'048'576, 'a')).dump()));
    auto over = tool.process_line_events("data: " + input_delta(0, "a").dump());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), ModelError::invalid_stream(stream_error::kToolCallTooLarge));
}

}  // namespace
}  // namespace kesto::models
