#include "kesto-models/event_lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kesto::models {
namespace {

// Every line the buffer yields for `chunks`, the unterminated tail last; or the error's detail.
std::vector<std::string> split(const std::vector<std::string_view>& chunks,
                               std::size_t limit = kMaxEventLineBytes) {
    EventLineBuffer buffer(limit);
    std::vector<std::string> lines;
    for (auto chunk : chunks) {
        buffer.append(chunk);
        while (true) {
            auto line = buffer.next_line();
            if (!line) {
                lines.push_back("error: " + std::string(line.error().detail()));
                return lines;
            }
            if (!*line) break;
            lines.emplace_back(**line);
        }
    }
    if (auto tail = buffer.take_remainder()) lines.push_back("tail: " + *tail);
    return lines;
}

TEST(EventLineBufferTest, AnyCutGivesTheSameLines) {
    // CRLF endings, a blank line, a multi-byte character and a last line without a line feed.
    const std::string stream =
        "event: a\r\ndata: {\"t\":\"h\xc3\xa9\xe2\x82\xac\"}\r\n\r\ndata: x\n\ndata: end";
    const auto whole = split({stream});
    ASSERT_EQ(whole,
              (std::vector<std::string>{"event: a\r", "data: {\"t\":\"h\xc3\xa9\xe2\x82\xac\"}\r",
                                        "\r", "data: x", "", "tail: data: end"}));
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        const std::string_view s(stream);
        EXPECT_EQ(split({s.substr(0, i), s.substr(i)}), whole) << "cut at " << i;
    }
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string_view> chunks;
        std::size_t at = 0;
        while (at < stream.size()) {
            const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 6)(random);
            chunks.push_back(std::string_view(stream).substr(at, n));
            at += n;
        }
        EXPECT_EQ(split(chunks), whole) << "round " << round;
    }
}

TEST(EventLineBufferTest, LinesUpToTheLimitPass) {
    const std::string exact(kMaxEventLineBytes, 'x');
    const std::string over(kMaxEventLineBytes + 1, 'x');
    const std::string oversized = "error: provider emitted an oversized event";
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{exact, "\n"}, {exact}},
        {{exact}, {"tail: " + exact}},
        {{over, "\n"}, {oversized}},
        {{over}, {oversized}},
        // Found in one chunk with its line feed.
        {{over + "\n"}, {oversized}},
        // Short lines before the long one are still handed out first.
        {{"a\n", over}, {"a", oversized}},
    };
    for (const auto& c : cases) {
        const auto lines = split(std::vector<std::string_view>(c.chunks.begin(), c.chunks.end()));
        ASSERT_EQ(lines.size(), c.expected.size());
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i] == c.expected[i]) << i;
    }
}

// Random streams, limits and cuts against the plain reading of the whole stream: every line up
// to the first one past the limit, then the error; else the tail.
TEST(EventLineBufferTest, FuzzedStreamsMatchThePlainSplit) {
    std::mt19937 random(11);
    const char alphabet[] = {'a', 'b', '\r', '\n', '\n', ' ', '\xc3', '\xa9', ':'};
    auto below = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    for (int round = 0; round < 2000; ++round) {
        std::string stream;
        const std::size_t length = below(120);
        for (std::size_t i = 0; i < length; ++i) stream.push_back(alphabet[below(sizeof alphabet)]);
        const std::size_t limit = 1 + below(24);

        std::vector<std::string> expected;
        std::size_t start = 0;
        bool failed = false;
        for (std::size_t end; (end = stream.find('\n', start)) != std::string::npos;
             start = end + 1) {
            if (end - start > limit) {
                failed = true;
                break;
            }
            expected.push_back(stream.substr(start, end - start));
        }
        if (failed || stream.size() - start > limit) {
            expected.push_back("error: provider emitted an oversized event");
        } else if (start < stream.size()) {
            expected.push_back("tail: " + stream.substr(start));
        }

        std::vector<std::string_view> chunks;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min(stream.size() - at, below(2 * limit + 2));
            chunks.push_back(std::string_view(stream).substr(at, n));
            at += n;
        }
        ASSERT_EQ(split(chunks, limit), expected) << "round " << round << " limit " << limit;
    }
}

TEST(EventLineBufferTest, DataPayloads) {
    struct Case {
        std::string_view line;
        std::optional<std::string_view> payload;
    };
    const Case cases[] = {
        {"data: {\"a\":1}", "{\"a\":1}"}, {"data:{}\r", "{}"},
        {"data:  two", " two"},           {"data:", ""},
        {"event: x", std::nullopt},       {": comment", std::nullopt},
        {"Data: x", std::nullopt},        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sse_data_payload(c.line), c.payload) << c.line;
}

}  // namespace
}  // namespace kesto::models
