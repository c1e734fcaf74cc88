// A model's read-only Git query through the real kesto-agent, in a repository whose hooks would
// run when its index is written: the query answers with the change, no hook runs and the index
// keeps every byte.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-workspace/tests/support/git_repository.h"
#include "kesto-workspace/tests/support/temp_folder.h"
#include "road_fixture.h"

namespace kesto::agent::testing {
namespace {

namespace fs = std::filesystem;
using models::testing::LoopbackModelServer;
using models::testing::ScriptedResponse;
using nlohmann::json;

TEST(GitHooksThroughTheAgent, WorkspaceGitDiffRunsNoHookAndLeavesTheIndexAlone) {
    workspace::testing::TempFolder folder;
    const fs::path root = folder.path() / "repo";
    const fs::path marker = folder.path() / "hook-ran";
    workspace::testing::init_repository(root, {{"a.txt", "alpha\n"}, {"notes.txt", "one\n"}});
    for (const char* hook : {"post-index-change", "reference-transaction"}) {
        const fs::path script = root / ".git/hooks" / hook;
        std::ofstream(script) << "#!/bin/sh\necho " << hook << " >> '" << marker.string() << "'\n";
        ::chmod(script.c_str(), 0755);
    }
    // A real change, and a file whose status, not content, differs from the index: refreshing
    // that entry is what made Git write the index.
    std::ofstream(root / "notes.txt", std::ios::trunc) << "one\ntwo\n";
    fs::last_write_time(root / "a.txt",
                        fs::last_write_time(root / "a.txt") - std::chrono::hours(1));
    const std::string index = workspace::testing::TempFolder::read(root / ".git/index");

    const WireFormat& format = wire_formats().front();
    LoopbackModelServer server;
    AgentHome home;
    auto agent = home.start(root);
    const json created = result_of(agent->request(
        "c1", "session/create", {{"workspaceId", kWorkspaceId}, {"title", "Hooks"}}));
    const std::string session_id = created["session"]["id"];
    result_of(agent->request("so", "agent/session.open",
                             {{"workspaceId", kWorkspaceId}, {"sessionId", session_id}}));
    server.enqueue(ScriptedResponse::ok_event_stream(
        format.tool_turn({{"call_diff", "workspace_git", {{"arguments", {"diff", "HEAD"}}}}})));
    server.enqueue(
        ScriptedResponse::ok_event_stream(format.answer_turn("notes.txt gained a line.")));
    json params = run_settings(format, server.base_url() + "/v1");
    params.update({{"sessionId", session_id},
                   {"runId", "run-1"},
                   {"queryMessageId", "query-1"},
                   {"prompt", "What changed?"},
                   {"imageInputs", json::array()},
                   {"scope", {{"type", "workspace"}, {"workspaceId", kWorkspaceId}}},
                   {"overlayGeneration", 0}});
    result_of(agent->request("r1", "agent/run.start", params));
    const RunFrames run = read_run(*agent, "run-1", kApiKey);
    ASSERT_EQ(run.terminal_type(), "completed") << run.terminal()->dump() << "\n"
                                                << agent->standard_error();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string diff =
        format.tool_result(json::parse(requests[1].body), "call_diff").value_or("");
    EXPECT_NE(diff.find("+++ b/notes.txt"), std::string::npos) << diff;
    EXPECT_NE(diff.find("+two"), std::string::npos) << diff;
    EXPECT_EQ(diff.find("a.txt"), std::string::npos) << diff;
    EXPECT_FALSE(fs::exists(marker)) << workspace::testing::TempFolder::read(marker);
    EXPECT_TRUE(workspace::testing::TempFolder::read(root / ".git/index") == index);
}

}  // namespace
}  // namespace kesto::agent::testing
