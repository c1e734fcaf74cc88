#include "kesto-core/tools/execute.h"

#include <utility>

#include "kesto-core/tools/git_tools.h"
#include "kesto-core/tools/listing_tools.h"
#include "kesto-core/tools/mutation.h"
#include "kesto-core/tools/prepare.h"
#include "kesto-core/tools/read_tools.h"
#include "kesto-core/tools/semantic_tools.h"
#include "kesto-support/task.h"

namespace kesto::core::tools {

namespace {

CoreError host_failure(std::string message) {
    CoreError error;
    error.kind = CoreError::Kind::HostService;
    error.reason = std::move(message);
    return error;
}

constexpr std::string_view kUnsupported = "The requested tool is not available.";

}  // namespace

CoreResult<ToolCallOutcome> execute_tool_call(
    models::AgentToolCall call, ToolId tool,
    const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const std::shared_ptr<const ToolRunContext>& run,
    const std::shared_ptr<const ToolContextSnapshot>& snapshot,
    const support::CancellationToken& token,
    const std::shared_ptr<store::WorkspaceMutationAudit>& mutation_audit, bool offload_blocking) {
    const auto policy = tool_catalog::tool_policy(call.name);
    const bool mutates = policy && policy->tool_class == kWorkspaceMutationClass;
    if (mutates && !run->workspace_writes_authorized) {
        ToolCallOutcome refused;
        refused.result = tool_error(call, "workspaceWriteNotAuthorized",
                                    "This run was not authorized to modify the workspace.");
        return refused;
    }

    auto prepared = tool_args::prepare(tool, call.arguments);
    if (!prepared) {
        ToolCallOutcome refused;
        refused.result = tool_error(call, "invalidArguments", prepared.error());
        return refused;
    }
    call.arguments = std::move(prepared->arguments);
    const auto adjustments = std::move(prepared->adjustments);
    auto comparison = run->scope.find_git_comparison();

    auto finish = [&](ToolCallOutcome outcome) -> CoreResult<ToolCallOutcome> {
        attach_argument_adjustments(outcome.result, adjustments);
        return outcome;
    };
    auto finish_result = [&](ToolCallResult result) {
        ToolCallOutcome outcome;
        outcome.result = std::move(result);
        return finish(std::move(outcome));
    };

    if (mutates) {
        if (auto message = mutation::validate_workspace_mutation_call(call)) {
            return finish_result(tool_error(call, "invalidArguments", *message));
        }
        const std::string path = call.arguments.at("path").get<std::string>();
        if (!snapshot->mutation_budget_allows(path, mutation::mutation_generated_bytes(call))) {
            return finish_result(tool_error(call, "mutationLimitExceeded",
                                            "This run reached a fixed workspace mutation safety "
                                            "limit."));
        }
        if (!mutation_audit) {
            return finish_result(tool_error(
                call, "mutationAuditFailed",
                "The durable mutation audit authority is unavailable; no file was changed."));
        }
        if (!backend->as_mutation_backend()) {
            return finish_result(tool_error(call, "workspaceMutationUnavailable",
                                            "This workspace backend does not provide the "
                                            "controlled text mutation capability."));
        }
        if (token.is_cancelled()) return support::unexpected(run_cancelled_error());
        const std::string key = mutation::mutation_path_key(backend, path);
        const auto lock = mutation::mutation_path_lock(key);
        auto guard = lock->acquire(token);
        if (!guard) return support::unexpected(run_cancelled_error());
        if (token.is_cancelled()) return support::unexpected(run_cancelled_error());

        mutation::MutationRequest request{backend,        run, std::move(call), snapshot,
                                          mutation_audit, key};
        // The task owns the lock (and keeps the lock object alive) until it ends; a started
        // mutation always runs to its end.
        auto task = support::spawn_with_result(
            "tool-mutation", [request = std::move(request), lock,
                              guard = std::make_shared<FairLock::Guard>(std::move(*guard))](
                                 const support::CancellationToken&) mutable {
                return mutation::run_mutation_blocking(request, std::move(*guard));
            });
        auto done = task.wait();
        if (!done)
            return support::unexpected(
                host_failure("workspace mutation task failed: " + done.error().message));
        return finish(std::move(*done));
    }

    switch (tool) {
        case tool_ids::kDelegateInvestigation:
        case tool_ids::kLoadSkill:
        case tool_ids::kSubmitContextCheckpoint:
            return finish_result(tool_error(call, "unsupportedTool", kUnsupported));
        case tool_ids::kUpdatePlan:
        case tool_ids::kWorkspaceList:
        case tool_ids::kWorkspaceFileSearch:
        case tool_ids::kWorkspaceReadContext:
        case tool_ids::kWorkspaceSearch:
        case tool_ids::kWorkspaceStat:
        case tool_ids::kDate: {
            CoreResult<ToolCallOutcome> outcome = support::unexpected(CoreError{});
            if (offload_blocking) {
                auto task = support::spawn_with_result(
                    "tool-blocking",
                    [tool, backend, run, call, snapshot, token](const support::CancellationToken&) {
                        return execute_blocking_model_tool(tool, backend, *run, call, *snapshot,
                                                           token);
                    });
                auto done = task.wait();
                if (!done) {
                    return support::unexpected(
                        host_failure("workspace tool task failed: " + done.error().message));
                }
                outcome = std::move(*done);
            } else {
                outcome = execute_blocking_model_tool(tool, backend, *run, call, *snapshot, token);
            }
            if (!outcome) return support::unexpected(std::move(outcome).error());
            return finish(std::move(*outcome));
        }
        case tool_ids::kWorkspaceRead: {
            auto read = read::execute_batch_read(call, backend, *snapshot, token, offload_blocking);
            if (!read) return support::unexpected(std::move(read).error());
            ToolCallOutcome outcome;
            outcome.result = std::move(read->result);
            outcome.effects = std::move(read->effects);
            return finish(std::move(outcome));
        }
        case tool_ids::kWorkspaceSymbols:
        case tool_ids::kWorkspaceOutline:
            if (comparison) {
                return finish_result(tool_error(call, "capabilityDenied",
                                                "Current-workspace semantic structure is "
                                                "unavailable for a fixed Git comparison."));
            }
            {
                auto result = tool == tool_ids::kWorkspaceSymbols
                                  ? semantic::execute_workspace_symbols(call, backend, token)
                                  : semantic::execute_workspace_outline(call, backend, token);
                if (!result) return support::unexpected(std::move(result).error());
                return finish_result(std::move(*result));
            }
        case tool_ids::kWorkspaceSymbolLocations:
        case tool_ids::kWorkspaceCallHierarchy: {
            auto result = tool == tool_ids::kWorkspaceSymbolLocations
                              ? semantic::execute_symbol_locations(call, backend, token)
                              : semantic::execute_call_hierarchy(call, backend, token);
            if (!result) return support::unexpected(std::move(result).error());
            return finish_result(std::move(*result));
        }
        case tool_ids::kWorkspaceGit: {
            auto result = git::execute_workspace_git(call, backend, token, comparison.has_value());
            if (!result) return support::unexpected(std::move(result).error());
            return finish_result(std::move(*result));
        }
        case tool_ids::kGitComparisonOverview:
        case tool_ids::kGitComparisonDiff: {
            auto result = git::execute_comparison_tool(std::move(comparison), backend, call, token,
                                                       tool == tool_ids::kGitComparisonOverview
                                                           ? git::ComparisonTool::Overview
                                                           : git::ComparisonTool::Diff);
            if (!result) return support::unexpected(std::move(result).error());
            return finish_result(std::move(*result));
        }
        default:
            return finish_result(tool_error(call, "unsupportedTool", kUnsupported));
    }
}

}  // namespace kesto::core::tools
