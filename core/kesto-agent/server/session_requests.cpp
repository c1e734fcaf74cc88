// The session family: the catalogue and page reads, the five changes that answer with the changed
// session's summary, opening and closing a session for agent work, deletion, clearing and the
// saved run activity.
//
// Every handler reads its params record, validates it, makes one core runtime call (deletion and
// clearing first stop the runs still active) and answers once. A change hands the session events
// the store committed to the event sink before its answer is returned, so the application reads
// them before the answer.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-agent/error_mapping.h"
#include "kesto-agent/server/events.h"
#include "kesto-agent/server/handlers.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/session.h"
#include "kesto-protocol/session_results.h"
#include "kesto-support/clock.h"
#include "kesto-support/task.h"

namespace kesto::agent::server {

namespace {

using nlohmann::json;
using protocol::RpcMessage;
using protocol::RpcRequest;
namespace rpc = protocol::rpc;

constexpr auto kRunStopPeriod = std::chrono::milliseconds(10);
constexpr auto kRunStopLimit = std::chrono::seconds(3);

core::CoreRuntime& runtime_of(const RequestContext& context) {
    return *context.state.runtime;
}

void publish(std::vector<core::StoredEvent> events, const RequestContext& context) {
    // Events are best effort: a caller without a sink still gets its answer.
    if (context.events) publish_session_events(std::move(events), *context.events);
}

// The answer step of the changing handlers: the change's events first, then {"session": summary}.
RpcMessage respond_with_session(std::string id, core::CoreResult<core::SessionUpdate> update,
                                const RequestContext& context) {
    if (!update) {
        return error_mapping::core_error_response(std::move(id), std::move(update).error());
    }
    protocol::StoredSessionSummary summary = update->session;
    publish(std::move(update->events), context);
    return rpc::success_response(std::move(id), json{{"session", summary.to_json_value()}});
}

RpcMessage empty_success(std::string id) {
    return rpc::success_response(std::move(id), json::object());
}

// Resolves when the session has no active run, is no longer open, the limit has passed on the
// server's clock, or the request's token is cancelled.
void wait_for_run_stop(core::CoreRuntime& runtime, std::string_view session_id,
                       const RequestContext& context) {
    const support::Clock& clock = *context.state.clock;
    const auto deadline = clock.now() + kRunStopLimit;
    for (;;) {
        auto snapshot = runtime.session_snapshot(session_id);
        if (!snapshot || !snapshot->active_run_id) return;
        const auto now = clock.now();
        if (now >= deadline) return;
        // The runs are observed only through their snapshot, which offers nothing to wait on.
        if (!clock.sleep_until(std::min(now + kRunStopPeriod, deadline), context.token)) return;
    }
}

RpcMessage handle_session_create(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::SessionCreateParams>(request);
    if (!params) return std::move(params).error();
    return respond_with_session(
        std::move(request.id),
        runtime_of(context).create_session(params->workspace_id, params->title), context);
}

RpcMessage handle_session_list(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::SessionListParams>(request);
    if (!params) return std::move(params).error();
    auto listed = runtime_of(context).list_sessions(params->workspace_id);
    if (!listed) {
        return error_mapping::core_error_response(std::move(request.id), std::move(listed).error());
    }
    return rpc::success_response(std::move(request.id), *listed);
}

RpcMessage handle_session_read(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::SessionReadParams>(request);
    if (!params) return std::move(params).error();
    std::optional<std::string_view> before;
    if (params->before_turn_id) before = *params->before_turn_id;
    auto page = runtime_of(context).read_session_page(params->workspace_id, params->session_id,
                                                      before, params->turn_limit);
    if (!page) {
        return error_mapping::core_error_response(std::move(request.id), std::move(page).error());
    }
    return rpc::success_response(std::move(request.id),
                                 json{{"session", page->session.to_json_value()},
                                      {"hasEarlierTurns", page->has_earlier_turns}});
}

RpcMessage handle_session_rename(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::SessionRenameParams>(request);
    if (!params) return std::move(params).error();
    return respond_with_session(
        std::move(request.id),
        runtime_of(context).rename_session(params->workspace_id, params->session_id, params->title),
        context);
}

RpcMessage handle_session_fork(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::SessionForkParams>(request);
    if (!params) return std::move(params).error();
    return respond_with_session(
        std::move(request.id),
        runtime_of(context).fork_session(params->workspace_id, params->source_session_id,
                                         params->through_turn_id, params->fork_request_id,
                                         params->title),
        context);
}

RpcMessage handle_session_pinned_set(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::SessionPinnedSetParams>(request);
    if (!params) return std::move(params).error();
    return respond_with_session(std::move(request.id),
                                runtime_of(context).set_session_pinned(
                                    params->workspace_id, params->session_id, params->pinned),
                                context);
}

RpcMessage handle_session_archived_set(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::SessionArchivedSetParams>(request);
    if (!params) return std::move(params).error();
    return respond_with_session(std::move(request.id),
                                runtime_of(context).set_session_archived(
                                    params->workspace_id, params->session_id, params->archived),
                                context);
}

RpcMessage handle_session_open(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::SessionOpenParams>(request);
    if (!params) return std::move(params).error();
    std::string session_id = params->session_id;
    auto opened = runtime_of(context).open_session(std::move(*params));
    if (!opened) {
        return error_mapping::core_error_response(std::move(request.id), std::move(opened).error());
    }
    return rpc::success_response(std::move(request.id),
                                 json{{"sessionId", std::move(session_id)},
                                      {"accepted", true},
                                      {"restoredTurns", opened->restored_turns},
                                      {"retainedTurns", opened->retained_turns},
                                      {"summarizedTurns", opened->summarized_turns},
                                      {"estimatedContextTokens", opened->estimated_context_tokens},
                                      {"contextRevision", opened->context_revision}});
}

// `reason` is read but not passed on.
RpcMessage handle_session_close(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::SessionCloseParams>(request);
    if (!params) return std::move(params).error();
    auto closed = runtime_of(context).close_session(params->workspace_id, params->session_id);
    if (!closed) {
        return error_mapping::core_error_response(std::move(request.id), std::move(closed).error());
    }
    return empty_success(std::move(request.id));
}

RpcMessage handle_session_delete(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::SessionDeleteParams>(request);
    if (!params) return std::move(params).error();
    core::CoreRuntime& runtime = runtime_of(context);

    // The store refuses to delete a session whose run is active; a failed cancel is not reported,
    // the deletion's own outcome is the answer.
    auto snapshot = runtime.session_snapshot(params->session_id);
    if (snapshot && snapshot->active_run_id) {
        (void)runtime.cancel_session_run(params->session_id, *snapshot->active_run_id);
        wait_for_run_stop(runtime, params->session_id, context);
    }

    auto deleted = runtime.delete_session(params->workspace_id, params->session_id);
    if (!deleted) {
        return error_mapping::core_error_response(std::move(request.id),
                                                  std::move(deleted).error());
    }
    publish(std::move(*deleted), context);
    return empty_success(std::move(request.id));
}

RpcMessage handle_session_clear(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::SessionClearParams>(request);
    if (!params) return std::move(params).error();
    core::CoreRuntime& runtime = runtime_of(context);

    auto listed = runtime.list_sessions(params->workspace_id);
    if (!listed) {
        return error_mapping::core_error_response(std::move(request.id), std::move(listed).error());
    }
    // Every run is asked to stop before the first wait, so they wind down together.
    std::vector<std::string> running;
    for (const protocol::StoredSessionSummary& summary : listed->sessions) {
        if (!summary.active_run_id) continue;
        (void)runtime.cancel_session_run(summary.id, *summary.active_run_id);
        running.push_back(summary.id);
    }
    for (const std::string& session_id : running) wait_for_run_stop(runtime, session_id, context);

    auto cleared = runtime.clear_sessions(params->workspace_id);
    if (!cleared) {
        return error_mapping::core_error_response(std::move(request.id),
                                                  std::move(cleared).error());
    }
    for (auto& events : *cleared) publish(std::move(events), context);
    return empty_success(std::move(request.id));
}

// The read blocks on the store, so it runs on a thread of its own; the request's token is not
// handed to it, and nothing cancels it once started.
RpcMessage handle_run_activity_read(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::RunActivityReadParams>(request);
    if (!params) return std::move(params).error();

    std::shared_ptr<core::CoreRuntime> runtime = context.state.runtime;
    auto task = support::spawn_with_result(
        "run-activity", [runtime, params = std::move(*params)](const support::CancellationToken&) {
            return runtime->run_activity(params);
        });
    auto ended = task.wait();
    if (!ended) {
        return rpc::error_response(std::move(request.id), -32010, "Run activity task failed",
                                   json{{"category", "runActivity"}});
    }
    auto activity = std::move(*ended);
    if (!activity) {
        return error_mapping::core_error_response(std::move(request.id),
                                                  std::move(activity).error());
    }
    return rpc::success_response(std::move(request.id), activity->to_json());
}

}  // namespace

RpcMessage handle_session_request(Method method, RpcRequest request,
                                  const RequestContext& context) {
    switch (method) {
        case Method::SessionCreate:
            return handle_session_create(std::move(request), context);
        case Method::SessionList:
            return handle_session_list(std::move(request), context);
        case Method::SessionRead:
            return handle_session_read(std::move(request), context);
        case Method::SessionRename:
            return handle_session_rename(std::move(request), context);
        case Method::SessionFork:
            return handle_session_fork(std::move(request), context);
        case Method::SessionPinnedSet:
            return handle_session_pinned_set(std::move(request), context);
        case Method::SessionArchivedSet:
            return handle_session_archived_set(std::move(request), context);
        case Method::AgentSessionOpen:
            return handle_session_open(std::move(request), context);
        case Method::AgentSessionClose:
            return handle_session_close(std::move(request), context);
        case Method::SessionDelete:
            return handle_session_delete(std::move(request), context);
        case Method::SessionClear:
            return handle_session_clear(std::move(request), context);
        case Method::SessionRunActivityRead:
            return handle_run_activity_read(std::move(request), context);
        default:
            break;
    }
    // A row of another family routed here by mistake.
    return method_not_found(std::move(request));
}

}  // namespace kesto::agent::server
