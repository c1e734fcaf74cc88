#include "kesto-models/tests/support/event_streams.h"

namespace kesto::models::testing {

std::string sse_bytes(const std::vector<SseEvent>& events) {
    std::string out;
    for (const auto& event : events) {
        if (!event.event.empty()) out += "event: " + event.event + "\n";
        std::size_t start = 0;
        while (true) {
            const std::size_t end = event.data.find('\n', start);
            out += "data: ";
            out += event.data.substr(start,
                                     end == std::string::npos ? std::string::npos : end - start);
            out += "\n";
            if (end == std::string::npos) break;
            start = end + 1;
        }
        out += "\n";
    }
    return out;
}

namespace {

std::string typed_event_stream(const std::vector<nlohmann::json>& events) {
    std::vector<SseEvent> out;
    out.reserve(events.size());
    for (const auto& event : events) {
        const auto type = event.find("type");
        out.push_back({type != event.end() && type->is_string() ? type->get<std::string>() : "",
                       event.dump()});
    }
    return sse_bytes(out);
}

}  // namespace

std::string anthropic_event_stream(const std::vector<nlohmann::json>& events) {
    return typed_event_stream(events);
}

std::string anthropic_text_answer(std::string_view text) {
    return anthropic_event_stream(
        {{{"type", "message_start"},
          {"message",
           {{"id", "m"}, {"content", nlohmann::json::array()}, {"usage", {{"input_tokens", 1}}}}}},
         {{"type", "content_block_start"},
          {"index", 0},
          {"content_block", {{"type", "text"}, {"text", ""}}}},
         {{"type", "content_block_delta"},
          {"index", 0},
          {"delta", {{"type", "text_delta"}, {"text", text}}}},
         {{"type", "content_block_stop"}, {"index", 0}},
         {{"type", "message_delta"},
          {"delta", {{"stop_reason", "end_turn"}}},
          {"usage", {{"output_tokens", 1}}}},
         {{"type", "message_stop"}}});
}

std::string responses_event_stream(const std::vector<nlohmann::json>& events) {
    return typed_event_stream(events);
}

std::string chat_completions_event_stream(const std::vector<nlohmann::json>& chunks, bool done) {
    std::vector<SseEvent> out;
    out.reserve(chunks.size() + 1);
    for (const auto& chunk : chunks) out.push_back({"", chunk.dump()});
    if (done) out.push_back({"", "[DONE]"});
    return sse_bytes(out);
}

}  // namespace kesto::models::testing
