// The session store through the real kesto-agent: sessions outlive the process, and one process at
// a time writes a workspace's store.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_driver.h"

namespace kesto::agent::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kWorkspace = "ws-store";

json open_params(const fs::path& root) {
    return {{"workspaceId", kWorkspace},
            {"displayName", "Project"},
            {"rootUri", "file://" + root.string()},
            {"agentAccessMode", "readOnlyByDefault"},
            {"agentMutationCapabilities", {"replaceText", "createFile", "deleteFile"}},
            {"grant", {{"kind", "nativePath"}}},
            {"caseSensitivity", "sensitive"},
            {"pathSeparator", "/"}};
}

// A second agent over the first one's store and project.
AgentDriver::Options sharing(const AgentDriver& first) {
    AgentDriver::Options options;
    options.environment["KESTO_SESSION_DIR"] = (first.folder() / "sessions").string();
    return options;
}

class SessionStoreProcess : public ::testing::Test {
  protected:
    fs::path project(const AgentDriver& agent) {
        const fs::path root = agent.folder() / "project";
        fs::create_directories(root);
        return root;
    }

    json open_workspace(AgentDriver& agent, const fs::path& root) {
        return agent.request("open", "workspace/open", open_params(root));
    }

    static json session_params(std::string_view session_id, json extra = json::object()) {
        extra["workspaceId"] = kWorkspace;
        extra["sessionId"] = session_id;
        return extra;
    }

    static void stop(AgentDriver& agent) {
        agent.request("bye", "shutdown");
        agent.close_stdin();
        auto status = agent.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
    }
};

TEST_F(SessionStoreProcess, SessionsAreCreatedChangedAndDeletedAcrossARestart) {
    AgentDriver first;
    const fs::path root = project(first);
    first.handshake();
    ASSERT_EQ(open_workspace(first, root)["result"]["workspaceId"], kWorkspace);

    json created = first.request("c1", "session/create",
                                 {{"workspaceId", kWorkspace}, {"title", "  Plan the build  "}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    const std::string id = created["result"]["session"]["id"];
    EXPECT_EQ(created["result"]["session"]["title"], "Plan the build");
    EXPECT_EQ(created["result"]["session"]["state"], "empty");
    const json other =
        first.request("c2", "session/create", {{"workspaceId", kWorkspace}, {"title", "Scratch"}});
    const std::string other_id = other["result"]["session"]["id"];

    json renamed =
        first.request("r1", "session/rename", session_params(id, {{"title", "Release checklist"}}));
    EXPECT_EQ(renamed["result"]["session"]["title"], "Release checklist") << renamed.dump();
    json pinned = first.request("p1", "session/pinned.set", session_params(id, {{"pinned", true}}));
    EXPECT_TRUE(pinned["result"]["session"].contains("pinnedAt")) << pinned.dump();
    stop(first);

    AgentDriver second(sharing(first));
    second.handshake();
    ASSERT_TRUE(open_workspace(second, root).contains("result"));
    json listed = second.request("l1", "session/list", {{"workspaceId", kWorkspace}});
    ASSERT_TRUE(listed.contains("result")) << listed.dump();
    const json& sessions = listed["result"]["sessions"];
    ASSERT_EQ(sessions.size(), 2U) << listed.dump();
    EXPECT_EQ(sessions[0]["id"], id);  // the rename made it the newest
    EXPECT_EQ(sessions[0]["title"], "Release checklist");
    EXPECT_TRUE(sessions[0].contains("pinnedAt"));
    EXPECT_EQ(sessions[1]["id"], other_id);

    json read = second.request("rd", "session/read", session_params(id));
    ASSERT_TRUE(read.contains("result")) << read.dump();
    EXPECT_EQ(read["result"]["session"]["title"], "Release checklist");
    EXPECT_EQ(read["result"]["session"]["turns"], json::array());

    json deleted = second.request("d1", "session/delete", session_params(other_id));
    ASSERT_TRUE(deleted.contains("result")) << deleted.dump();
    json gone = second.request("rd2", "session/read", session_params(other_id));
    ASSERT_TRUE(gone.contains("error")) << gone.dump();
    stop(second);

    AgentDriver third(sharing(first));
    third.handshake();
    ASSERT_TRUE(open_workspace(third, root).contains("result"));
    json relisted = third.request("l2", "session/list", {{"workspaceId", kWorkspace}});
    ASSERT_EQ(relisted["result"]["sessions"].size(), 1U) << relisted.dump();
    EXPECT_EQ(relisted["result"]["sessions"][0]["id"], id);
    stop(third);
}

TEST_F(SessionStoreProcess, ASecondProcessIsRefusedUntilTheFirstIsKilled) {
    AgentDriver first;
    const fs::path root = project(first);
    first.handshake();
    ASSERT_TRUE(open_workspace(first, root).contains("result"));
    json created =
        first.request("c1", "session/create", {{"workspaceId", kWorkspace}, {"title", "Held"}});
    const std::string id = created["result"]["session"]["id"];

    AgentDriver second(sharing(first));
    second.handshake();
    json refused = open_workspace(second, root);
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], -32010);
    EXPECT_EQ(refused["error"]["message"],
              "Conversation storage is in use by another Kesto process");
    EXPECT_EQ(refused["error"]["data"]["reason"], "writerBusy");

    ASSERT_TRUE(first.process().kill_process(SIGKILL));
    ASSERT_TRUE(first.wait());

    json opened = second.request("again", "workspace/open", open_params(root));
    ASSERT_TRUE(opened.contains("result")) << opened.dump();
    json read = second.request("rd", "session/read", session_params(id));
    ASSERT_TRUE(read.contains("result")) << read.dump();
    EXPECT_EQ(read["result"]["session"]["title"], "Held");
    stop(second);
}

