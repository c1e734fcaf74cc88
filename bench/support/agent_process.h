#pragma once

// The real kesto-agent over its pipes for the benchmarks that measure a request end to end: a
// private home folder, the handshake, one workspace opened on a folder, and JSON lines exchanged
// in both directions. The agent's requests for a credential are answered with the one given.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-support/subprocess.h"

namespace kesto::bench {

class AgentProcess {
  public:
    // Starts build/bin/kesto-agent beside this program's build/bench folder; `credential` answers
    // "host/credential.get".
    AgentProcess(const std::filesystem::path& workspace_root, std::string credential = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Sends a request and reads until its response; notifications on the way are kept.
    nlohmann::json request(const std::string& method, nlohmann::json params);
    // The next notification, waiting for it.
    nlohmann::json next_notification();
    pid_t pid() const;

  private:
    void write(const nlohmann::json& message);
    // The next message other than a credential request (which is answered).
    nlohmann::json read();

    std::filesystem::path home_;
    std::string credential_;
    std::unique_ptr<support::Subprocess> child_;
    int in_ = -1;
    int out_ = -1;
    std::int64_t id_ = 0;
    std::string buffer_;
    std::vector<nlohmann::json> notifications_;
};

}  // namespace kesto::bench
