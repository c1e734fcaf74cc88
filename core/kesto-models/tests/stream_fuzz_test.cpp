// Bounded fuzzing of the stream accumulators: mutated streams never throw, and what they accept
// keeps the results within their limits.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kesto-models/anthropic_stream.h"
#include "kesto-models/openai_responses_stream.h"
#include "kesto-models/openai_stream.h"
#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/stream_feeding.h"
#include "kesto-support/testing/byte_mutations.h"

namespace kesto::models {
namespace {

using nlohmann::json;

// Fragments that make mutations land on structure rather than only on letters.
const char* const kFuzzFragments[] = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "null",
    "0",
    "-1",
    "1e400",
    "64",
    "\\u0000",
    "\\ud800",
    "\"type\"",
    "\"index\"",
    "\"delta\"",
    "\"text\"",
    "\"tool_use\"",
    "\"function_call\"",
    "\"choices\"",
    "\"usage\"",
    "\"content\"",
    "\"tool_calls\"",
    "\"output\"",
    "\xff",
    "\xc3",
    "\n",
    "\r\n",
    "data: ",
    "data: [DONE]\n",
    "event: x\n",
};

std::string mutate(std::string body, std::mt19937_64& rng) {
    return support::testing::mutate_bytes(std::move(body), rng, kFuzzFragments);
}

template <class Accumulator, class Finish>
void fuzz(const Accumulator& fresh, const std::string& seed_body, Finish finish) {
    std::mt19937_64 rng(0x6b6573746f);
    for (int round = 0; round < 1500; ++round) {
        const std::string body = mutate(seed_body, rng);
        Accumulator accumulator = fresh;
        bool failed = false;
        std::string_view rest = body;
        EXPECT_NO_THROW({
            while (!rest.empty() && !failed) {
                const auto end = rest.find('\n');
                failed = !accumulator.process_line_events(rest.substr(0, end));
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            }
            if (!failed) {
                const std::optional<ModelResult> result = finish(std::move(accumulator));
                if (result) {
                    EXPECT_LE(result->answer.size(), kMaxAnswerBytes);
                    EXPECT_LE(result->tool_calls.size(), kMaxStreamIndex + 1);
                    EXPECT_LE(result->malformed_tool_calls, result->tool_calls.size());
                    EXPECT_TRUE(!result->answer.empty() || !result->tool_calls.empty());
                    // The result and its log record can be written.
                    result->serialize().dump();
                    if (result->llm_log_payload)
                        result->llm_log_payload->dump(-1, ' ', false,
                                                      json::error_handler_t::strict);
                }
            }
        }) << body;
    }
}

TEST(StreamFuzzTest, Anthropic) {
    const std::string body = testing::anthropic_event_stream(
        {{{"type", "message_start"},
          {"message", {{"content", json::array()}, {"usage", {{"input_tokens", 1}}}}}},
         {{"type", "content_block_start"},
          {"index", 0},
          {"content_block", {{"type", "text"}, {"text", ""}}}},
         {{"type", "content_block_delta"},
          {"index", 0},
          {"delta", {{"type", "text_delta"}, {"text", "hi"}}}},
         {{"type", "content_block_start"},
          {"index", 1},
          {"content_block", {{"type", "tool_use"}, {"id", "t"}, {"name", "n"}}}},
         {{"type", "content_block_delta"},
          {"index", 1},
          {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"a\":[1]}"}}}},
         {{"type", "content_block_delta"},
          {"index", 2},
          {"delta", {{"type", "citations_delta"}, {"citation", {{"x", 1}}}}}},
         {{"type", "message_delta"},
          {"delta", {{"stop_reason", "tool_use"}}},
          {"usage", {{"output_tokens", 2}}}},
         {{"type", "message_stop"}}});
    fuzz(AnthropicSseAccumulator(), body,
         [](AnthropicSseAccumulator&& a) -> std::optional<ModelResult> {
             auto finished = std::move(a).finish_with_continuation(true);
             if (!finished) return std::nullopt;
             return std::move(finished->result);
         });
}

TEST(StreamFuzzTest, Responses) {
    const json call = {
        {"type", "function_call"}, {"call_id", "c"}, {"name", "n"}, {"arguments", "{}"}};
    const std::string body = testing::responses_event_stream(
        {{{"type", "response.output_text.delta"}, {"delta", "hi"}},
         {{"type", "response.output_item.added"}, {"output_index", 1}, {"item", call}},
         {{"type", "response.function_call_arguments.delta"}, {"output_index", 1}, {"delta", "{}"}},
         {{"type", "response.completed"},
          {"response",
           {{"output",
             json::array({{{"type", "message"},
                           {"content", json::array({{{"type", "output_text"}, {"text", "hi"}}})}},
                          call})},
            {"usage", {{"input_tokens", 3}, {"input_tokens_details", {{"cached_tokens", 1}}}}}}}}});
    fuzz(ResponsesSseAccumulator(), body,
         [](ResponsesSseAccumulator&& a) -> std::optional<ModelResult> {
             auto finished = std::move(a).finish_with_log(true);
             if (!finished) return std::nullopt;
             return std::move(finished->result);
         });
}

