#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kesto-core/exploration/explorer.h"
#include "kesto-core/tests/support/forwarding_session_repository.h"
#include "kesto-core/tests/support/run_step_fixture.h"
#include "kesto-models/tests/support/scripted_provider.h"
#include "kesto-support/testing/manual_clock.h"
#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/tests/support/git_repository.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::core {
namespace {

using models::AgentMessage;
using models::testing::ScriptedAttempt;
using models::testing::ScriptedProvider;
using nlohmann::json;
using workspace::testing::TempFolder;

// Keeps the messages each child log receives, in order.
class SubagentLogStore final : public testing::ForwardingSessionRepository {
  public:
    using ForwardingSessionRepository::ForwardingSessionRepository;

    store::StoreResult<std::uint64_t> append_subagent_message(
        const store::SubagentLogIdentity& identity, const AgentMessage& message) override {
        std::lock_guard lock(mutex_);
        appended_.push_back(message);
        identities_.push_back(identity);
        return message.to_compact_json().size();
    }
    std::vector<AgentMessage> appended() const {
        std::lock_guard lock(mutex_);
        return appended_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<AgentMessage> appended_;
    std::vector<store::SubagentLogIdentity> identities_;
};

using ExplorerRecordingSink = testing::RecordingEventSink;

ScriptedAttempt calls(std::vector<models::ModelToolCall> tool_calls, std::string answer = "") {
    ScriptedAttempt attempt;
    models::ModelResult result;
    result.answer = std::move(answer);
    result.tool_calls = std::move(tool_calls);
    result.finish_reason = models::FinishReason::ToolCalls;
    result.usage.input_tokens = 100;
    result.usage.output_tokens = 10;
    attempt.outcome = std::move(result);
    return attempt;
}

ScriptedAttempt answer(std::string text) {
    ScriptedAttempt attempt;
    models::ModelResult result;
    result.answer = std::move(text);
    result.finish_reason = models::FinishReason::Stop;
    result.usage.input_tokens = 50;
    result.usage.output_tokens = 5;
    attempt.outcome = std::move(result);
    return attempt;
}

models::ModelToolCall read_call(std::string id, std::vector<std::string> paths) {
    json items = json::array();
    for (auto& path : paths) items.push_back({{"path", std::move(path)}});
    return {std::move(id), "workspace_read", json{{"items", std::move(items)}}};
}

void compare_git(protocol::RunScope& scope) {
    const auto tree = [](const char* kind, std::string oid) {
        return json{{"kind", kind}, {"label", "label"}, {"oid", std::move(oid)}};
    };
    scope.type = protocol::ScopeKind::GitComparison;
    scope.revision = json{{"mode", "direct"},
                          {"base", tree("commit", std::string(40, 'a'))},
                          {"head", tree("commit", std::string(40, 'b'))}};
}

std::vector<std::string> tool_names(const json& tools) {
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool.at("function").at("name"));
    return names;
}

// One parent run with a real workspace on a git repository, a real store under a temp folder and
// a scripted model; each test queues one child.
struct ExplorerFixture : ::testing::Test {
    TempFolder repository;
    TempFolder store_root;
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<SubagentLogStore> store = std::make_shared<SubagentLogStore>(store_root.path());
    std::shared_ptr<ExplorerRecordingSink> sink = std::make_shared<ExplorerRecordingSink>();
    std::shared_ptr<RunEventContext> events = RunEventContext::create("session-1", "run-1", sink);
    std::shared_ptr<workspace::WorkspaceBackend> backend;
    protocol::RunStartParams params;
    protocol::RunBudget run_budget;
    // When set, the budget and the model turns read time from it.
    std::shared_ptr<support::testing::ManualClock> clock;
    std::shared_ptr<SharedBudget> budget;
    // When set, another child is queued ahead of the one under test and never admitted.
    bool queue_blocker = false;
    std::optional<QueuedChild> blocker;

