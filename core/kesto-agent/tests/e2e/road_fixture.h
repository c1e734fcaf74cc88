#pragma once

// What the end-to-end tests share: the three model wire formats as a table of scripted turns,
// a small C++ project in a real git repository, a home folder that outlives one agent process,
// and the frames of one run read up to its terminal event with the host's answers given.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_driver.h"
#include "agent_requests.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::agent::testing {

inline constexpr const char* kWorkspaceId = "w1";
inline constexpr const char* kApiKey = "sk-road-7f3a9c1e5b2d4068";

struct ScriptedCall {
    std::string id;
    std::string name;
    nlohmann::json arguments;
};

// One model wire format: how a turn is scripted, and how a request carries the key and a tool
// result back.
struct WireFormat {
    const char* name;
    const char* api_type;  // the run's "apiType"
    const char* target;    // the request path the provider posts to
    std::string (*tool_turn)(const std::vector<ScriptedCall>& calls);
    std::string (*answer_turn)(const std::string& text);
    // The text the request returned for the tool call, if it carries one.
    std::optional<std::string> (*tool_result)(const nlohmann::json& body, const std::string& id);
    // The header that carries the key and its expected value.
    const char* key_header;
    std::string (*key_value)();
};

const std::vector<WireFormat>& wire_formats();
std::string wire_format_name(const WireFormat& format);  // for test names
void PrintTo(const WireFormat& format, std::ostream* out);

// A C++ project with a compilation database in a git repository: two commits and one
// uncommitted change (in lib.cpp).
struct RoadProject {
    RoadProject();
    std::filesystem::path root;  // canonical

  private:
    workspace::testing::TempFolder folder_;
};

// The folder below which the agent keeps its sessions, logs and data; it survives restarts.
class AgentHome {
  public:
    AgentHome();
    ~AgentHome();
    AgentHome(const AgentHome&) = delete;
    AgentHome& operator=(const AgentHome&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }
    // An agent on this home, through its handshake and workspace/open of `root`.
    std::unique_ptr<AgentDriver> start(const std::filesystem::path& root);

  private:
    workspace::testing::TempFolder folder_;
};

// The settings of a run against `endpoint` in this wire format.
nlohmann::json run_settings(const WireFormat& format, const std::string& endpoint,
                            bool record_llm_log = true, std::uint64_t wall_time_ms = 120000);

// Sends a request and reads until its reply, keeping the notifications that came before it.
nlohmann::json request_noting(AgentDriver& agent, const std::string& id, const std::string& method,
                              nlohmann::json params, std::vector<nlohmann::json>& notifications);

// The request's result; a test failure (with the reply) when it is an error.
nlohmann::json result_of(const nlohmann::json& reply);

// Every regular file below `folder` whose bytes contain `needle`.
std::vector<std::filesystem::path> files_containing(const std::filesystem::path& folder,
                                                    const std::string& needle);

// A session request's parameters: `extra` with the road's workspace and the session.
inline nlohmann::json session_params(const std::string& session_id,
                                     nlohmann::json extra = nlohmann::json::object()) {
    extra["workspaceId"] = kWorkspaceId;
    extra["sessionId"] = session_id;
    return extra;
}

}  // namespace kesto::agent::testing
