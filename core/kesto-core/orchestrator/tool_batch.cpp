#include "kesto-core/orchestrator/tool_batch.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "kesto-core/context/failure_texts.h"
#include "kesto-core/exploration/investigation.h"
#include "kesto-core/exploration/subagent_progress.h"
#include "kesto-core/models/plan_items.h"
#include "kesto-core/orchestrator/delegation.h"
#include "kesto-core/orchestrator/token_math.h"
#include "kesto-core/orchestrator/transcript.h"
#include "kesto-core/tools/blocking.h"
#include "kesto-core/tools/canonical.h"
#include "kesto-core/tools/execute.h"
#include "kesto-core/tools/git_tools.h"
#include "kesto-core/tools/live_progress.h"
#include "kesto-core/tools/tool_catalog.h"
#include "kesto-support/deadline.h"
#include "kesto-support/task.h"

namespace kesto::core::orchestrator {

namespace {

using Clock = std::chrono::steady_clock;
using models::AgentToolCall;

constexpr std::size_t kMaxConcurrentGroups = 24;
constexpr std::uint64_t kMaxDelegationsPerBatch = 16;
constexpr std::string_view kUnsupported = "The requested tool is not available.";

std::uint64_t elapsed_ms(Clock::duration elapsed) {
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string step_id(std::uint32_t model_turn, std::size_t position) {
    return "tool-" + std::to_string(model_turn) + "-" + std::to_string(position);
}

CoreError host_failure(std::string message) {
    CoreError error;
    error.kind = CoreError::Kind::HostService;
    error.reason = std::move(message);
    return error;
}

struct GroupOutcome {
    std::size_t group = 0;
    Clock::duration duration{};
    std::optional<CoreError> error;
    std::optional<ToolCallOutcome> outcome;
};

// Completed groups in completion order, and the tasks that produce them.
class GroupSet {
  public:
    void push(GroupOutcome outcome) {
        std::lock_guard lock(mutex_);
        done_.push_back(std::move(outcome));
        changed_.notify_all();
    }

    // A completed group, or nothing when cancelled first.
    std::optional<GroupOutcome> next(const support::CancellationToken& token) {
        std::unique_lock lock(mutex_);
        // A completion that is already there is taken before a cancellation.
        support::wait_until(
            changed_, lock, [&] { return !done_.empty(); }, support::Deadline::never(), token);
        if (done_.empty()) return std::nullopt;
        GroupOutcome outcome = std::move(done_.front());
        done_.pop_front();
        return outcome;
    }

    std::vector<support::TaskHandle> tasks;

    // Cancels every task through the batch's child token (the caller's) and waits for them all.
    void drain() {
        for (auto& task : tasks) task.join();
        tasks.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<GroupOutcome> done_;
};

}  // namespace

bool SeenToolOutcomes::record(const std::string& key, const std::string& call_id) {
    auto& calls = entries_[key];
    const bool first = calls.empty();
    calls.push_back(call_id);
    return first;
}

void SeenToolOutcomes::retain_visible(const std::vector<models::AgentMessage>& messages) {
    std::unordered_set<std::string> visible;
    for (const auto& message : messages) {
        if (const auto* tool = std::get_if<models::AgentMessage::Tool>(&message.value)) {
            visible.insert(tool->call_id);
        }
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto& calls = it->second;
        std::erase_if(calls, [&](const std::string& id) { return !visible.contains(id); });
        it = calls.empty() ? entries_.erase(it) : std::next(it);
    }
}

void mark_repeated_result(nlohmann::json& envelope) {
    if (!envelope.is_object()) return;
    envelope["meta"] = {{"progress", "repeatedResult"}, {"message", kRepeatedResultMessage}};
}

void observe_git_evidence(ToolUsageCounters& c, const AgentToolCall& call,
                          const nlohmann::json& envelope) {
    using token_math::add;
    const bool ok = envelope.is_object() && envelope.value("ok", false) == true;
    if (call.name == "workspace_git") {
        bool diff = false;
        if (call.arguments.is_object() && call.arguments.contains("arguments") &&
            call.arguments["arguments"].is_array() && !call.arguments["arguments"].empty()) {
            const auto& first = call.arguments["arguments"][0];
            diff = first == "diff" || first == "diff-tree";
        }
        c.git_calls = add(c.git_calls, 1);
        if (diff) c.git_diff_calls = add(c.git_diff_calls, 1);
        if (ok) {
            c.successful_git_calls = add(c.successful_git_calls, 1);
            if (diff) c.successful_git_diff_calls = add(c.successful_git_diff_calls, 1);
        }
    } else if (call.name == "workspace_git_comparison_overview" ||
               call.name == "workspace_git_comparison_diff") {
        const bool diff = call.name == "workspace_git_comparison_diff";
        c.git_calls = add(c.git_calls, 1);
        if (diff) c.git_diff_calls = add(c.git_diff_calls, 1);
        if (ok) {
            c.successful_git_calls = add(c.successful_git_calls, 1);
            if (diff) c.successful_git_diff_calls = add(c.successful_git_diff_calls, 1);
            c.successful_comparison_calls = add(c.successful_comparison_calls, 1);
        }
    } else if (call.name == "workspace_read") {
        bool pinned = false;
        if (call.arguments.is_object() && call.arguments.contains("items") &&
            call.arguments["items"].is_array()) {
            for (const auto& item : call.arguments["items"]) {
                if (item.is_object() && item.contains("revision")) pinned = true;
            }
        }
        if (pinned) c.pinned_reads = add(c.pinned_reads, 1);
        bool pinned_ok = false;
        if (ok && envelope.contains("value") && envelope["value"].is_object() &&
            envelope["value"].contains("items") && envelope["value"]["items"].is_array()) {
            for (const auto& item : envelope["value"]["items"]) {
                if (item.is_object() && item.value("ok", false) == true &&
                    item.contains("requestedRevision")) {
                    pinned_ok = true;
                }
            }
        }
        if (pinned_ok) c.successful_pinned_reads = add(c.successful_pinned_reads, 1);
    }
}

CoreResult<void> ToolBatchRuntime::commit_available(
    const std::vector<AgentToolCall>& calls, std::vector<std::optional<ToolResultSlot>>& slots,
    ToolBatchCommit& commit, ToolBatchState& state) {
    using token_math::add;
    while (commit.cursor < slots.size()) {
        if (!slots[commit.cursor]) return {};
        ToolResultSlot slot = std::move(*slots[commit.cursor]);
        slots[commit.cursor].reset();
        const AgentToolCall& call = calls[commit.cursor];
        state.counters.committed_results = add(state.counters.committed_results, 1);
        if (slot.checkpoint_misuse) {
            state.counters.checkpoint_tool_misuse_count =
                add(state.counters.checkpoint_tool_misuse_count, 1);
        }
        if (slot.effects) {
            state.collected.apply_tool_effects(workspace->workspace_id(), *slot.effects);
        }
        nlohmann::json& envelope = slot.result.value;
        const bool ok = envelope.is_object() && envelope.value("ok", false) == true;
        if (call.name == "update_plan") {
            if (ok && envelope.contains("value") && envelope["value"].is_object() &&
                envelope["value"].contains("plan")) {
                if (auto plan = plan_items_from_value(envelope["value"]["plan"])) {
                    commit.plan = std::move(*plan);
                }
            }
        } else {
            commit.non_plan_tool_called = true;
            if (call.name == "load_skill" && ok) {
                if (call.arguments.is_object() && call.arguments.contains("resourceId")) {
                    state.counters.skill_resource_load_calls =
                        add(state.counters.skill_resource_load_calls, 1);
                } else {
                    state.counters.skill_load_calls = add(state.counters.skill_load_calls, 1);
                }
                const auto* loaded = envelope.contains("value") && envelope["value"].is_object() &&
                                             envelope["value"].contains("alreadyLoaded")
                                         ? &envelope["value"]["alreadyLoaded"]
                                         : nullptr;
                if (loaded && loaded->is_boolean() && loaded->get<bool>()) {
                    state.counters.repeated_skill_loads =
                        add(state.counters.repeated_skill_loads, 1);
                    commit.repeated = add(commit.repeated, 1);
                    mark_repeated_result(envelope);
                } else {
                    commit.new_information = true;
                }
            } else if (state.seen.record(canonical::tool_outcome_key(call, envelope),
                                         call.call_id)) {
                commit.new_information = true;
            } else {
                state.counters.repeated_tool_results = add(state.counters.repeated_tool_results, 1);
                commit.repeated = add(commit.repeated, 1);
                mark_repeated_result(envelope);
            }
        }
        if (auto stored = transcript::persist_tool_results(store, workspace->workspace_id(),
                                                           params->session_id, slot.result);
            !stored) {
            return stored;
        }
        if (progress) {
            std::lock_guard lock(progress->mutex);
            if (progress->completed_tool_calls != std::numeric_limits<std::uint32_t>::max()) {
                ++progress->completed_tool_calls;
            }
        }
        if (git_target) observe_git_evidence(state.git, call, envelope);
        commit.tool_messages.push_back(transcript::tool_result_message(slot.result));
        commit.results.push_back(std::move(slot.result));
        ++commit.cursor;
    }
    return {};
}

CoreResult<ToolBatchOutcome> ToolBatchRuntime::execute(std::string turn_text,
                                                       std::vector<AgentToolCall> calls,
                                                       ToolBatchState state) {
    const auto language = params->settings.response_language;
    const std::size_t count = calls.size();
    std::vector<Clock::time_point> started(count);

    // Every call is announced before any finishes.
    for (std::size_t i = 0; i < count; ++i) {
        if (cancel.is_cancelled()) return support::unexpected(run_cancelled_error());
        events::emit_live_step(*events, step_id(model_turn, i), calls[i].name, std::nullopt,
                               LiveStepState::Started, model_turn, std::nullopt,
                               live_progress::tool_activity(calls[i]));
        started[i] = Clock::now();
        if (calls[i].name == "delegate_investigation") {
            ChildProgress progress(events, step_id(model_turn, i), calls[i].arguments);
            events::emit_subagent_progress(progress, true);
        }
    }

    std::vector<std::optional<ToolResultSlot>> slots(count);
    bool serial = false;
    for (const auto& call : calls) {
        if (const auto policy = tool_catalog::tool_policy(call.name); policy && policy->mutates) {
            serial = true;
        }
    }

    const auto finish_tool_step = [&](std::size_t position, const ToolCallResult& result,
                                      Clock::duration elapsed) {
        const bool ok = result.value.is_object() && result.value.contains("ok") &&
                        result.value["ok"].is_boolean() && result.value["ok"].get<bool>();
        const auto& call = calls[position];
        events::emit_live_step(*events, step_id(model_turn, position), call.name,
                               ok ? std::nullopt
                                  : live_progress::tool_failure_detail(call.name, call.arguments,
                                                                       result.value, language),
                               ok ? LiveStepState::Completed : LiveStepState::Failed, model_turn,
                               elapsed_ms(elapsed),
                               live_progress::tool_activity_with_result(call, result.value));
    };

    // Classification: the runtime answers some calls itself; the rest join groups.
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::string, std::size_t> intents;
    std::uint64_t delegations = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const AgentToolCall& call = calls[i];
        if (call.name == "delegate_investigation") {
            ++delegations;
            std::optional<std::string_view> reason;
            if (params->settings.exploration.max_concurrent == 0) {
                reason = "disabled";
            } else if (!explorer_launcher) {
                reason = "unavailable";
            } else if (delegations > kMaxDelegationsPerBatch) {
                reason = "queueFull";
            }
            if (reason) {
                ToolCallResult result = exploration::rejected(call, *reason);
                ChildProgress progress(events, step_id(model_turn, i), call.arguments);
                progress.finish(result.value.value("value", nlohmann::json::object()));
                finish_tool_step(i, result, Clock::now() - started[i]);
                slots[i] = ToolResultSlot{std::move(result), std::nullopt, false};
                continue;
            }
            groups.push_back({i});
            continue;
        }
        if (call.name == "load_skill") {
            ToolCallResult result = skills::execute_skill_load_tool(call, *skills);
            finish_tool_step(i, result, Clock::now() - started[i]);
            slots[i] = ToolResultSlot{std::move(result), std::nullopt, false};
            continue;
        }
        if (call.name == "submit_context_checkpoint") {
            ToolCallResult result = tools::tool_error(call, "checkpointModeInactive",
                                                      "context checkpoint mode is not active");
            finish_tool_step(i, result, Clock::now() - started[i]);
            slots[i] = ToolResultSlot{std::move(result), std::nullopt, true};
            continue;
        }
        const auto policy = tool_catalog::tool_policy(call.name);
        if (serial || (policy && policy->unmerged)) {
            groups.push_back({i});
            continue;
        }
        const std::string intent = canonical::canonical_tool_intent(call);
        if (auto found = intents.find(intent); found != intents.end()) {
            groups[found->second].push_back(i);
        } else {
            intents.emplace(intent, groups.size());
            groups.push_back({i});
        }
    }

    ToolBatchCommit commit;
    const auto outcome_of = [&]() {
        ToolBatchOutcome outcome;
        outcome.turn_text = std::move(turn_text);
        outcome.calls = calls;
        outcome.results = std::move(commit.results);
        outcome.tool_messages = std::move(commit.tool_messages);
        outcome.plan = std::move(commit.plan);
        outcome.repeated = commit.repeated;
        outcome.new_information = commit.new_information;
        outcome.non_plan_tool_called = commit.non_plan_tool_called;
        return outcome;
    };
    if (auto first = commit_available(calls, slots, commit, state); !first) {
        return support::unexpected(std::move(first).error());
    }

    auto snapshot = std::make_shared<const ToolContextSnapshot>(state.collected.snapshot());
    const support::CancellationToken children = cancel.child();
    std::shared_ptr<const DelegationContext> delegation;
    if (explorer_launcher) {
        auto shared = std::make_shared<DelegationContext>();
        shared->launcher = explorer_launcher;
        shared->workspace = workspace;
        shared->configuration = std::make_shared<const exploration::RunConfiguration>(*params);
        shared->prompt_version = prompt_version;
        shared->tool_schema_version = tool_schema_version;
        shared->log = log;
        shared->services.log = log;
        delegation = std::move(shared);
    }
    const std::size_t limit = serial ? 1 : kMaxConcurrentGroups;
    GroupSet set;
    std::size_t next_group = 0;
    std::size_t in_flight = 0;
    const auto stop = [&](CoreError error) -> CoreResult<ToolBatchOutcome> {
        children.cancel();
        set.drain();
        return support::unexpected(std::move(error));
    };

    const auto start_group = [&](std::size_t number) {
        const AgentToolCall& primary = calls[groups[number].front()];
        events::send_run_event(
            *events, "status",
            util::status(
                "usingWorkspaceTool",
                tools::tool_status_summary(primary, language != protocol::ResponseLanguage::En))
                .get<nlohmann::json::object_t>());
        // A delegation waits in the budget's child queue from here; its card follows the child.
        std::shared_ptr<QueuedChild> queued;
        std::shared_ptr<ChildProgress> child_progress;
        if (primary.name == "delegate_investigation" && delegation) {
            queued = std::make_shared<QueuedChild>(explorer_launcher->budget->queue_child());
            child_progress = std::make_shared<ChildProgress>(
                events, step_id(model_turn, groups[number].front()), primary.arguments);
        }
        // The task owns copies of everything it reads; the batch outlives it only by draining.
        auto body = [this, primary, snapshot, children, number, group_set = &set, run = tool_run,
                     delegation, queued, child_progress]() {
            GroupOutcome done;
            done.group = number;
            const auto start = Clock::now();
            const auto finish = [&] {
                done.duration = Clock::now() - start;
                group_set->push(std::move(done));
            };
            const auto policy = tool_catalog::tool_policy(primary.name);
            if (primary.name == "delegate_investigation") {
                ToolCallOutcome answered;
                if (queued) {
                    answered.result =
                        run_delegation(primary, *queued, *child_progress, *delegation, children);
                } else {
                    answered.result = exploration::rejected(primary, "unavailable");
                }
                done.outcome = std::move(answered);
                return finish();
            }
            std::optional<PermitPool::Permit> permit;
            if (budget) {
                permit = budget->tool_permits().acquire(children);
                if (!permit) {
                    done.error = run_cancelled_error();
                    return finish();
                }
            }
            if (children.is_cancelled()) {
                done.error = run_cancelled_error();
                return finish();
            }
            CoreResult<ToolCallOutcome> result =
                policy ? tools::execute_tool_call(primary, policy->id, workspace, run, snapshot,
                                                  children, store, false)
                       : CoreResult<ToolCallOutcome>(ToolCallOutcome{
                             tools::tool_error(primary, "unsupportedTool", kUnsupported), {}, {}});
            const bool failed_envelope = result && result->result.value.is_object() &&
                                         result->result.value.contains("error");
            if (log) {
                LogEvent event;
                event.level = LogLevel::Info;
                event.target = std::string(kTurnLogTarget);
                event.message = "workspace tool completed";
                event.fields = {{"tool", primary.name},
                                {"elapsed_ms", elapsed_ms(Clock::now() - start)},
                                {"status", std::string(failed_envelope ? "error" : "ok")}};
                log(event);
            }
            if (result) {
                done.outcome = std::move(*result);
            } else {
                done.error = std::move(result).error();
            }
            finish();
        };
        auto task = [body = std::move(body), number,
                     group_set = &set](const support::CancellationToken&) {
            try {
                body();
            } catch (const std::exception& fault) {
                GroupOutcome failed;
                failed.group = number;
                failed.error =
                    host_failure(std::string("workspace tool task failed: ") + fault.what());
                group_set->push(std::move(failed));
            }
        };
        set.tasks.push_back(support::spawn("tool-group", std::move(task)));
    };

    for (;;) {
        while (next_group < groups.size() && in_flight < limit) {
            start_group(next_group++);
            ++in_flight;
        }
        if (in_flight == 0) break;
        auto done = set.next(cancel);
        if (!done) return stop(run_cancelled_error());
        --in_flight;
        if (cancel.is_cancelled()) return stop(run_cancelled_error());
        const auto& members = groups[done->group];
        if (done->error) {
            for (const std::size_t position : members) {
                events::emit_live_step(
                    *events, step_id(model_turn, position), calls[position].name,
                    std::string(util::safe_error_message(*done->error, language)),
                    LiveStepState::Failed, model_turn, elapsed_ms(Clock::now() - started[position]),
                    std::nullopt);
            }
            return stop(std::move(*done->error));
        }
        ToolCallOutcome& outcome = *done->outcome;
        if (sink) {
            for (auto& event : outcome.session_events) sink->emit_session_event(std::move(event));
        }
        const AgentToolCall& primary = calls[members.front()];
        if (const auto policy = tool_catalog::tool_policy(primary.name);
            policy && policy->mutates) {
            const auto& envelope = outcome.result.value;
            if (envelope.is_object() && envelope.contains("value") &&
                envelope["value"].is_object()) {
                const auto& value = envelope["value"];
                if (value.contains("path") && value["path"].is_string() &&
                    value.contains("operation") && value["operation"].is_string()) {
                    events::send_run_event(
                        *events, "workspaceChanged",
                        nlohmann::json::object_t{{"operation", value["operation"]},
                                                 {"path", value["path"]}});
                }
            }
        }
        for (std::size_t k = 0; k < members.size(); ++k) {
            const std::size_t position = members[k];
            ToolCallResult result = outcome.result;
            result.call_id = calls[position].call_id;
            result.tool_name = calls[position].name;
            const auto elapsed = std::max(Clock::now() - started[position], done->duration);
            finish_tool_step(position, result, elapsed);
            std::optional<ToolContextEffects> effects;
            if (k == 0) effects = std::move(outcome.effects);
            slots[position] = ToolResultSlot{std::move(result), std::move(effects), false};
        }
        if (auto committed = commit_available(calls, slots, commit, state); !committed) {
            return stop(std::move(committed).error());
        }
        if (serial) {
            snapshot = std::make_shared<const ToolContextSnapshot>(state.collected.snapshot());
        }
    }
    set.drain();

    if (auto last = commit_available(calls, slots, commit, state); !last) {
        return support::unexpected(std::move(last).error());
    }
    if (cancel.is_cancelled()) return support::unexpected(run_cancelled_error());
    return outcome_of();
}

}  // namespace kesto::core::orchestrator
