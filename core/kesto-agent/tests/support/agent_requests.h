#pragma once

// Requests that whole-road tests send the real kesto-agent again and again: starting a run on
// workspace "w1" and following the run to its terminal event.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_driver.h"

namespace kesto::agent::testing {

// agent/run.start of run "run-1" over workspace "w1" asking what notes.txt says, with an Anthropic
// model reached by API key on an endpoint that never answers; tests replace what they need.
nlohmann::json run_start_params(const std::string& session_id);

// Everything one run sent up to and including its terminal agent/event.
struct RunFrames {
    std::vector<nlohmann::json> frames;
    std::vector<nlohmann::json> events;  // the run's agent/event params, in arrival order
    std::size_t credential_requests = 0;

    const nlohmann::json* terminal() const;
    std::string terminal_type() const;
};

// Reads frames until the terminal agent/event of `run_id`, answering host/credential.get with
// `credential` (none when empty) and declining any consent request. The frames an earlier
// request skipped while it waited for its reply are read first.
RunFrames read_run(AgentDriver& agent, const std::string& run_id, const std::string& credential,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// Answers the agent's host requests (and drops other frames, the skipped ones first) until `done`
// holds; false when the limit passes first.
bool serve_host_until(AgentDriver& agent, const std::function<bool()>& done,
                      const std::string& credential,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace kesto::agent::testing
