#include <gtest/gtest.h>

#include "kesto-core/run/message_id.h"
#include "kesto-core/run/request.h"

namespace kesto::core::orchestrator {
namespace {

using models::AgentMessage;

protocol::RunStartParams params(std::uint32_t max_turns = 10) {
    protocol::RunStartParams p;
    p.session_id = "s1";
    p.run_id = "run_1";
    p.scope.type = protocol::ScopeKind::Workspace;
    p.scope.workspace_id = "w1";
    p.settings.budget.max_model_turns = max_turns;
    p.settings.model.provider_id = "prov";
    p.settings.model.model_id = "model-x";
    p.settings.request_policy = {60'000, 10'000, 2};
    p.settings.exploration.max_concurrent = 2;
    p.settings.record_llm_log = true;
    return p;
}

void request_compare_git(protocol::RunScope& scope) {
    const auto tree = [](const char* kind, std::string oid) {
        return nlohmann::json{{"kind", kind}, {"label", "label"}, {"oid", std::move(oid)}};
    };
    scope.type = protocol::ScopeKind::GitComparison;
    scope.revision = nlohmann::json{{"mode", "direct"},
                                    {"base", tree("commit", std::string(40, 'a'))},
                                    {"head", tree("commit", std::string(40, 'b'))}};
}

ContextPlanner planner_of(std::uint64_t window) {
    ContextPlanner planner;
    planner.effective_window = window;
    return planner;
}

struct RunState {
    protocol::RunStartParams p = params();
    PromptBundle bundle = [] {
        PromptBundle b;
        b.system_prompt = "You are Kesto.";
        return b;
    }();
    RunTranscript transcript = RunTranscript::with_inherited({});
    CollectedContext collected;
    ContextPlanner planner = planner_of(100'000);
    std::vector<AgentMessage> inherited = {{AgentMessage::User{"u1", "question", {}}}};
    std::optional<std::string> repair;
    std::vector<models::RunPlanItem> plan = {{"read", models::RunPlanItemStatus::InProgress}};

    PreparedTurn prepare(std::uint64_t turns, bool forced = false, bool closed = false,
                         bool reminder = false, bool continuation = false,
                         std::vector<AgentMessage> storage = {}) {
        TurnInputs in{reminder ? &plan : nullptr,
                      continuation ? &plan : nullptr,
                      inherited,
                      repair,
                      p,
                      bundle,
                      transcript,
                      collected,
                      planner,
                      turns,
                      forced,
                      closed};
        return prepare_turn(in, std::move(storage));
    }
};

std::vector<std::string> request_tool_names(const nlohmann::json& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t["function"]["name"]);
    return out;
}

std::vector<InstructionKind> kinds(const PreparedTurn& turn) {
    std::vector<InstructionKind> out;
    for (const auto& i : turn.instructions_added) out.push_back(i.kind);
    return out;
}

TEST(PrepareTurn, InstructionsFollowRepairPlansAndFinalization) {
    using K = InstructionKind;
    struct Case {
        const char* name;
        std::uint32_t max_turns;
        std::uint64_t turns;
        bool repair;
        bool reminder;
        bool continuation;
        std::vector<K> expected;
        bool tools_enabled;
    };
    const std::vector<Case> cases = {
        {"ordinary", 10, 0, false, false, false, {}, true},
        {"repair wins over plans", 10, 3, true, true, true, {K::ResultRepair}, true},
        {"reminder", 10, 3, false, true, false, {K::PlanReminder}, true},
        {"continuation before a reminder", 10, 3, false, true, true, {K::ContinuationPlan}, true},
        {"last ordinary turn", 10, 7, false, false, false, {}, true},
        {"final turn drops repair", 10, 8, true, true, false, {K::Finalization}, false},
        {"continuation on a final turn",
         10,
         8,
         false,
         false,
         true,
         {K::ContinuationPlan, K::Finalization},
         false},
        {"a single turn is final", 1, 0, false, false, false, {K::Finalization}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunState run;
        run.p.settings.budget.max_model_turns = c.max_turns;
        if (c.repair) run.repair = "fix it";
        const auto turn = run.prepare(c.turns, false, false, c.reminder, c.continuation);
        EXPECT_EQ(kinds(turn), c.expected);
        EXPECT_EQ(turn.workspace_tools_enabled, c.tools_enabled);
        EXPECT_EQ(turn.turn_limit_reached, !c.tools_enabled);
        EXPECT_TRUE(turn.tools_offered);
        ASSERT_EQ(turn.rendered_messages.size(), 1 + c.expected.size());
        for (std::size_t i = 0; i < turn.instructions_added.size(); ++i) {
            const auto& instruction = turn.instructions_added[i];
            EXPECT_EQ(turn.rendered_messages[1 + i], instruction.message);
            EXPECT_EQ(instruction.anchor->text, "u1");
        }
        if (c.repair && c.tools_enabled) {
            const auto& message = std::get<AgentMessage::User>(turn.rendered_messages[1].value);
            EXPECT_EQ(message.message_id,
                      message_id::derive("result-repair", "run_1", c.turns + 1));
            EXPECT_EQ(message.content, "[Kesto runtime: repair]\nfix it");
        }
    }
}

TEST(PrepareTurn, OneFinalizationPerTranscriptAndToolsClosedOnlyWhenAsked) {
    RunState run;
    auto forced = run.prepare(2, true, false);
    EXPECT_EQ(kinds(forced), (std::vector<InstructionKind>{InstructionKind::Finalization}));
    EXPECT_TRUE(forced.tools_offered);
    EXPECT_FALSE(forced.workspace_tools_enabled);
    EXPECT_FALSE(forced.turn_limit_reached);
    const auto& text = std::get<AgentMessage::User>(forced.rendered_messages.back().value).content;
    EXPECT_TRUE(text.starts_with("[Kesto runtime: finalization]\n"));
    EXPECT_NE(text.find("\nOutput language reminder: write the answer in English (en)"),
              std::string::npos);

    run.transcript.append_instructions(forced.instructions_added);
    auto again = run.prepare(3, true, true);
    EXPECT_TRUE(again.instructions_added.empty());
    EXPECT_FALSE(again.tools_offered);
    EXPECT_EQ(again.tools, nlohmann::json::array());
    EXPECT_EQ(again.rendered_messages.size(), 2u) << "the earlier finalization is still rendered";
}

TEST(PrepareTurn, ToolsFollowTheScopeWritesAndDelegation) {
    struct Case {
        const char* name;
        bool comparison;
        bool writes;
        std::uint8_t children;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"comparison",
         true,
         true,
         2,
         {"workspace_git_comparison_overview", "workspace_git_comparison_diff",
          "delegate_investigation"},
         {"workspace_symbols", "workspace_outline", "workspace_replace_text",
          "workspace_create_file", "workspace_delete_file"}},
        {"read only",
         false,
         false,
         0,
         {"workspace_symbols", "workspace_outline", "load_skill"},
         {"workspace_git_comparison_overview", "workspace_replace_text", "delegate_investigation"}},
        {"writes", false, true, 1, {"workspace_replace_text", "workspace_delete_file"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunState run;
        if (c.comparison) request_compare_git(run.p.scope);
        run.p.settings.workspace_write_enabled = c.writes;
        run.p.settings.exploration.max_concurrent = c.children;
        const auto names = request_tool_names(run.prepare(0).tools);
        for (const auto& n : c.present)
            EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
        for (const auto& n : c.absent)
            EXPECT_EQ(std::find(names.begin(), names.end(), n), names.end()) << n;
    }
}

TEST(PrepareTurn, TheEstimateCountsTheAddedInstructions) {
    RunState run;
    const auto plain = run.prepare(0);
    const auto finalizing = run.prepare(0, true);
    EXPECT_EQ(plain.token_estimate,
              token_estimator::O200kEstimator::estimate_request(
                  "You are Kesto.", plain.tools, plain.rendered_messages, "openai", 10'000));
    EXPECT_GT(finalizing.token_estimate.estimated_tokens, plain.token_estimate.estimated_tokens);
}

TEST(PrepareTurn, AnEarlierTurnsMessagesAsStorageChangeNothing) {
    RunState run;
    run.transcript.append_turn(
        {"reading",
         {{"c1", "workspace_git", nlohmann::json{{"arguments", {"status"}}}}},
         {{"c1", "workspace_git", nlohmann::json{{"ok", false}}}}});
    const auto earlier = run.prepare(1, false, false, true);
    run.transcript.append_instructions(earlier.instructions_added);
    run.transcript.append_turn({"", {}, {}});
    const auto fresh = run.prepare(2, true);
    const auto reused = run.prepare(2, true, false, false, false, earlier.rendered_messages);
    EXPECT_EQ(reused.rendered_messages, fresh.rendered_messages);
    EXPECT_EQ(reused.instructions_added, fresh.instructions_added);
    EXPECT_EQ(reused.token_estimate, fresh.token_estimate);
    // The finalization follows the last canonical message: the second, answer-only step.
    const auto canonical = run.transcript.canonical_messages(run.inherited, "run_1");
    ASSERT_EQ(kinds(fresh), std::vector<InstructionKind>{InstructionKind::Finalization});
    EXPECT_EQ(fresh.instructions_added[0].anchor, run_transcript::message_key(canonical.back()));
    EXPECT_EQ(fresh.rendered_messages.size(), canonical.size() + 2);
}

TEST(BuildAgentRequest, FillsTheRequestFromTheRunAndTheTurn) {
    RunState run;
    run.bundle.loaded_skill_ids = {"review"};
    for (const auto& [window, reserve] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {4096, 1024}, {100'000, 12'500}, {200'000, 16'384}}) {
        EXPECT_EQ(planner_of(window).output_reserve(), reserve);
    }
    const auto turn = run.prepare(4);
    const auto a = build_agent_request(run.p, run.planner, std::nullopt, run.bundle, turn);
    const auto b = build_agent_request(run.p, run.planner,
                                       models::SecretString(std::string("sk-1")), run.bundle, turn);
    EXPECT_TRUE(a.identity.request_id.starts_with("llm_"));
    EXPECT_EQ(a.identity.request_id.size(), 4u + 36u);
    EXPECT_NE(a.identity.request_id, b.identity.request_id);
    EXPECT_EQ(a.identity.turn, 5u);
    EXPECT_EQ(a.identity.workspace_id, "w1");
    EXPECT_EQ(a.identity.provider_id, "prov");
    EXPECT_EQ(a.model, "model-x");
    EXPECT_EQ(a.instructions, "You are Kesto.");
    EXPECT_EQ(a.max_output_tokens, 12'500u);
    EXPECT_EQ(a.request_timeout_ms, 60'000u);
    EXPECT_EQ(a.max_request_retries, 2u);
    EXPECT_TRUE(a.record_llm_log);
    EXPECT_TRUE(a.workspace_tools_enabled);
    EXPECT_EQ(a.purpose, models::ModelRequestPurpose::AgentRun);
    EXPECT_EQ(a.prompt_metadata->loaded_skill_ids, std::vector<std::string>{"review"});
    EXPECT_EQ(a.prompt_metadata->prompt_version, "101");
    EXPECT_FALSE(a.api_key.has_value());
    ASSERT_TRUE(b.api_key.has_value());
    EXPECT_EQ(b.api_key->expose(), "sk-1");
    EXPECT_EQ(a.messages, b.messages);
    EXPECT_EQ(a.tools, b.tools);
}

}  // namespace
}  // namespace kesto::core::orchestrator
