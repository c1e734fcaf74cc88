#include "kesto-models/tests/support/event_streams.h"

#include <gtest/gtest.h>

namespace kesto::models::testing {
namespace {

TEST(EventStreamsTest, WriteTheWireFormats) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {sse_bytes({{"ping", "a\nb"}, {"", ""}}), "event: ping\ndata: a\ndata: b\n\ndata: \n\n"},
        {anthropic_event_stream({{{"type", "message_stop"}}}),
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
        {responses_event_stream({{{"type", "response.completed"}, {"response", {{"id", "r"}}}}}),
         "event: response.completed\ndata: "
         "{\"response\":{\"id\":\"r\"},\"type\":\"response.completed\"}\n\n"},
        {chat_completions_event_stream({{{"choices", nlohmann::json::array()}}}),
         "data: {\"choices\":[]}\n\ndata: [DONE]\n\n"},
        {chat_completions_event_stream({}, false), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected);
}

}  // namespace
}  // namespace kesto::models::testing