TEST(StreamFuzzTest, ChatCompletions) {
    const std::string body = testing::chat_completions_event_stream(
        {{{"id", "x"},
          {"choices",
           json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "hi"}}}}})}},
         {{"choices",
           json::array(
               {{{"index", 0},
                 {"delta",
                  {{"tool_calls",
                    json::array({{{"index", 0},
                                  {"id", "c"},
                                  {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}}}}})}},
         {{"choices",
           json::array(
               {{{"index", 1}, {"delta", {{"content", "other"}}}, {"finish_reason", "stop"}}})}},
         {{"choices", json::array()},
          {"usage", {{"prompt_tokens", 3}, {"prompt_cache_miss_tokens", 1}}}}});
    fuzz(ChatSseAccumulator(true), body, [](ChatSseAccumulator&& a) -> std::optional<ModelResult> {
        auto finished = std::move(a).finish_with_log();
        if (!finished) return std::nullopt;
        return std::move(*finished);
    });
}

}  // namespace
}  // namespace kesto::models

namespace kesto::models {
namespace {

// Lines of plain text are read without a document unless the log is captured; both ways must
// give the same deltas, errors and result.
struct ChatRun {
    std::vector<std::string> deltas;
    std::optional<ModelError> error;
    std::optional<ModelResult> result;
    friend bool operator==(const ChatRun&, const ChatRun&) = default;
};

ChatRun run_chat(std::string_view body, bool log) {
    ChatSseAccumulator accumulator(log);
    ChatRun out;
    while (!body.empty()) {
        const auto end = body.find('\n');
        auto deltas = accumulator.process_line_events(body.substr(0, end));
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (!deltas) {
            out.error = deltas.error();
            return out;
        }
        for (const auto& delta : *deltas) out.deltas.push_back(testing::render_delta(delta));
    }
    auto finished = std::move(accumulator).finish_with_log();
    if (!finished) {
        out.error = finished.error();
    } else {
        finished->llm_log_payload.reset();
        out.result = std::move(*finished);
    }
    return out;
}

TEST(StreamFuzzTest, ChatLinesReadWithoutADocumentMatchTheFullReading) {
    const std::string lines[] = {
        R"(data: {"choices":[{"index":0,"delta":{"reasoning_content":"a\"b\\c\/d\b\f\n\r\t"},"finish_reason":null}]})",
        R"(data: {"choices":[{"delta":{"content":"x"},"delta":{"reasoning":"y"}}]})",
        R"(data: {"choices":[{"delta":{"content":"x"}}],"choices":[{"finish_reason":"stop"}]})",
        R"(data: {"choices":[{"delta":{"content":"x","content":7}}]})",
        R"(data: {"choices":[{"delta":{"content":"\u00e9"}}]})",
        R"(data: {"choices":{"0":{"delta":{"content":"keyed"}}}})",
        R"(data: {"choices":[7,{"delta":{"content":"second"}}]})",
        R"(data: {"choices":[{"delta":[1,2]}],"created":1.5e3,"n":-0,"x":[true,false,null,{}]})",
        R"(data: {"choices":[{"delta":{"content":"a"}}]} trailing)",
        R"(data: {"choices":[{"delta":{"content":"a"}}],})",
        R"(data: {"choices":[{"delta":{"content":"a	tab"}}]})",
        R"(data: {"choices":[{"delta":{"content":"a"}}],"n":01})",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})",
        R"(data: {"choices":[],"usage":{"prompt_tokens":3}})",
        R"(data: {"choices":[{"delta":{"reasoning":"r","reasoning_content":null}}]})",
        R"(data: {"a":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]],"choices":[{"delta":{"content":"deep"}}]})",
        R"(data: {"choices":[{"finish_reason":"length","delta":{"content":"z"}}]})",
        R"(data: {"usage":null,"choices":[{"delta":{"content":"u"}}],"usage":null})",
        R"(data: {"usage":null,"choices":[{"delta":{"content":"u"}}],"usage":{"prompt_tokens":1}})",
        R"(data: {"usage":{"prompt_tokens":2},"choices":[{"delta":{"content":"u"}}],"usage":null})",
        "data: [DONE]",
    };
    for (const auto& line : lines) {
        const std::string body = line + "\n";
        EXPECT_EQ(run_chat(body, false), run_chat(body, true)) << line;
    }
    std::mt19937_64 rng(7);
    std::string seed_body;
    for (const auto& line : lines) seed_body += line + "\n";
    for (int round = 0; round < 3000; ++round) {
        const std::string body = mutate(seed_body, rng);
        EXPECT_EQ(run_chat(body, false), run_chat(body, true)) << body;
    }
}

}  // namespace
}  // namespace kesto::models