    void SetUp() override {
        std::vector<std::pair<std::string, std::string>> files = {
            {"src/main.cpp", "int main() {\n    return needle();\n}\n"},
            {"src/needle.cpp", "int needle() { return 42; }\n"},
        };
        for (int i = 0; i < 40; ++i) {
            files.emplace_back("many/f" + std::to_string(i) + ".txt", "line " + std::to_string(i));
        }
        workspace::testing::init_repository(repository.path(), files);
        auto opened = workspace::LocalWorkspace::open("ws-1", repository.path(), {});
        ASSERT_TRUE(opened.has_value());
        backend = *opened;

        params.session_id = "session-1";
        params.run_id = "run-1";
        params.query_message_id = "m:00000000000000000001";
        params.scope.type = protocol::ScopeKind::Workspace;
        params.scope.workspace_id = "ws-1";
        params.settings.model.provider_id = "provider-1";
        params.settings.model.model_id = "model-1";
        params.settings.model.context_window_tokens = 128'000;
        params.settings.request_policy = {60'000, 10'000, 0};
        params.settings.exploration.max_concurrent = 2;
        params.settings.response_language = protocol::ResponseLanguage::En;
    }

    struct Run {
        CoreResult<void> result;
        ExplorerOutcome outcome;
        std::shared_ptr<ChildProgress> progress;
        std::string child_id;
    };

    Run run(exploration::DelegateInvestigationArgs investigation = {
                "Find the needle", "Where is needle?", {}}) {
        std::shared_ptr<const support::Clock> time = support::steady_clock();
        if (clock) time = clock;
        budget =
            SharedBudget::create(run_budget, 2, params.settings.request_policy.request_timeout_ms,
                                 run_budget::extra_reserve_ms(run_budget.max_wall_time_ms), time);
        auto launcher = std::make_shared<ExplorerLauncher>();
        launcher->providers = std::make_shared<testing::ScriptedProviderFactory>(provider);
        launcher->store = store;
        launcher->budget = budget;
        auto configuration = std::make_shared<const protocol::RunStartParams>(params);
        if (queue_blocker) blocker.emplace(budget->queue_child());
        auto child = budget->queue_child();
        Run out{support::unexpected(CoreError{}), {}, nullptr, child.id()};
        out.progress = std::make_shared<ChildProgress>(events, child.id(),
                                                       json{{"summary", investigation.summary}});
        const store::SubagentLogIdentity log{"ws-1", "session-1", "run-1", child.id()};
        orchestrator::ModelTurnServices services;
        services.clock = time;
        out.result = exploration::run_explorer(
            std::move(investigation), launcher, backend, configuration, child, log,
            support::CancellationToken(), out.outcome, *out.progress, services);
        return out;
    }

