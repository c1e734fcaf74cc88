#pragma once

// Random conversation records from a seeded generator, for round-trip and fuzz tests here and in
// the session store. Texts mix quotation marks, reverse solidi, control characters and non-ASCII
// letters; every text is well-formed UTF-8, so a record reads back equal to itself.

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-models/agent_message.h"

namespace kesto::models::testing {

class AgentMessageSamples {
  public:
    explicit AgentMessageSamples(std::uint64_t seed) : random_(seed) {}

    // A record of the given role (0 to 5, in the reader's order).
    AgentMessage message(std::size_t role);
    AgentMessage message() { return message(below(6)); }

    ContextCheckpointV1 checkpoint();
    RuntimeNoticeMetadata notice();
    AgentImage image();
    AgentToolCall tool_call();
    nlohmann::json value(int depth = 3);
    std::string text(std::size_t max_length = 12);
    // One in ten: random bytes; else `valid` with one to three bytes changed, cut or inserted.
    std::string damaged(std::string valid);

    std::size_t below(std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
    }
    bool coin() { return below(2) == 1; }
    std::mt19937_64& engine() { return random_; }

  private:
    std::mt19937_64 random_;
};

}  // namespace kesto::models::testing