TEST_F(SessionStoreProcess, AStrayFolderDoesNotKeepTheWorkspaceFromOpening) {
    AgentDriver first;
    const fs::path root = project(first);
    first.handshake();
    ASSERT_TRUE(open_workspace(first, root).contains("result"));
    json created =
        first.request("c1", "session/create", {{"workspaceId", kWorkspace}, {"title", "Survivor"}});
    ASSERT_TRUE(created.contains("result"));
    stop(first);

    const fs::path sessions = first.folder() / "sessions/SessionStore/v12/workspaces" /
                              std::string(kWorkspace) / "sessions";
    fs::create_directories(sessions / "not a session");
    fs::create_directories(sessions / "damaged");
    std::ofstream(sessions / "damaged" / "history.jsonl") << "not json\n";

    AgentDriver second(sharing(first));
    second.handshake();
    ASSERT_TRUE(open_workspace(second, root).contains("result"));
    json listed = second.request("l1", "session/list", {{"workspaceId", kWorkspace}});
    ASSERT_EQ(listed["result"]["sessions"].size(), 1U) << listed.dump();
    EXPECT_EQ(listed["result"]["recoveryIssues"],
              json::array({{{"sessionId", "damaged"}, {"kind", "corrupt"}}}))
        << listed.dump();
    stop(second);
}

// The store measures a title after trimming Unicode white space from both ends; the fork's own rule
// measures the whole title.
TEST_F(SessionStoreProcess, TitlesAreTrimmedBeforeTheirLengthIsMeasured) {
    AgentDriver agent;
    const fs::path root = project(agent);
    agent.handshake();
    ASSERT_TRUE(open_workspace(agent, root).contains("result"));

    const auto characters = [](std::string_view three_bytes, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += three_bytes;
        return out;
    };
    const std::string sun = characters("\xE6\x97\xA5", 80);   // 240 bytes
    const std::string word = characters("\xE8\xAA\x9E", 80);  // 240 bytes
    const auto padded = [](const std::string& title) { return "\u3000 " + title + " \t"; };

    const json created = agent.request("c1", "session/create",
                                       {{"workspaceId", kWorkspace}, {"title", padded(sun)}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    EXPECT_EQ(created["result"]["session"]["title"], sun);
    const std::string id = created["result"]["session"]["id"];
    const json renamed =
        agent.request("r1", "session/rename", session_params(id, {{"title", padded(word)}}));
    EXPECT_EQ(renamed["result"]["session"]["title"], word) << renamed.dump();

    // 241 bytes once trimmed: the store refuses, and nothing is written.
    const json refusal = {{"code", -32010},
                          {"message", "Conversation storage is unavailable"},
                          {"data", {{"category", "sessionStore"}}}};
    const json too_long_create = agent.request(
        "c2", "session/create", {{"workspaceId", kWorkspace}, {"title", padded(sun + "a")}});
    EXPECT_EQ(too_long_create["error"], refusal) << too_long_create.dump();
    const json too_long_rename =
        agent.request("r2", "session/rename", session_params(id, {{"title", padded(sun + "a")}}));
    EXPECT_EQ(too_long_rename["error"], refusal) << too_long_rename.dump();
    const json listed = agent.request("l1", "session/list", {{"workspaceId", kWorkspace}});
    ASSERT_EQ(listed["result"]["sessions"].size(), 1U) << listed.dump();
    EXPECT_EQ(listed["result"]["sessions"][0]["title"], word);

    // The fork counts the white space too, so the same padded title is too long there.
    const json forked = agent.request("f1", "session/fork",
                                      {{"workspaceId", kWorkspace},
                                       {"sourceSessionId", id},
                                       {"throughTurnId", "turn-1"},
                                       {"forkRequestId", "fork-1"},
                                       {"title", padded(sun)}});
    EXPECT_EQ(forked["error"], (json{{"code", -32602},
                                     {"message", "Invalid params"},
                                     {"data",
                                      {{"reason", "title must contain 1 to 240 bytes"},
                                       {"reasonCode", "invalidParams"}}}}))
        << forked.dump();
    stop(agent);
}

}  // namespace
}  // namespace kesto::agent::testing
