// Semantic navigation through the real agent and the real clangd, on a small project with a
// compilation database in a temporary folder.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_driver.h"
#include "kesto-support/sha256.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::agent::testing {
namespace {

using nlohmann::json;
using workspace::testing::TempFolder;
namespace fs = std::filesystem;

constexpr const char* kClangd = "/usr/bin/clangd";

// The processes whose parent is `parent`, with the target of their /proc exe link.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent) continue;
        std::error_code ec;
        out.emplace_back(std::stoi(name), fs::read_symlink(entry.path() / "exe", ec).string());
    }
    return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

class SemanticNavigationThroughTheAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(kClangd)) GTEST_SKIP() << "clangd is not installed";
        root = fs::canonical(folder.path());
        folder.write("lib.h", "#pragma once\nint twice(int value);\n");
        folder.write("lib.cpp",
                     "#include \"lib.h\"\n\nint twice(int value) { return 2 * value; }\n");
        folder.write("main.cpp", main_text);
        json database = json::array();
        for (const char* file : {"main.cpp", "lib.cpp"}) {
            database.push_back({{"directory", root.string()},
                                {"file", (root / file).string()},
                                {"arguments", {"/usr/bin/c++", "-std=c++17", "-c", file}}});
        }
        folder.write("compile_commands.json", database.dump());
        agent.handshake();
        const json opened = agent.request("open", "workspace/open", workspace_open_params(root));
        ASSERT_TRUE(opened.contains("result")) << opened.dump();
    }

    json query(const std::string& id, const std::string& method, std::uint32_t line,
               std::uint32_t character, json extra = json::object()) {
        json params = {{"workspaceId", "w1"},
                       {"path", "main.cpp"},
                       {"position", {{"line", line}, {"character", character}}}};
        params.update(extra);
        return agent.request(id, method, params);
    }

    std::vector<pid_t> clangd_children() {
        std::vector<pid_t> out;
        for (const auto& [pid, exe] : children_of(agent.process().pid())) {
            if (exe.find("clangd") != std::string::npos) out.push_back(pid);
        }
        return out;
    }

    const std::string main_text =
        "#include \"lib.h\"\n\nint main() {\n    return twice(21) + twice(0);\n}\n";
    TempFolder folder;
    fs::path root;
    AgentDriver agent;
};

TEST_F(SemanticNavigationThroughTheAgent, DefinitionReferencesAndCallsComeFromClangd) {
    // `twice` at line 3, character 11: its definition is in lib.cpp.
    const json definition = query("d1", "workspace/semantic.definition", 3, 12);
    ASSERT_TRUE(definition.contains("result")) << definition.dump();
    const auto& found = definition["result"];
    EXPECT_EQ(found["serverId"], "clangd");
    EXPECT_EQ(found["fallbackUsed"], false) << found.dump();
    ASSERT_FALSE(found["locations"].empty()) << found.dump();
    std::set<std::string> files;
    for (const auto& location : found["locations"]) files.insert(location["path"]);
    EXPECT_TRUE(files.count("lib.h") + files.count("lib.cpp") > 0) << found.dump();

    // The two calls in main.cpp and the declaration in lib.h, each once.
    const json references =
        query("r1", "workspace/semantic.references", 3, 12, {{"includeDeclaration", true}});
    ASSERT_TRUE(references.contains("result")) << references.dump();
    std::multiset<std::string> where;
    for (const auto& location : references["result"]["locations"]) where.insert(location["path"]);
    EXPECT_EQ(where.count("main.cpp"), 2u) << references.dump();
    EXPECT_EQ(references["result"]["fallbackUsed"], false);

    const json calls = query("c1", "workspace/semantic.callHierarchy", 3, 12);
    ASSERT_TRUE(calls.contains("result")) << calls.dump();
    EXPECT_EQ(calls["result"]["serverId"], "clangd");
    EXPECT_EQ(calls["result"]["fallbackUsed"], false) << calls.dump();
    ASSERT_TRUE(calls["result"]["root"].is_object()) << calls.dump();
    EXPECT_EQ(calls["result"]["root"]["name"], "twice");
    if (calls["result"]["incomingSupported"] == true) {
        ASSERT_FALSE(calls["result"]["incoming"].empty()) << calls.dump();
        EXPECT_EQ(calls["result"]["incoming"][0]["symbol"]["name"], "main");
        EXPECT_EQ(calls["result"]["incoming"][0]["callSites"].size(), 2u);
    }

    const json status = agent.request("s1", "workspace/semantic.status",
                                      {{"workspaceId", "w1"}, {"path", "main.cpp"}});
    ASSERT_TRUE(status.contains("result")) << status.dump();
    const auto& server = status["result"]["status"];
    EXPECT_EQ(server["serverId"], "clangd");
    EXPECT_EQ(server["source"], "userPath");
    EXPECT_EQ(server["capabilities"]["definition"], true);
    EXPECT_EQ(server["capabilities"]["hover"], false);
    EXPECT_EQ(server["safeProfile"], true);
    EXPECT_EQ(server["managedInstallSupported"], false);
}

TEST_F(SemanticNavigationThroughTheAgent, ReadingRequestsOfACppFileAreNotServed) {
    const auto hover = [&](const std::string& id, const std::string& digest) {
        return agent.request(
            id, "workspace/semantic.hover",
            {{"workspaceId", "w1"},
             {"path", "main.cpp"},
             {"position", {{"line", 3}, {"character", 12}}},
             {"expectedRevision", {{"kind", "contentHash"}, {"value", "sha256:" + digest}}},
             {"overlayGeneration", 0},
             {"automatic", false}});
    };
    const json current = hover("h1", support::sha256_hex(main_text));
    ASSERT_TRUE(current.contains("error")) << current.dump();
    EXPECT_EQ(current["error"]["code"], -32012) << current.dump();
    EXPECT_EQ(current["error"]["data"]["category"], "semanticNavigation") << current.dump();
    // An answer for another text than the caller's is refused before any server is asked.
    const json stale = hover("h2", std::string(64, '0'));
    ASSERT_TRUE(stale.contains("error")) << stale.dump();
    EXPECT_EQ(stale["error"]["code"], -32004) << stale.dump();
    EXPECT_EQ(stale["error"]["data"]["category"], "revisionMismatch") << stale.dump();
    EXPECT_TRUE(clangd_children().empty());
}

TEST_F(SemanticNavigationThroughTheAgent, ClosingTheWorkspaceLeavesNoServerBehind) {
    const json definition = query("d1", "workspace/semantic.definition", 3, 12);
    ASSERT_TRUE(definition.contains("result")) << definition.dump();
    const auto running = clangd_children();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(::getpgid(running[0]), running[0]);  // the server leads its own group

    const json closed = agent.request("x1", "workspace/close", {{"workspaceId", "w1"}});
    ASSERT_TRUE(closed.contains("result")) << closed.dump();
    EXPECT_TRUE(eventually([&] { return clangd_children().empty(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(eventually([&] { return ::kill(-running[0], 0) != 0; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kesto::agent::testing
