#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_driver.h"
#include "agent_requests.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::agent::testing {
namespace {

using nlohmann::json;
using workspace::testing::TempFolder;

TEST(WorkspaceOpenThroughTheAgent, OpensTheFolderItNames) {
    TempFolder folder;
    folder.write("plain.txt", "not a folder\n");
    AgentDriver agent;
    agent.handshake();

    // Only a real workspace compiles the policy's globs: "a[" is refused as a path error.
    const json bad_glob =
        agent.request("o1", "workspace/open", workspace_open_params(folder.path(), {"a["}));
    ASSERT_TRUE(bad_glob.contains("error")) << bad_glob.dump();
    EXPECT_EQ(bad_glob["error"]["code"], -32002) << bad_glob.dump();

    const json not_folder =
        agent.request("o2", "workspace/open", workspace_open_params(folder.path() / "plain.txt"));
    ASSERT_TRUE(not_folder.contains("error")) << not_folder.dump();
    EXPECT_EQ(not_folder["error"]["code"], -32013) << not_folder.dump();
}

TEST(WorkspaceOpenThroughTheAgent, OverlaysSearchesAndReferencesReachTheFolder) {
    TempFolder folder;
    folder.write("src/main.rs", "fn main() { needle(); }\n");
    folder.write("src/lib.rs", "pub fn other() {}\n");
    folder.write(".env", "needle=secret\n");
    AgentDriver agent;
    agent.handshake();
    const json opened = agent.request("o1", "workspace/open", workspace_open_params(folder.path()));
    ASSERT_TRUE(opened.contains("result")) << opened.dump();
    EXPECT_EQ(opened["result"]["workspaceId"], "w1");

    const json overlay = agent.request(
        "u1", "workspace/overlay.update",
        {{"workspaceId", "w1"},
         {"generation", 1},
         {"mode", "replace"},
         {"upserts",
          {{{"path", "src/lib.rs"}, {"bufferRevision", 3}, {"content", "needle in buffer\n"}}}},
         {"removes", json::array()}});
    ASSERT_TRUE(overlay.contains("result")) << overlay.dump();
    EXPECT_EQ(overlay["result"], (json{{"acceptedGeneration", 1}, {"documentCount", 1}}));

    const json found =
        agent.request("s1", "workspace/content.search",
                      {{"workspaceId", "w1"}, {"query", "needle"}, {"includeHidden", true}});
    ASSERT_TRUE(found.contains("result")) << found.dump();
    std::vector<std::string> paths;
    for (const auto& match : found["result"]["matches"]) paths.push_back(match["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"src/lib.rs", "src/main.rs"}));

    const json files =
        agent.request("f1", "workspace/file.search", {{"workspaceId", "w1"}, {"query", "main"}});
    ASSERT_TRUE(files.contains("result")) << files.dump();
    EXPECT_EQ(files["result"]["matches"][0]["path"], "src/main.rs");

    const json reference = agent.request("r1", "workspace/reference.resolve",
                                         {{"workspaceId", "w1"}, {"reference", ".\\src\\main.rs"}});
    ASSERT_TRUE(reference.contains("result")) << reference.dump();
    EXPECT_EQ(reference["result"]["candidates"][0],
              (json{{"matchKind", "exact"}, {"path", "src/main.rs"}}));
}

}  // namespace
}  // namespace kesto::agent::testing