    std::string error_text(const CoreResult<void>& result) {
        return result ? std::string("success") : result.error().reason;
    }
};

TEST_F(ExplorerFixture, ReadsSearchesAndAnswersWithItsReadLocations) {
    provider->push(calls({read_call("c1", {"src/needle.cpp"}),
                          {"c2", "workspace_search",
                           json{{"query", "needle"},
                                {"mode", "literal"},
                                {"caseMode", "smart"},
                                {"wholeWord", false},
                                {"path", ""},
                                {"contextLines", 0},
                                {"limit", 10}}},
                          {"c3", "load_skill", json{{"id", "kesto.git-review"}}},
                          {"c4", "no_such_tool", json::object()}},
                         "Looking."));
    provider->push(answer("  needle() is defined in src/needle.cpp.\n"));

    const auto run = this->run({"Find the needle", "Where is needle defined?", {"src"}});
    ASSERT_TRUE(run.result) << error_text(run.result);
    EXPECT_EQ(run.outcome.answer, "  needle() is defined in src/needle.cpp.\n");
    EXPECT_EQ(run.outcome.model_turns, 2u);
    EXPECT_EQ(run.outcome.tool_calls, 4u);
    EXPECT_EQ(run.outcome.usage.input_tokens, 150u);
    ASSERT_EQ(run.outcome.read_locations.size(), 1u);
    EXPECT_EQ(run.outcome.read_locations[0].at("path"), "src/needle.cpp");
    EXPECT_TRUE(run.outcome.read_locations[0].at("range").is_object());
    EXPECT_TRUE(run.outcome.read_locations[0].at("revision").is_object());

    // The log: each assistant message, then that turn's tool messages; never the question.
    const auto log = store->appended();
    ASSERT_EQ(log.size(), 6u);
    const auto* first = std::get_if<AgentMessage::Assistant>(&log[0].value);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->message_id, run.child_id + ":1");
    EXPECT_EQ(first->tool_calls.size(), 4u);
    const std::vector<std::string> ids = {"c1", "c2", "c3", "c4"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto* tool = std::get_if<AgentMessage::Tool>(&log[i + 1].value);
        ASSERT_NE(tool, nullptr);
        EXPECT_EQ(tool->call_id, ids[i]);
        const json envelope = json::parse(tool->content);
        if (i < 2) {
            EXPECT_EQ(envelope.at("ok"), true) << tool->content;
        } else {
            EXPECT_EQ(envelope,
                      json::parse(R"({"error":{"code":"explorerToolDenied"},"ok":false})"));
        }
    }
    const auto* last = std::get_if<AgentMessage::Assistant>(&log[5].value);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->message_id, run.child_id + ":2");

    // The requests: the child's identity, its own prompt, the read-only tool set, the question
    // message first and the tool results in the second request.
    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].identity.run_id, run.child_id);
    EXPECT_EQ(requests[0].identity.parent_run_id, "run-1");
    EXPECT_EQ(requests[0].identity.turn, 1u);
    EXPECT_EQ(requests[1].identity.turn, 2u);
    EXPECT_TRUE(requests[0].identity.request_id.starts_with("llm_"));
    EXPECT_NE(requests[0].identity.request_id, requests[1].identity.request_id);
    EXPECT_EQ(requests[0].max_output_tokens, 16'000u);
    EXPECT_TRUE(requests[0].workspace_tools_enabled);
    const auto offered = tool_names(requests[0].tools);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), "workspace_read"), 1);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), "load_skill"), 0);
    const auto* question = std::get_if<AgentMessage::User>(&requests[0].messages.at(0).value);
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->message_id, run.child_id + ":question");
    EXPECT_EQ(
        question->content,
        R"({"gitComparison":null,"question":"Where is needle defined?","startingPaths":["src"]})");
    EXPECT_EQ(requests[1].messages.size(), 6u);  // question, assistant, four tool results

    // Progress: started forced, phases reported; the final state is the caller's.
    const auto sent = sink->events();
    ASSERT_FALSE(sent.empty());
    std::vector<std::string> phases;
    for (const auto& event : sent) {
        EXPECT_EQ(event.type, "subagentProgress");
        const json& card = event.fields.at("subagent");
        EXPECT_EQ(card.at("id"), run.child_id);
        if (card.contains("phase")) phases.push_back(card.at("phase"));
    }
    EXPECT_EQ(sent.front().fields.at("subagent").at("state"), "running");
    EXPECT_EQ(phases.front(), "waitingForModel");
    EXPECT_NE(std::find(phases.begin(), phases.end(), "usingTools"), phases.end());
    EXPECT_EQ(run.progress->record().state, ChildProgressState::running);
}

TEST_F(ExplorerFixture, KeepsThirtyTwoDistinctReadLocationsAndCountsTheRest) {
    std::vector<models::ModelToolCall> reads;
    for (int call = 0; call < 5; ++call) {
        std::vector<std::string> paths;
        for (int i = 0; i < 8; ++i)
            paths.push_back("many/f" + std::to_string(call * 8 + i) + ".txt");
        reads.push_back(read_call("r" + std::to_string(call), paths));
    }
    reads.push_back(read_call("again", {"many/f0.txt"}));  // the same range at the same revision
    provider->push(calls(reads));
    provider->push(answer("Forty files."));

    const auto run = this->run();
    ASSERT_TRUE(run.result) << error_text(run.result);
    ASSERT_EQ(run.outcome.read_locations.size(), 32u);
    EXPECT_EQ(run.outcome.omitted_read_locations, 8u);
    EXPECT_EQ(run.outcome.read_locations.front().at("path"), "many/f0.txt");
    EXPECT_EQ(run.outcome.read_locations.back().at("path"), "many/f31.txt");
}

