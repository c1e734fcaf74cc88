#pragma once

// Requests that whole-road tests send the real kesto-agent again and again: starting a run on
// workspace "w1" and following the run to its terminal event.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_driver.h"

namespace kesto::agent::testing {

// agent/run.start of run "run-1" over workspace "w1" asking what notes.txt says, with an Anthropic
// model reached by API key on an endpoint that never answers; tests replace what they need.
nlohmann::json run_start_params(const std::string& session_id);

// Reads frames until the run's terminal event, answering credential requests with none. Keeps
// every other frame in arrival order.
std::vector<nlohmann::json> until_terminal(AgentDriver& agent);

}  // namespace kesto::agent::testing
