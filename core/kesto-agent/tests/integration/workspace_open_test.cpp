#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_driver.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::agent::testing {
namespace {

using nlohmann::json;
using workspace::testing::TempFolder;

json open_params(const std::filesystem::path& root, json exclude_globs = json::array()) {
    return {{"workspaceId", "w1"},
            {"displayName", "Project"},
            {"rootUri", "file://" + root.string()},
            {"agentAccessMode", "readOnlyByDefault"},
            {"agentMutationCapabilities", {"replaceText", "createFile", "deleteFile"}},
            {"grant", {{"kind", "nativePath"}}},
            {"policy", {{"respectGitIgnore", true}, {"excludeGlobs", std::move(exclude_globs)}}},
            {"caseSensitivity", "sensitive"},
            {"pathSeparator", "/"}};
}

TEST(WorkspaceOpenThroughTheAgent, OpensTheFolderItNames) {
    TempFolder folder;
    folder.write("plain.txt", "not a folder\n");
    AgentDriver agent;
    agent.handshake();

    // Only a real workspace compiles the policy's globs: "a[" is refused as a path error.
    const json bad_glob = agent.request("o1", "workspace/open", open_params(folder.path(), {"a["}));
    ASSERT_TRUE(bad_glob.contains("error")) << bad_glob.dump();
    EXPECT_EQ(bad_glob["error"]["code"], -32002) << bad_glob.dump();

    const json not_folder =
        agent.request("o2", "workspace/open", open_params(folder.path() / "plain.txt"));
    ASSERT_TRUE(not_folder.contains("error")) << not_folder.dump();
    EXPECT_EQ(not_folder["error"]["code"], -32013) << not_folder.dump();
}

}  // namespace
}  // namespace kesto::agent::testing