TEST_F(ExplorerFixture, ContractFailuresEndTheChild) {
    struct Case {
        const char* name;
        std::vector<ScriptedAttempt> script;
        std::string error;
        std::size_t logged;  // messages in the child's log when it ended
    };
    std::vector<Case> cases;
    cases.push_back({"same id twice in one response",
                     [] {
                         std::vector<ScriptedAttempt> s;
                         s.push_back(calls({read_call("x", {"src/main.cpp"}),
                                            read_call("x", {"src/needle.cpp"})}));
                         return s;
                     }(),
                     "duplicateChildToolCall", 0});
    cases.push_back({"an id reused in a later turn",
                     [] {
                         std::vector<ScriptedAttempt> s;
                         s.push_back(calls({read_call("x", {"src/main.cpp"})}));
                         s.push_back(calls({read_call("x", {"src/needle.cpp"})}));
                         return s;
                     }(),
                     "duplicateChildToolCall", 2});
    cases.push_back({"blank answer",
                     [] {
                         std::vector<ScriptedAttempt> s;
                         s.push_back(answer(" \n\t "));
                         return s;
                     }(),
                     "emptyChildResponse", 1});
    cases.push_back({"cut-off answer",
                     [] {
                         std::vector<ScriptedAttempt> s;
                         auto cut = answer("partial");
                         cut.outcome->value().finish_reason = models::FinishReason::Length;
                         s.push_back(std::move(cut));
                         return s;
                     }(),
                     "incompleteChildResponse", 0});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider = std::make_shared<ScriptedProvider>();
        store = std::make_shared<SubagentLogStore>(store_root.path());
        for (auto& attempt : c.script) provider->push(std::move(attempt));
        const auto run = this->run();
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().kind, CoreError::Kind::FinalResultContract);
        EXPECT_EQ(run.result.error().reason, c.error);
        EXPECT_EQ(store->appended().size(), c.logged);
        EXPECT_TRUE(run.outcome.answer.empty());
    }
}

TEST_F(ExplorerFixture, TimeOutWithToolsOpenRetriesOnceWithoutTools) {
    provider->push(ScriptedAttempt::failure(models::ModelError::request_timeout()));
    provider->push(calls({read_call("late", {"src/main.cpp"})}));
    auto run = this->run();
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().reason, "childToolsClosed");
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].tools.empty());
    EXPECT_TRUE(requests[1].tools.empty());
    EXPECT_FALSE(requests[1].workspace_tools_enabled);

    provider = std::make_shared<ScriptedProvider>();
    provider->push(ScriptedAttempt::failure(models::ModelError::request_timeout()));
    provider->push(ScriptedAttempt::failure(models::ModelError::request_timeout()));
    run = this->run();
    ASSERT_FALSE(run.result);
    ASSERT_EQ(run.result.error().kind, CoreError::Kind::Model);
    EXPECT_EQ(run.result.error().model->kind(), models::ModelErrorKind::requestTimeout);
    EXPECT_EQ(provider->calls(), 2u);
}

TEST_F(ExplorerFixture, AdmissionRefusedAtTheTurnAndTokenLimits) {
    const struct {
        const char* name;
        protocol::RunBudget budget;
        const char* resource;
    } cases[] = {
        {"turns", {1'200'000, 3, 1'000'000}, "modelTurns"},
        {"tokens", {1'200'000, 120, 1'000}, "inputTokens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_budget = c.budget;
        provider->push(answer("never asked"));
        const auto run = this->run();
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().kind, CoreError::Kind::BudgetExhausted);
        EXPECT_EQ(run.result.error().reason, c.resource);
        EXPECT_EQ(provider->calls(), 0u);
        EXPECT_TRUE(store->appended().empty());
        EXPECT_EQ(run.progress->record().state, ChildProgressState::queued);
    }
}

TEST_F(ExplorerFixture, ALargeFirstRequestIsSentWithoutTools) {
    params.settings.model.context_window_tokens = 4'096;  // compaction trigger 922
    provider->push(calls({read_call("c1", {"src/main.cpp"})}));
    const auto run = this->run();
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().reason, "childToolsClosed");
    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].tools.empty());
    EXPECT_EQ(requests[0].max_output_tokens, 1'024u);
    EXPECT_EQ(run.outcome.model_turns, 1u);
}

