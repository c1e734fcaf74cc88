// What a misbehaving language server leaves in the agent's log file: each event with the fields
// the language service gave it.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_driver.h"
#include "kesto-language-service/tests/support/fake_language_server.h"

namespace kesto::agent::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class LanguageServerLog : public ::testing::Test {
  protected:
    void SetUp() override {
        base = fs::canonical(folder.path());
        root = base / "ws";
        fs::create_directories(root);
        std::ofstream(root / "main.cpp") << "int main() { return 0; }\n";
    }

    // Every line of the agent's runtime log files.
    std::vector<std::string> runtime_log_lines(const AgentDriver& agent) const {
        std::vector<std::string> lines;
        for (const auto& file : fs::directory_iterator(agent.log_folder() / "runtime")) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
        return lines;
    }

    lsp::testing::TempFolder folder;
    fs::path base, root;
};

TEST_F(LanguageServerLog, TheLanguageServiceEventsKeepTheirFields) {
    // Asked for a definition, the server asks to edit the workspace and writes 100,000 bytes to its
    // standard error; once the agent has refused the edit, it announces a frame above the 8 MiB
    // limit. (The refusal comes first so that the two never share one read of the server's output.)
    const fs::path release = base / "release";
    lsp::testing::FakeServerScript script(base);
    script.on("initialize",
              json::array({{{"reply", {{"capabilities", {{"definitionProvider", true}}}}}}}));
    script.on("textDocument/definition",
              json::array({{{"send",
                             {{"jsonrpc", "2.0"},
                              {"id", 8},
                              {"method", "workspace/applyEdit"},
                              {"params", {{"edit", json::object()}}}}}},
                           {{"stderr_bytes", 100000}},
                           {{"wait_file", release.string()}},
                           {{"raw", "Content-Length: 8388609\r\n\r\n"}}}));
    script.install_as(base / "bin", "clangd");

    AgentDriver agent(AgentDriver::Options{
        .environment = {{"PATH", (base / "bin").string() + ":/usr/bin:/bin"},
                        {"HOME", (base / "home").string()},
                        {"XDG_CACHE_HOME", (base / "cache").string()},
                        {"XDG_DATA_HOME", (base / "data").string()},
                        {"KESTO_LOG_LEVEL", "info,kesto_language_service=debug"}}});
    agent.handshake();
    ASSERT_TRUE(
        agent.request("open", "workspace/open", workspace_open_params(root)).contains("result"));
    agent.write_line(json{{"jsonrpc", "2.0"},
                          {"id", "d1"},
                          {"method", "workspace/semantic.definition"},
                          {"params",
                           {{"workspaceId", "w1"},
                            {"path", "main.cpp"},
                            {"position", {{"line", 0}, {"character", 4}}}}}}
                         .dump());
    ASSERT_TRUE(script.wait_received([](const std::vector<json>& got) {
        for (const json& message : got) {
            if (message.value("id", json()) == 8 && !message.contains("method")) return true;
        }
        return false;
    })) << agent.standard_error();
    lsp::testing::touch(release);
    json definition;
    do {
        definition = agent.read_frame();
    } while (definition.is_object() && definition.value("id", json()) != "d1");
    ASSERT_TRUE(definition.contains("result") || definition.contains("error")) << definition.dump();

    // Standard error is written as each event happens; the file is complete once the agent ends.
    const std::string expected[] = {
        ": rejected language-server request at read-only boundary category=languageService "
        "method=workspace/applyEdit",
        ": language server emitted redacted stderr category=languageService stderr_bytes=65536 "
        "truncated=true",
        ": language-server protocol loop stopped category=languageService "
        "error=\"I/O kind InvalidData\"",
    };
    for (const std::string& event : expected) {
        ASSERT_TRUE(agent.wait_for_standard_error(event)) << event << "\n"
                                                          << agent.standard_error();
    }
    agent.request("bye", "shutdown");
    agent.close_stdin();
    const auto status = agent.wait();
    ASSERT_TRUE(status && status->success()) << agent.standard_error();

    const std::vector<std::string> lines = runtime_log_lines(agent);
    for (const std::string& event : expected) {
        bool found = false;
        for (const std::string& line : lines) {
            found = found || line.ends_with(" kesto_language_service::session" + event);
        }
        EXPECT_TRUE(found) << event;
    }
}

}  // namespace
}  // namespace kesto::agent::testing
