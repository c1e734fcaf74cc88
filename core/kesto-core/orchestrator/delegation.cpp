#include "kesto-core/orchestrator/delegation.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-core/context/token_estimator.h"
#include "kesto-core/exploration/investigation.h"
#include "kesto-core/orchestrator/finalization.h"
#include "kesto-core/orchestrator/token_math.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-support/task.h"

namespace kesto::core::orchestrator {

namespace {

using nlohmann::json;
namespace tm = token_math;

constexpr std::uint64_t kSettlementFraming = 24;
constexpr std::uint32_t kSettlementFactor = 11'200;

// A child still running at the final-answer deadline reports 1 of 1, not its times.
CoreError deadline_passed() {
    return CoreError::budget_exhausted("wallTime", 1, 1);
}

std::uint64_t whole_ms(support::Clock::Duration elapsed) {
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::optional<std::string> effort_name(protocol::ModelReasoningEffort effort) {
    if (effort == protocol::ModelReasoningEffort::ProviderDefault) return std::nullopt;
    return std::string(
        protocol::read::EnumTraits<protocol::ModelReasoningEffort>::names[static_cast<std::size_t>(
            effort)]);
}

void log_writer_failure(const DelegationContext& context, const std::string& what) {
    if (!context.log) return;
    LogEvent event;
    event.level = LogLevel::Warn;
    event.target = std::string(kTurnLogTarget);
    event.message = "subagent writer failed: " + what;
    context.log(event);
}

// Runs the child on this thread while a timer waits for the final-answer deadline; the timer
// cancels the child and the child's own result is then dropped.
CoreResult<void> run_raced(exploration::DelegateInvestigationArgs investigation,
                           const DelegationContext& context, QueuedChild& child,
                           const store::SubagentLogIdentity& log,
                           const support::CancellationToken& child_cancel, ExplorerOutcome& outcome,
                           ChildProgress& progress) {
    const SharedBudget& budget = *context.launcher->budget;
    const auto clock = budget.clock();
    const auto deadline = budget.final_answer_deadline();
    auto won = std::make_shared<std::atomic<bool>>(false);
    support::TaskHandle timer = support::spawn(
        "child-deadline",
        [clock, deadline, won, child_cancel](const support::CancellationToken& stop) {
            if (clock->sleep_until(deadline, stop)) {
                won->store(true);
                child_cancel.cancel();
            }
        });
    auto result = exploration::run_explorer(std::move(investigation), context.launcher,
                                            context.workspace, context.configuration, child, log,
                                            child_cancel, outcome, progress, context.services);
    timer.abort();
    if (won->load()) return support::unexpected(deadline_passed());
    return result;
}

}  // namespace

std::string_view delegation_status(const CoreError& error) {
    using Kind = CoreError::Kind;
    switch (error.kind) {
        case Kind::RunCancelled:
            return "cancelled";
        case Kind::BudgetExhausted:
            return error.reason == "wallTime" ? "timeout" : "insufficientBudget";
        case Kind::FinalResultContract:
            return "incompleteResponse";
        case Kind::Model: {
            if (!error.model) return "failed";
            switch (error.model->kind()) {
                case models::ModelErrorKind::authentication:
                    return "authentication";
                case models::ModelErrorKind::requestTimeout:
                case models::ModelErrorKind::streamIdleTimeout:
                    return "timeout";
                default:
                    return "failed";
            }
        }
        case Kind::SessionStore: {
            using StoreKind = store::SessionStoreError::Kind;
            const auto kind = error.session_store.kind;
            return kind == StoreKind::StorageLimitExhausted || kind == StoreKind::EventTooLarge
                       ? "storageLimit"
                       : "storageError";
        }
        default:
            return "failed";
    }
}

ToolCallResult run_delegation(const models::AgentToolCall& call, QueuedChild& child,
                              ChildProgress& progress, const DelegationContext& context,
                              const support::CancellationToken& cancel) {
    const auto reject = [&](std::string_view reason) {
        ToolCallResult result = exploration::rejected(call, reason);
        progress.finish(result.value.value("value", json::object()));
        return result;
    };
    if (!context.launcher || !context.launcher->budget || !context.launcher->store) {
        return reject("unavailable");
    }
    const auto& configuration = *context.configuration;
    const auto& settings = configuration.settings;
    if (settings.exploration.max_concurrent == 0) return reject("disabled");
    auto investigation = exploration::investigation(call.arguments);
    if (!investigation) return reject(investigation.error());

    SharedBudget& budget = *context.launcher->budget;
    const auto clock = budget.clock();
    const support::CancellationToken child_cancel = cancel.child();
    ExplorerOutcome outcome;
    const auto started = clock->now();

    store::SubagentStart start;
    start.parent_run_id = configuration.run_id;
    start.child_id = child.id();
    start.tool_call_id = call.call_id;
    start.question = investigation->question;
    start.starting_paths = investigation->starting_paths;
    start.scope = configuration.scope;
    start.provider_id = settings.model.provider_id;
    start.model_id = settings.model.model_id;
    start.reasoning_effort = effort_name(settings.model.reasoning_effort);
    start.response_language = settings.response_language;
    start.prompt_version = context.prompt_version;
    start.tool_schema_version = context.tool_schema_version;
    auto log = context.launcher->store->begin_subagent(context.workspace->workspace_id(),
                                                       configuration.session_id, start);

    CoreResult<void> result = support::unexpected(CoreError{});
    if (log) {
        result = run_raced(std::move(*investigation), context, child, *log, child_cancel, outcome,
                           progress);
    } else {
        result = support::unexpected(CoreError::from_store(std::move(log).error()));
    }

    const std::string status =
        result ? "completed" : std::string(delegation_status(result.error()));
    json value{
        {"childId", child.id()},
        {"readLocations", outcome.read_locations},
        {"reason", result ? json(nullptr) : json(status)},
        {"stats",
         {{"elapsedMs", whole_ms(clock->now() - started)}, {"toolCalls", outcome.tool_calls}}},
        {"status", status},
        {"summary", result ? outcome.answer : std::string()},
        {"truncation",
         {{"readLocationsOmitted", outcome.omitted_read_locations}, {"summary", false}}},
    };
    exploration::bound_result(value);

    if (log) {
        json finish{{"metrics", budget.child_metrics(child.id())},
                    {"stats", value["stats"]},
                    {"status", value["status"]}};
        auto finished = context.launcher->store->finish_subagent(*log, finish);
        if (finished) {
            budget.storage(*finished, 0, false);
        } else {
            budget.storage(0, 0, true);
            value["status"] = "incomplete";
            value["archiveIncomplete"] = true;
            log_writer_failure(context, finished.error().message());
        }
    }

    const models::AgentMessage message{models::AgentMessage::Tool{
        call.call_id, value.dump(-1, ' ', false, json::error_handler_t::replace)}};
    const std::uint64_t tokens = token_estimator::estimate_messages(std::span(&message, 1));
    budget.settle_child_result(tm::scale(tm::add(tokens, kSettlementFraming), kSettlementFactor));

    progress.finish(value);
    return exploration::executed(call, std::move(value));
}

}  // namespace kesto::core::orchestrator
