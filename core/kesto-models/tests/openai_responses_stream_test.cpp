#include "kesto-models/openai_responses_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/stream_feeding.h"

namespace kesto::models {
namespace {

using nlohmann::json;
using testing::feed_body;
using testing::responses_event_stream;

json stream_text_delta(std::string text) {
    return {{"type", "response.output_text.delta"}, {"delta", text}};
}
json function_call(std::string id, std::string name, std::string arguments) {
    return {{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", arguments}};
}
json message_item(std::string text) {
    return {{"type", "message"},
            {"role", "assistant"},
            {"content", json::array({{{"type", "output_text"}, {"text", text}}})}};
}
json completed(json output, json usage = nullptr, std::string type = "response.completed") {
    json response = {{"id", "resp_1"}, {"status", "completed"}, {"output", output}};
    if (!usage.is_null()) response["usage"] = usage;
    return {{"type", type}, {"response", response}};
}
json item_added(std::uint64_t index, json item) {
    return {{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}};
}
json arguments_delta(std::uint64_t index, std::string delta) {
    return {{"type", "response.function_call_arguments.delta"},
            {"output_index", index},
            {"delta", delta}};
}

auto stream_run(const std::vector<json>& events, bool log = false) {
    return testing::feed_and_finish(ResponsesSseAccumulator(), responses_event_stream(events),
                                    [log](ResponsesSseAccumulator&& accumulator) {
                                        return std::move(accumulator).finish_with_log(log);
                                    });
}

TEST(ResponsesStreamTest, FoldsTextReasoningToolCallsAndTheTerminalResponse) {
    const json reasoning = {{"type", "reasoning"}, {"id", "rs_1"}, {"summary", json::array()}};
    const json output = json::array({reasoning,
                                     message_item("Hi"),
                                     function_call("c1", "read", R"({"path":"a"})"),
                                     {{"type", "web_search_call"}}});
    const auto outcome =
        stream_run({{{"type", "response.created"}},
                    {{"type", "response.reasoning_summary_text.delta"}, {"delta", "think"}},
                    stream_text_delta("H"),
                    stream_text_delta("i"),
                    item_added(2, function_call("c1", "read", "")),
                    arguments_delta(2, R"({"path":)"),
                    arguments_delta(2, R"("a"})"),
                    completed(output, {{"input_tokens", 100},
                                       {"output_tokens", 9},
                                       {"input_tokens_details", {{"cached_tokens", 30}}}})},
                   true);
    ASSERT_FALSE(outcome.fed.error) << outcome.fed.error->message();
    EXPECT_EQ(
        outcome.fed.deltas,
        (std::vector<std::string>{
            "reasoning:think", "text:H", "text:i",
            R"(usage:{"cacheHitInputTokens":30,"cacheMissInputTokens":70,"inputTokens":100,"outputTokens":9})"}));
    ASSERT_TRUE(outcome.finished) << outcome.finished.error().message();
    const auto& result = outcome.finished->result;
    EXPECT_EQ(result.answer, "Hi");
    EXPECT_EQ(result.finish_reason, FinishReason::ToolCalls);
    EXPECT_EQ(result.tool_calls, (std::vector<ModelToolCall>{{"c1", "read", {{"path", "a"}}}}));
    EXPECT_EQ(result.usage.billing, (BillingUsage{70, 30, 0, false}));
    EXPECT_EQ(outcome.finished->continuation_items,
              (std::vector<json>{output[0], output[1], output[2]}));
    ASSERT_TRUE(result.llm_log_payload);
    EXPECT_EQ(
        result.llm_log_payload->dump(),
        json({{"api", "openai.responses"},
              {"assembledFromStream", true},
              {"stage", "provider"},
              {"body",
               completed(output, {{"input_tokens", 100},
                                  {"output_tokens", 9},
                                  {"input_tokens_details", {{"cached_tokens", 30}}}})["response"]},
              {"_kesto",
               {{"cacheHitInputTokens", 30},
                {"cacheMissInputTokens", 70},
                {"malformedToolCalls", 0}}}})
            .dump());
}

TEST(ResponsesStreamTest, LinesThatYieldNothingOrFail) {
    testing::expect_line_outcomes<ResponsesSseAccumulator>({
        {"data: [DONE]", std::nullopt},
        {"data:  [DONE]  ", std::nullopt},
        {"event: response.completed", std::nullopt},
        {": comment", std::nullopt},
        {"", std::nullopt},
        {R"(data: {"type":"response.in_progress"})", std::nullopt},
        {R"(data: "text")", std::nullopt},
        {R"(data: {"type":"response.output_text.delta","delta":7})", std::nullopt},
        {"data: {", stream_error::kInvalidJson},
        {"data: \xc3", stream_error::kNotUtf8},
        {R"(data: {"type":"error"})", stream_error::kFailedResponse},
        {R"(data: {"type":"response.failed","response":{}})", stream_error::kFailedResponse},
        {R"(data: {"type":"response.completed"})", stream_error::kTerminalWithoutResponse},
        {R"(data: {"type":"response.output_item.added","output_index":63,"item":{}})",
         std::nullopt},
        {R"(data: {"type":"response.output_item.added","output_index":64,"item":{}})",
         stream_error::kTooManyOutputItems},
        {R"(data: {"type":"response.completed","response":{"output":[)" + std::string(64 * 3, ' ') +
             R"(]}})",
         std::nullopt},
    });
    // The 65th element of a terminal output may not be a function call.
    json output = json::array();
    for (int i = 0; i < 64; ++i) output.push_back(message_item(""));
    output.push_back(function_call("c", "n", "{}"));
    ResponsesSseAccumulator accumulator;
    auto deltas = accumulator.process_line_events("data: " + completed(output).dump());
    ASSERT_FALSE(deltas);
    EXPECT_EQ(deltas.error(), ModelError::invalid_stream(stream_error::kTooManyToolCalls));
}

TEST(ResponsesStreamTest, FinishingSettlesTheResult) {
    struct Case {
        const char* name;
        std::vector<json> events;
        support::Expected<FinishReason, ModelError> outcome;
        std::uint64_t malformed = 0;
        bool items = false;
    };
    const auto invalid = [](std::string_view text) {
        return support::unexpected(ModelError::invalid_stream(text));
    };
    const json incomplete_length = {
        {"type", "response.incomplete"},
        {"response",
         {{"status", "incomplete"}, {"incomplete_details", {{"reason", "max_output_tokens"}}}}}};
    const Case cases[] = {
        {"no terminal response",
         {stream_text_delta("a")},
         invalid(stream_error::kNoTerminalResponse)},
        {"streamed equals terminal",
         {stream_text_delta("ab"), completed(json::array({message_item("ab")}))},
         FinishReason::Stop},
        {"terminal text only", {completed(json::array({message_item("ab")}))}, FinishReason::Stop},
        {"terminal text differs",
         {stream_text_delta("ab"), completed(json::array({message_item("abc")}))},
         invalid(stream_error::kTerminalTextMismatch)},
        {"incomplete by length", {stream_text_delta("a"), incomplete_length}, FinishReason::Length},
        {"incomplete status, filtered",
         {stream_text_delta("a"),
          {{"type", "response.completed"},
           {"response",
            {{"status", "incomplete"}, {"incomplete_details", {{"reason", "content_filter"}}}}}}},
         FinishReason::ContentFilter},
        {"incomplete without reason",
         {stream_text_delta("a"), {{"type", "response.incomplete"}, {"response", json::object()}}},
         FinishReason::Interrupted},
        {"nothing", {completed(json::array())}, invalid(stream_error::kNoTextOrToolCall)},
        {"empty arguments are malformed",
         {item_added(0, function_call("c", "n", "")), completed(json::array())},
         FinishReason::ToolCalls,
         1},
        {"array arguments are malformed",
         {item_added(0, function_call("c", "n", "[1]")), completed(json::array())},
         FinishReason::ToolCalls,
         1},
        {"blank identifier",
         {item_added(0, function_call(" ", "n", "{}")), completed(json::array())},
         invalid(stream_error::kToolCallBounds)},
        {"incomplete with tool calls",
         {item_added(0, function_call("c", "n", "{}")),
          {{"type", "response.incomplete"},
           {"response", {{"output", json::array({function_call("c", "n", "{}")})}}}}},
         FinishReason::ToolCalls,
         0,
         true},
        {"continuation without output",
         {item_added(0, function_call("c", "n", "{}")), completed(nullptr)},
         invalid(stream_error::kContinuationMismatch)},
        {"continuation with another identifier",
         {item_added(0, function_call("c", "n", "{}")),
          completed(json::array({message_item(""), function_call("d", "n", "{}")}))},
         invalid(stream_error::kContinuationMismatch)},
        {"continuation with other arguments",
         {arguments_delta(0, R"({"a":1})"),
          item_added(0, function_call("c", "n", "")),
          {{"type", "response.completed"},
           {"response", {{"output", json::array({function_call("c", "n", "")})}}}}},
         invalid(stream_error::kContinuationMismatch)},
        {"continuation call without identifier",
         {item_added(0, function_call("c", "n", "{}")),
          {{"type", "response.completed"},
           {"response", {{"output", json::array({{{"type", "function_call"}, {"name", "n"}}})}}}}},
         invalid(stream_error::kInvalidContinuationCall)},
    };
    for (const auto& c : cases) {
        const auto outcome = stream_run(c.events);
        if (!c.outcome && outcome.fed.error) {
            EXPECT_EQ(*outcome.fed.error, c.outcome.error()) << c.name;
            continue;
        }
        ASSERT_FALSE(outcome.fed.error) << c.name << ": " << outcome.fed.error->message();
        if (!c.outcome) {
            ASSERT_FALSE(outcome.finished) << c.name;
            EXPECT_EQ(outcome.finished.error(), c.outcome.error())
                << c.name << ": " << outcome.finished.error().message();
            continue;
        }
        ASSERT_TRUE(outcome.finished) << c.name << ": " << outcome.finished.error().message();
        EXPECT_EQ(outcome.finished->result.finish_reason, *c.outcome) << c.name;
        EXPECT_EQ(outcome.finished->result.malformed_tool_calls, c.malformed) << c.name;
        EXPECT_EQ(outcome.finished->continuation_items.has_value(), c.items) << c.name;
    }
}

TEST(ResponsesStreamTest, ContinuationItemsAreBoundedAtTwoMebibytes) {
    // Items of exactly the size wanted, padded by a reasoning item's identifier.
    const auto padded = [](std::size_t size) {
        json reasoning = {{"type", "reasoning"}, {"id", ""}};
        const json call = function_call("c", "n", "{}");
        reasoning["id"] = std::string(size - call.dump().size() - reasoning.dump().size(), 'r');
        return std::vector<json>{item_added(1, call), completed(json::array({reasoning, call}))};
    };
    auto accepted = stream_run(padded(2'097'152));
    ASSERT_TRUE(accepted.finished) << accepted.finished.error().message();
    auto refused = stream_run(padded(2'097'153));
    ASSERT_FALSE(refused.finished);
    EXPECT_EQ(refused.finished.error(), ModelError::context_window_exceeded(std::nullopt));
}

TEST(ResponsesStreamTest, UsageAndLimits) {
    auto usage = stream_run(
        {stream_text_delta("a"),
         completed(json::array(),
                   {{"input_tokens", 100}, {"input_tokens_details", {{"cached_tokens", 120}}}})});
    ASSERT_TRUE(usage.finished);
    EXPECT_EQ(usage.finished->result.usage.serialize().dump(), R"({"inputTokens":100})");
    EXPECT_FALSE(usage.finished->result.usage.billing);

    ResponsesSseAccumulator answer;
    ASSERT_TRUE(answer.process_line_events("data: " +
                                           stream_text_delta(std::string(8'388'607, 'a')).dump()));
    ASSERT_TRUE(answer.process_line_events("data: " + stream_text_delta("b").dump()));
    auto over = answer.process_line_events("data: " + stream_text_delta("c").dump());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), ModelError::invalid_stream(stream_error::kAnswerTooLarge));

    // An argument delta creates its call; a later item's arguments replace the text.
    ResponsesSseAccumulator tool;
    ASSERT_TRUE(tool.process_line_events("data: " + arguments_delta(3, "{\"x").dump()));
    ASSERT_TRUE(
        tool.process_line_events("data: " + json({{"type", "response.output_item.done"},
                                                  {"output_index", 3},
                                                  {"item", function_call("c", "n", R"({"y":2})")}})
                                                .dump()));
    ASSERT_TRUE(tool.process_line_events(
        "data: " + completed(json::array({message_item(""), message_item(""), message_item(""),
                                          function_call("c", "n", R"({ "y" : 2 })")}))
                       .dump()));
    auto finished = std::move(tool).finish_with_log(false);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->result.tool_calls, (std::vector<ModelToolCall>{{"c", "n", {{"y", 2}}}}));

    ResponsesSseAccumulator large;
    ASSERT_TRUE(large.process_line_events(
        "data: " + item_added(0, function_call("c", "n", std::string(10'485'758, 'a'))).dump()));
    auto too_large = large.process_line_events("data: " + arguments_delta(0, "a").dump());
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), ModelError::invalid_stream(stream_error::kToolCallTooLarge));
}

}  // namespace
}  // namespace kesto::models
