#pragma once

// Event-stream bodies in the three streaming formats that model services answer with, built from
// lists of events. Small and generic on purpose: each takes the events a test scripts and
// writes the bytes a service would send.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesto::models::testing {

struct SseEvent {
    std::string event;  // the "event:" field; empty leaves it out
    std::string data;   // one "data:" line per line of this text
};

// "event: <name>\n" (when named), "data: <line>\n" per data line, and a blank line per event.
std::string sse_bytes(const std::vector<SseEvent>& events);

// Anthropic Messages: each event named by its "type" member, with its compact JSON as data.
std::string anthropic_event_stream(const std::vector<nlohmann::json>& events);
// A whole Anthropic Messages answer of one text block ending the turn.
std::string anthropic_text_answer(std::string_view text);
// OpenAI Responses: the same shape as Anthropic's (named by "type").
std::string responses_event_stream(const std::vector<nlohmann::json>& events);
// Chat completions: unnamed "data:" events, each chunk as compact JSON, then "data: [DONE]"
// unless `done` is false.
std::string chat_completions_event_stream(const std::vector<nlohmann::json>& chunks,
                                          bool done = true);

}  // namespace kesto::models::testing
