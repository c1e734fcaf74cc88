// The evidence contract a run decides at its start, read back from the metrics of its terminal
// event: runs through the real agent over a Git repository, answered by the loopback model
// server in the Anthropic Messages format.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_driver.h"
#include "agent_requests.h"
#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-workspace/tests/support/git_repository.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::agent::testing {
namespace {

using models::testing::LoopbackModelServer;
using models::testing::ScriptedResponse;
using nlohmann::json;
using workspace::testing::run_git_in;
using workspace::testing::TempFolder;

// The four members of the terminal metrics that report the contract.
struct ReportedContract {
    std::string kind;
    std::string target;
    std::string reason;
};

// A repository with two commits and an uncommitted change, open as workspace "w1" with one
// session; every run is answered at once with plain text.
class EvidenceContractRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto root = folder_.path() / "repository";
        workspace::testing::init_repository(root, {{"engine.cpp", "int start() { return 1; }\n"}});
        base_oid_ = head_of(root);
        folder_.write("repository/engine.cpp", "int start() { return 2; }\n");
        run_git_in(root, {"commit", "-q", "-am", "Start at two"});
        head_oid_ = head_of(root);
        folder_.write("repository/engine.cpp", "int start() { return 3; }\n");

        agent_.handshake();
        const json opened = agent_.request("o1", "workspace/open", workspace_open_params(root));
        ASSERT_TRUE(opened.contains("result")) << opened.dump();
        const json created =
            agent_.request("c1", "session/create", {{"workspaceId", "w1"}, {"title", "Engine"}});
        ASSERT_TRUE(created.contains("result")) << created.dump();
        session_id_ = created["result"]["session"]["id"];
        const json session = agent_.request("s1", "agent/session.open",
                                            {{"workspaceId", "w1"}, {"sessionId", session_id_}});
        ASSERT_TRUE(session.contains("result")) << session.dump();
    }

    static std::string head_of(const std::filesystem::path& root) {
        std::string oid = run_git_in(root, {"rev-parse", "HEAD"}).output;
        while (!oid.empty() && (oid.back() == '\n' || oid.back() == '\r')) oid.pop_back();
        return oid;
    }

    json comparison_scope() const {
        return {{"type", "gitComparison"},
                {"workspaceId", "w1"},
                {"revision",
                 {{"mode", "direct"},
                  {"base", {{"kind", "commit"}, {"label", "main~1"}, {"oid", base_oid_}}},
                  {"head", {{"kind", "commit"}, {"label", "main"}, {"oid", head_oid_}}}}}};
    }

    // Sends `method` for run `n` with `params`, follows the run to its end and returns what its
    // completed event reports; also checks that the run's system prompt named the same target.
    ReportedContract run_to_end(const std::string& method, json params, int n) {
        server_.enqueue(ScriptedResponse::ok_event_stream(
            models::testing::anthropic_text_answer("The engine starts at start().")));
        const std::string run_id = "run-" + std::to_string(n);
        params["runId"] = run_id;
        params["model"]["endpoint"] = server_.base_url() + "/v1";
        const json started = agent_.request("r" + std::to_string(n), method, params);
        EXPECT_TRUE(started.contains("result")) << started.dump();
        const RunFrames run = read_run(agent_, run_id, "sk-test");
        const json* terminal = run.terminal();
        if (!terminal || run.terminal_type() != "completed") {
            ADD_FAILURE() << "the run did not complete: " << (terminal ? terminal->dump() : "");
            return {};
        }
        const json& metrics = (*terminal)["metrics"];
        EXPECT_EQ(metrics.value("evidenceContractVersion", ""), "3");
        ReportedContract reported{metrics.value("evidenceContract", ""),
                                  metrics.value("gitChangeTarget", ""),
                                  metrics.value("evidenceContractReason", "")};

        const auto requests = server_.requests();
        if (requests.empty()) {
            ADD_FAILURE() << "no model request";
            return reported;
        }
        const std::string& body = requests.back().body;
        const bool named = body.find("Git evidence target: ") != std::string::npos;
        EXPECT_EQ(named, reported.target != "none");
        if (named) {
            EXPECT_NE(body.find("Git evidence target: " + reported.target + "."), std::string::npos)
                << "the system prompt names another target than the metrics";
        }
        return reported;
    }

    ReportedContract start(const std::string& prompt, json scope, int n) {
        json params = run_start_params(session_id_);
        params["queryMessageId"] = "query-" + std::to_string(n);
        params["prompt"] = prompt;
        params["scope"] = std::move(scope);
        return run_to_end("agent/run.start", std::move(params), n);
    }

    json workspace_scope() const { return {{"type", "workspace"}, {"workspaceId", "w1"}}; }

    TempFolder folder_;
    LoopbackModelServer server_;
    AgentDriver agent_;
    std::string session_id_;
    std::string base_oid_;
    std::string head_oid_;
};

TEST_F(EvidenceContractRuns, TheCompletedRunReportsTheContractItsQueryAndScopeDecided) {
    const ReportedContract worktree{"gitChange", "currentWorktree", "queryCurrentChanges"};
    const ReportedContract history{"gitChange", "localHistory", "queryLocalHistory"};
    const ReportedContract workspace{"workspace", "none", "workspaceDefault"};
    const ReportedContract bound{"gitChange", "contextBoundComparison", "scopeGitComparison"};
    const json file = {{"type", "file"}, {"workspaceId", "w1"}, {"path", "engine.cpp"}};
    const struct {
        const char* prompt;
        json scope;
        ReportedContract expected;
    } cases[] = {
        {"Review the current changes", workspace_scope(), worktree},
        {"Show what changed against HEAD", workspace_scope(), worktree},
        {"审查当前改动", workspace_scope(), worktree},
        {"Don't review the current changes, explain the last commit", workspace_scope(), history},
        {"Explain commit 3f2a9c1", workspace_scope(), history},
        {"review commit refs/heads/main", workspace_scope(), history},
        {"Explain commit 3f2a9c", workspace_scope(), workspace},
        {"Explain what diff(x) returns", workspace_scope(), workspace},
        {"Review HEAD~1", workspace_scope(), workspace},
        {"Review the code", workspace_scope(), workspace},
        {"?!.", workspace_scope(), workspace},
        // The scope's comparison wins over the words of the query.
        {"Review the current changes", comparison_scope(), bound},
        {"Explain the last commit",
         {{"type", "set"}, {"workspaceId", "w1"}, {"items", {file, comparison_scope()}}},
         bound},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        const ReportedContract reported = start(c.prompt, c.scope, ++n);
        EXPECT_EQ(reported.kind, c.expected.kind);
        EXPECT_EQ(reported.target, c.expected.target);
        EXPECT_EQ(reported.reason, c.expected.reason);
    }
}

// A revised question is decided anew from its own words.
TEST_F(EvidenceContractRuns, ARevisedQueryReportsTheContractOfItsNewWords) {
    const ReportedContract first = start("Review the code", workspace_scope(), 1);
    EXPECT_EQ(first.target, "none");

    json params = run_start_params(session_id_);
    for (const char* key : {"scope", "imageInputs"}) params.erase(key);
    params["queryMessageId"] = "query-2";
    params["targetMessageId"] = "query-1";
    params["prompt"] = "Review the uncommitted changes";
    const ReportedContract revised = run_to_end("agent/query.revise", std::move(params), 2);
    EXPECT_EQ(revised.kind, "gitChange");
    EXPECT_EQ(revised.target, "currentWorktree");
    EXPECT_EQ(revised.reason, "queryCurrentChanges");
}

}  // namespace
}  // namespace kesto::agent::testing