TEST_F(ExplorerFixture, PastTheChildDeadlineTheRequestIsToolFreeWithoutRetries) {
    clock = std::make_shared<support::testing::ManualClock>();
    params.settings.request_policy = {60'000, 10'000, 3};
    // While the first turn's tools run, time moves to 30 s before the reserve deadline: past the
    // child deadline, which keeps one request time-out back for the final answer.
    sink->on_event = [&](const RunEvent& event) {
        const json& card = event.fields.at("subagent");
        if (card.value("phase", "") != "usingTools") return;
        const auto target = budget->final_answer_deadline() - std::chrono::seconds(30);
        if (clock->now() < target) clock->advance(target - clock->now());
    };
    provider->push(calls({read_call("c1", {"src/main.cpp"})}));
    provider->push(answer("Summarised without tools."));
    const auto run = this->run();
    ASSERT_TRUE(run.result) << error_text(run.result);
    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].tools.empty());
    EXPECT_EQ(requests[0].max_request_retries, 3u);
    EXPECT_TRUE(requests[1].tools.empty());
    EXPECT_EQ(requests[1].max_request_retries, 0u);
    EXPECT_EQ(requests[1].request_timeout_ms, 30'000u);
    std::vector<std::string> phases;
    for (const auto& event : sink->events()) {
        const json& card = event.fields.at("subagent");
        if (card.contains("phase")) phases.push_back(card.at("phase"));
    }
    EXPECT_EQ(phases.back(), "summarizing");
}

TEST_F(ExplorerFixture, AReserveDeadlinePassedInTheQueueEndsTheChildUnasked) {
    clock = std::make_shared<support::testing::ManualClock>();
    queue_blocker = true;
    provider->push(answer("never asked"));
    Run result{support::unexpected(CoreError{}), {}, nullptr, {}};
    std::thread child([&] { result = this->run(); });
    // The child waits behind the other one until the reserve deadline.
    const auto reached = clock->advance_to_next_wake();
    child.join();
    ASSERT_TRUE(reached.has_value());
    EXPECT_EQ(*reached, budget->final_answer_deadline());
    ASSERT_FALSE(result.result);
    EXPECT_EQ(result.result.error().kind, CoreError::Kind::BudgetExhausted);
    EXPECT_EQ(result.result.error().reason, "wallTime");
    EXPECT_EQ(provider->calls(), 0u);
    EXPECT_TRUE(store->appended().empty());
    EXPECT_TRUE(sink->events().empty());
}

TEST(ExplorerTools, GitComparisonChoosesTheToolsAndTheQuestion) {
    protocol::RunScope plain;
    plain.type = protocol::ScopeKind::Workspace;
    plain.workspace_id = "ws-1";
    protocol::RunScope comparison = plain;
    compare_git(comparison);

    const auto plain_tools = tool_names(exploration::explorer_tool_definitions(plain));
    EXPECT_EQ(plain_tools,
              (std::vector<std::string>{
                  "workspace_list", "workspace_file_search", "workspace_read", "workspace_search",
                  "workspace_symbols", "workspace_symbol_locations", "workspace_call_hierarchy",
                  "workspace_outline", "workspace_stat", "date", "workspace_git"}));
    const auto comparison_tools = tool_names(exploration::explorer_tool_definitions(comparison));
    EXPECT_EQ(comparison_tools,
              (std::vector<std::string>{"workspace_list", "workspace_file_search", "workspace_read",
                                        "workspace_search", "workspace_symbol_locations",
                                        "workspace_call_hierarchy", "workspace_stat", "date",
                                        "workspace_git", "workspace_git_comparison_overview",
                                        "workspace_git_comparison_diff"}));

    const exploration::DelegateInvestigationArgs args{"s", "q", {"a/b"}};
    const auto with = exploration::question_message(args, comparison, "child_x");
    const json content = json::parse(std::get<AgentMessage::User>(with.value).content);
    EXPECT_EQ(content.at("gitComparison").at("mode"), "direct");
    EXPECT_EQ(content.at("startingPaths"), json::array({"a/b"}));
    const auto without = exploration::question_message(args, plain, "child_x");
    EXPECT_TRUE(json::parse(std::get<AgentMessage::User>(without.value).content)
                    .at("gitComparison")
                    .is_null());
}

}  // namespace
}  // namespace kesto::core
