// Tool batches inside whole runs: calls the runtime answers itself, workspace mutations one at a
// time with their change events, the input budget's headroom, carried plans and completion
// warnings; and the key of the cached provider conversation.

#include <gtest/gtest.h>

#include <filesystem>

#include "kesto-core/orchestrator/run_step.h"
#include "kesto-core/tests/support/mutation_audit_store.h"
#include "kesto-core/tests/support/run_step_fixture.h"

namespace kesto::core::orchestrator {
namespace {

using models::ModelToolCall;
using nlohmann::json;
using testing::answer_turn;
using testing::RunStepFixture;
using testing::tool_turn;

std::map<std::string, json> results_of(const models::ModelRequest& request) {
    std::map<std::string, json> out;
    for (const auto& message : request.messages) {
        if (const auto* tool = std::get_if<models::AgentMessage::Tool>(&message.value)) {
            out[tool->call_id] = json::parse(tool->content, nullptr, false);
            if (out[tool->call_id].is_discarded()) out[tool->call_id] = tool->content;
        }
    }
    return out;
}

std::map<std::string, std::string> final_tool_states(const testing::RecordingEventSink& sink) {
    std::map<std::string, std::string> out;
    for (const auto& event : sink.of_type("liveStep")) {
        const auto& step = event.at("step");
        if (step.at("kind") == "tool") out[step.at("id")] = step.at("state");
    }
    return out;
}

TEST(OrchestratorBatch, CallsTheRuntimeAnswersItself) {
    struct Case {
        std::uint8_t max_concurrent;
        std::string delegation_reason;
    };
    for (const Case& c : {Case{0, "disabled"}, Case{2, "unavailable"}}) {
        SCOPED_TRACE(c.delegation_reason);
        RunStepFixture run;
        run.params.settings.exploration.max_concurrent = c.max_concurrent;
        run.provider->push(tool_turn(
            {{"d1", "delegate_investigation", {{"summary", "Where"}, {"question", "Where?"}}},
             {"k1", "submit_context_checkpoint", {{"summary", "x"}}},
             {"u1", "Delegate_Investigation", json::object()}}));
        run.provider->push(answer_turn("Answer."));
        ASSERT_TRUE(run.run());

        const auto results = results_of(run.provider->requests()[1]);
        EXPECT_EQ(results.at("d1").at("value").at("status"), "rejected");
        EXPECT_EQ(results.at("d1").at("value").at("reason"), c.delegation_reason);
        EXPECT_EQ(results.at("k1").at("error"),
                  (json{{"code", "checkpointModeInactive"},
                        {"message", "context checkpoint mode is not active"}}));
        EXPECT_EQ(results.at("u1").at("error").at("code"), "unsupportedTool");
        EXPECT_EQ(final_tool_states(*run.sink),
                  (std::map<std::string, std::string>{
                      {"tool-1-0", "failed"}, {"tool-1-1", "failed"}, {"tool-1-2", "failed"}}));
        // The refused child is announced queued, then reported failed with the reason.
        const auto progress = run.sink->of_type("subagentProgress");
        ASSERT_EQ(progress.size(), 2u);
        EXPECT_EQ(progress[0].at("subagent").at("state"), "queued");
        EXPECT_EQ(progress[0].at("subagent").at("question"), "Where");
        EXPECT_EQ(progress[1].at("subagent").at("state"), "failed");
        EXPECT_EQ(progress[1].at("subagent").at("reason"), c.delegation_reason);
        // Only the unknown name needed a group.
        int groups = 0;
        for (const auto& status : run.sink->of_type("status")) {
            if (status.at("status") == "usingWorkspaceTool") ++groups;
        }
        EXPECT_EQ(groups, 1);
        // The checkpoint call went back to the model with empty arguments.
        const auto requests = run.provider->requests();
        const auto& assistant = requests[1].messages;
        bool emptied = false;
        for (const auto& message : assistant) {
            if (const auto* a = std::get_if<models::AgentMessage::Assistant>(&message.value)) {
                for (const auto& call : a->tool_calls) {
                    if (call.call_id == "k1") emptied = call.arguments == json::object();
                }
            }
        }
        EXPECT_TRUE(emptied);
    }
}

TEST(OrchestratorBatch, AMutationRunsAloneAndAnnouncesTheChange) {
    RunStepFixture run;
    auto audit =
        std::make_shared<testing::MutationAuditStore>(run.folder.path() / ".store", "ws-1");
    run.params.session_id = audit->session_id();
    run.params.settings.workspace_write_enabled = true;
    run.provider->push(
        tool_turn({{"w1", "workspace_create_file", {{"path", "notes.txt"}, {"content", "hi\n"}}},
                   {"r1", "workspace_read", {{"items", {{{"path", "README.md"}}}}}}}));
    run.provider->push(answer_turn("Created notes.txt."));
    auto in = run.input();
    in.services.store = audit;
    in.events = RunEventContext::create(run.params.session_id, run.params.run_id, run.sink);
    auto outcome = execute_run(std::move(in));
    ASSERT_TRUE(outcome) << outcome.error().reason;

    const auto results = results_of(run.provider->requests()[1]);
    EXPECT_EQ(workspace::testing::TempFolder::read(run.folder.path() / "notes.txt"), "hi\n");
    EXPECT_EQ(run.sink->of_type("workspaceChanged"),
              (std::vector<json>{{{"operation", "create"}, {"path", "notes.txt"}}}));
    // One group at a time: each group's status comes after the previous group finished.
    std::vector<std::string> order;
    for (const auto& event : run.sink->events()) {
        if (event.type == "status" && event.fields.at("status") == "usingWorkspaceTool") {
            order.push_back("group");
        } else if (event.type == "liveStep" && event.fields.at("step").at("kind") == "tool" &&
                   event.fields.at("step").at("state") == "completed") {
            order.push_back(event.fields.at("step").at("id"));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"group", "tool-1-0", "group", "tool-1-1"}));
}

TEST(OrchestratorBatch, NoRoomForAToolTurnForcesTheFinalAnswer) {
    RunStepFixture run;
    run.params.settings.budget.max_input_tokens = 25'000;
    run.provider->push(answer_turn("Short answer."));
    auto outcome = run.run();
    ASSERT_TRUE(outcome) << outcome.error().reason;
    const auto warnings = run.sink->of_type("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].at("code"), "forcedFinalization");
    EXPECT_EQ(warnings[0].at("context"), (json{{"reason", "inputBudgetHeadroom"},
                                               {"modelTurn", 1},
                                               {"inputTokensUsed", 0},
                                               {"inputTokenLimit", 25'000}}));
    const auto requests = run.provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].workspace_tools_enabled);
    EXPECT_EQ(run.sink->of_type("answerCandidateDelta").size(), 1u);
}

TEST(OrchestratorBatch, CarriedPlanAndCompletionWarnings) {
    RunStepFixture run;
    run.params.scope.type = protocol::ScopeKind::GitComparison;
    const auto tree = [](const char* kind, std::string oid) {
        return json{{"kind", kind}, {"label", "label"}, {"oid", std::move(oid)}};
    };
    run.params.scope.revision = json{{"mode", "direct"},
                                     {"base", tree("commit", std::string(40, 'a'))},
                                     {"head", tree("commit", std::string(40, 'b'))}};
    run.provider->push(answer_turn("Reviewed."));
    auto in = run.input();
    in.opening.prior_plan =
        std::vector<models::RunPlanItem>{{"Read the diff", models::RunPlanItemStatus::InProgress}};
    auto outcome = execute_run(std::move(in));
    ASSERT_TRUE(outcome) << outcome.error().reason;

    const auto types = run.sink->types();
    const auto plan_at = std::find(types.begin(), types.end(), "planUpdated") - types.begin();
    const auto request_at =
        std::find(types.begin(), types.end(), "liveStep") - types.begin();  // the model step
    EXPECT_LT(plan_at, request_at);
    EXPECT_EQ(run.sink->of_type("planUpdated")[0].at("modelTurn"), 1);
    const auto requests = run.provider->requests();
    const auto& messages = requests[0].messages;
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const auto& m) {
        const auto* user = std::get_if<models::AgentMessage::User>(&m.value);
        return user && user->content.find("Read the diff") != std::string::npos;
    }));
    // The fixed comparison was never read.
    EXPECT_EQ(run.sink->warning_codes(),
              std::vector<std::string>{"gitComparisonEvidenceUnavailable"});
    EXPECT_EQ(outcome->warnings,
              std::vector<std::string>{"The fixed Git comparison could not be read; this answer "
                                       "does not complete the requested review."});
}

TEST(OrchestratorEntry, CredentialModes) {
    struct Case {
        const char* name;
        protocol::ModelAuthenticationMode mode;
        bool cancelled;
        int host_requests;
        std::optional<CoreError::Kind> failure;
    };
    const Case cases[] = {
        {"api key", protocol::ModelAuthenticationMode::ApiKey, false, 1, std::nullopt},
        {"oauth asks no host", protocol::ModelAuthenticationMode::OAuth, false, 0, std::nullopt},
        {"cancelled before the credential", protocol::ModelAuthenticationMode::ApiKey, true, 0,
         CoreError::Kind::RunCancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunStepFixture run;
        run.params.settings.model.authentication_mode = c.mode;
        run.provider->push(answer_turn("A."));
        if (c.cancelled) run.cancel.cancel();
        auto outcome = run.run();
        EXPECT_EQ(run.host->requests(), c.host_requests);
        if (c.failure) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind, *c.failure);
            EXPECT_EQ(run.provider->calls(), 0u);
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().reason;
        const auto request = run.provider->requests().at(0);
        EXPECT_EQ(request.api_key.has_value(), c.host_requests == 1);
    }
}

TEST(OrchestratorEntry, ContinuationKeyCoversWhatTheProviderStateDependsOn) {
    protocol::RunStartParams base;
    base.scope.type = protocol::ScopeKind::Workspace;
    base.scope.workspace_id = "ws";
    base.settings.model.model_id = "m";
    Digest identity{};
    const auto key = [&](const protocol::RunStartParams& p, std::string prompt = "P",
                         std::string version = "51", Digest id = {}) {
        return continuation_key(p, "https://api.example", id, prompt, version);
    };
    const Digest reference = key(base);

    auto priced = base;
    priced.settings.model.token_pricing = protocol::TokenPricing{};
    EXPECT_EQ(key(priced), reference);

    std::vector<std::pair<const char*, protocol::RunStartParams>> variants;
    auto v = base;
    v.settings.overlay_generation = 1;
    variants.emplace_back("overlay generation", v);
    v = base;
    v.settings.workspace_write_enabled = true;
    variants.emplace_back("write permission", v);
    v = base;
    v.settings.exploration.max_concurrent = 3;
    variants.emplace_back("explorer concurrency", v);
    v = base;
    v.settings.model.model_id = "other";
    variants.emplace_back("model", v);
    for (const auto& [name, params] : variants) {
        SCOPED_TRACE(name);
        EXPECT_NE(key(params), reference);
    }
    EXPECT_NE(key(base, "other prompt"), reference);
    EXPECT_NE(key(base, "P", "52"), reference);
    identity[0] = 1;
    EXPECT_NE(key(base, "P", "51", identity), reference);
}

}  // namespace
}  // namespace kesto::core::orchestrator
