// Bounded fuzzing of the event-line splitter the streaming driver reads every response body with:
// mutated event streams, cut into random pieces as they arrive from the network, give exactly the
// lines of the whole body split at once, up to the first line over the limit, which is refused.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-models/event_lines.h"
#include "kesto-models/tests/support/event_streams.h"
#include "kesto-support/testing/byte_mutations.h"

namespace kesto::models {
namespace {

using nlohmann::json;

const char* const kFragments[] = {"\n",      "\r\n",    "\r",           "\n\n",       "data:",
                                  "data: ",  "event: ", "data: [DONE]", ":comment\n", "\xff",
                                  "\xc3",    "{",       "\"",           "id: 7\n",    "retry: 1\n",
                                  "data:\r", " ",       "\t",           "data:  x"};

struct Split {
    std::vector<std::string> lines;
    std::optional<std::string> remainder;
    bool oversized = false;
};

// The body split at once: complete lines until one is longer than the limit.
Split split_at_once(std::string_view body, std::size_t limit) {
    Split out;
    for (;;) {
        const std::size_t end = body.find('\n');
        if (end == std::string_view::npos) {
            if (body.size() > limit) {
                out.oversized = true;
            } else if (!body.empty()) {
                out.remainder = std::string(body);
            }
            return out;
        }
        if (end > limit) {
            out.oversized = true;
            return out;
        }
        out.lines.emplace_back(body.substr(0, end));
        body.remove_prefix(end + 1);
    }
}

// The body through the buffer, piece by piece, each line taken as soon as it is complete.
Split split_in_pieces(std::string_view body, std::size_t limit, std::mt19937_64& rng) {
    Split out;
    EventLineBuffer buffer(limit);
    for (std::string_view piece : support::testing::random_pieces(body, rng, 3 * limit)) {
        buffer.append(piece);
        for (;;) {
            auto line = buffer.next_line();
            if (!line) {
                EXPECT_EQ(line.error().message(),
                          ModelError::invalid_stream(stream_error::kOversizedEvent).message());
                out.oversized = true;
                return out;
            }
            if (!*line) break;
            EXPECT_LE((*line)->size(), limit);
            out.lines.emplace_back(**line);
        }
    }
    out.remainder = buffer.take_remainder();
    return out;
}

std::vector<std::string> samples() {
    return {
        testing::anthropic_event_stream(
            {{{"type", "message_start"}, {"message", {{"content", json::array()}}}},
             {{"type", "content_block_delta"},
              {"index", 0},
              {"delta", {{"type", "text_delta"}, {"text", "hi \u00e9\u4e2d"}}}},
             {{"type", "message_stop"}}}),
        testing::chat_completions_event_stream(
            {{{"choices", json::array({{{"index", 0}, {"delta", {{"content", "a"}}}}})}},
             {{"choices", json::array({{{"index", 0}, {"finish_reason", "stop"}}})}}}),
        testing::sse_bytes({{"", "first\nsecond"}, {"ping", ""}, {"", std::string(40, 'x')}}),
        "data: crlf\r\n\r\ndata: no end",
    };
}

TEST(EventLinesFuzzTest, PiecesGiveTheLinesOfTheWholeBody) {
    std::mt19937_64 rng(0x6576656e74);
    const std::vector<std::string> seeds = samples();
    for (int round = 0; round < 4000; ++round) {
        const std::string body =
            support::testing::mutate_bytes(seeds[rng() % seeds.size()], rng, kFragments);
        // Limits around the lengths of the sample lines, so that some lines are just under,
        // at and just over.
        const std::size_t limit = 8 + rng() % 120;
        const Split expected = split_at_once(body, limit);
        const Split actual = split_in_pieces(body, limit, rng);
        ASSERT_EQ(actual.lines, expected.lines) << limit << "\n" << body;
        ASSERT_EQ(actual.oversized, expected.oversized) << limit << "\n" << body;
        if (!expected.oversized) {
            ASSERT_EQ(actual.remainder, expected.remainder) << body;
        }
        // A data line's payload is a suffix of the line, without the field name.
        for (const std::string& line : actual.lines) {
            const auto payload = sse_data_payload(line);
            if (!payload) continue;
            EXPECT_TRUE(line.starts_with("data:")) << line;
            EXPECT_NE(std::string_view(line).find(*payload), std::string_view::npos) << line;
            EXPECT_LE(payload->size() + 5, line.size()) << line;
        }
    }
}

}  // namespace
}  // namespace kesto::models
