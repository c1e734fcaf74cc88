#pragma once

// Requests that whole-road tests send the real kesto-agent again and again: opening a project
// folder as a workspace, starting a run on it, and following the run to its terminal event.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_driver.h"

namespace kesto::agent::testing {

// workspace/open of `root` as workspace "w1", read-only by default, with every mutation capability,
// respecting Git's ignore files and leaving out `exclude_globs`.
nlohmann::json workspace_open_params(const std::filesystem::path& root,
                                     nlohmann::json exclude_globs = nlohmann::json::array());

// agent/run.start of run "run-1" over workspace "w1" asking what notes.txt says, with an Anthropic
// model reached by API key on an endpoint that never answers; tests replace what they need.
nlohmann::json run_start_params(const std::string& session_id);

// Reads frames until the run's terminal event, answering credential requests with none. Keeps
// every other frame in arrival order.
std::vector<nlohmann::json> until_terminal(AgentDriver& agent);

}  // namespace kesto::agent::testing
