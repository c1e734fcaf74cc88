// The real agent's runtime log file: a warning is there even when the agent is killed right after
// logging it, and the ordinary lines are there once the agent has stopped.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "agent_driver.h"

namespace kesto::agent::testing {
namespace {

class RuntimeLogFile : public ::testing::Test {
  protected:
    // Every runtime file, oldest day first (a test may run across midnight).
    static std::string runtime_log_text(const std::filesystem::path& log_folder) {
        std::set<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(log_folder / "runtime")) {
            files.insert(entry.path());
        }
        std::string text;
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }
};

// Each frame is logged at warn before its answer is sent; the agent is killed as soon as the
// answer arrives, before its writer's gathering period could have passed.
TEST_F(RuntimeLogFile, AWarningSurvivesAKillRightAfterTheAnswer) {
    struct Case {
        const char* name;
        const char* frame;
        const char* logged;
    };
    const Case cases[] = {
        {"not JSON", "{\"jsonrpc\":", " WARN kesto_agent::app: protocol message rejected"},
        {"not UTF-8", "\xff\xfe", " WARN kesto_agent::app: protocol frame was not UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentDriver agent;
        agent.write_line(c.frame);
        const nlohmann::json answer = agent.read_frame();
        ASSERT_EQ(answer["error"]["code"], -32700) << answer.dump();
        ASSERT_TRUE(agent.process().kill_process(SIGKILL));
        const auto status = agent.wait();
        ASSERT_TRUE(status);
        ASSERT_EQ(*status, support::ExitStatus::signaled(SIGKILL)) << agent.standard_error();

        const std::string text = runtime_log_text(agent.log_folder());
        const auto warning = text.find(c.logged);
        EXPECT_NE(warning, std::string::npos) << text;
        // What was logged before the warning went out with it, in order.
        const auto starting = text.find("INFO kesto_agent::app: kesto-agent starting");
        EXPECT_LT(starting, warning) << text;
    }
}

TEST_F(RuntimeLogFile, InfoLinesAreInTheFileAfterACleanExit) {
    AgentDriver agent;
    agent.handshake();
    agent.close_stdin();
    const auto status = agent.wait();
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, support::ExitStatus::exited(0)) << agent.standard_error();

    const std::string text = runtime_log_text(agent.log_folder());
    const auto received = text.find(
        "INFO kesto_agent::app: RPC request received category=rpc "
        "rpc_id=init method=initialize direction=inbound");
    const auto stopped = text.find("INFO kesto_agent::app: kesto-agent stopped cleanly");
    EXPECT_NE(received, std::string::npos) << text;
    EXPECT_NE(stopped, std::string::npos) << text;
    EXPECT_LT(received, stopped) << text;
}

}  // namespace
}  // namespace kesto::agent::testing
