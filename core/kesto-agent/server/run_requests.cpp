#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-agent/error_mapping.h"
#include "kesto-agent/host_services.h"
#include "kesto-agent/server/handlers.h"
#include "kesto-protocol/common.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/run.h"

namespace kesto::agent::server {

namespace {

using protocol::RpcMessage;
using protocol::RpcRequest;
namespace rpc = protocol::rpc;

// The runtime asks the host through its own interface; the shell's reverse requests answer it.
class HostServicesAdapter final : public core::HostServices {
  public:
    explicit HostServicesAdapter(std::shared_ptr<agent::HostServices> host)
        : host_(std::move(host)) {}

    core::CoreResult<std::optional<std::string>> credential(
        std::string_view provider_id, std::string_view session_id, std::string_view run_id,
        const support::CancellationToken& token) override {
        auto answer = host_->credential(provider_id, session_id, run_id, token);
        if (answer) return std::move(answer).value();
        core::CoreError error;
        // Only the run's own token ends the wait early, so a cancelled wait is a cancelled run.
        if (answer.error().kind == HostServiceError::Kind::Cancelled) {
            error.kind = core::CoreError::Kind::RunCancelled;
        } else {
            error.kind = core::CoreError::Kind::HostService;
            error.reason = std::move(answer).error().message;
        }
        return support::unexpected(std::move(error));
    }

  private:
    std::shared_ptr<agent::HostServices> host_;
};

std::shared_ptr<core::HostServices> adapt(const std::shared_ptr<agent::HostServices>& host) {
    if (!host) return nullptr;
    return std::make_shared<HostServicesAdapter>(host);
}

// The four starts differ in the record, the runtime operation and the key of the identifier
// they answer with.
template <class Params, class Start>
RpcMessage handle_start(RpcRequest request, const RequestContext& context,
                        std::string Params::*identifier, std::string_view identifier_key,
                        Start start) {
    auto params = read_valid_params<Params>(request);
    if (!params) return std::move(params).error();
    // Copied before the record is handed over.
    std::string accepted_id = (*params).*identifier;
    auto started = start(*context.state.runtime, std::move(params).value(), context.events,
                         adapt(context.host_services));
    if (!started) {
        return error_mapping::core_error_response(std::move(request.id),
                                                  std::move(started).error());
    }
    return rpc::success_response(
        std::move(request.id),
        nlohmann::json{{std::string(identifier_key), std::move(accepted_id)}, {"accepted", true}});
}

RpcMessage handle_run_start(RpcRequest request, const RequestContext& context) {
    return handle_start<protocol::RunStartParams>(
        std::move(request), context, &protocol::RunStartParams::run_id, "runId",
        [](core::CoreRuntime& runtime, auto params, auto events, auto host) {
            return runtime.start_run(std::move(params), std::move(events), std::move(host));
        });
}

RpcMessage handle_run_continue(RpcRequest request, const RequestContext& context) {
    return handle_start<protocol::RunContinuationStartParams>(
        std::move(request), context, &protocol::RunContinuationStartParams::run_id, "runId",
        [](core::CoreRuntime& runtime, auto params, auto events, auto host) {
            return runtime.continue_run(std::move(params), std::move(events), std::move(host));
        });
}

RpcMessage handle_query_revise(RpcRequest request, const RequestContext& context) {
    return handle_start<protocol::QueryRevisionStartParams>(
        std::move(request), context, &protocol::QueryRevisionStartParams::run_id, "runId",
        [](core::CoreRuntime& runtime, auto params, auto events, auto host) {
            return runtime.revise_query(std::move(params), std::move(events), std::move(host));
        });
}

RpcMessage handle_aside_start(RpcRequest request, const RequestContext& context) {
    return handle_start<protocol::AsideStartParams>(
        std::move(request), context, &protocol::AsideStartParams::aside_id, "asideId",
        [](core::CoreRuntime& runtime, auto params, auto events, auto host) {
            return runtime.start_aside(std::move(params), std::move(events), std::move(host));
        });
}

RpcMessage answer_cancel(RpcRequest request, core::CoreResult<void> cancelled) {
    if (!cancelled) {
        return error_mapping::core_error_response(std::move(request.id),
                                                  std::move(cancelled).error());
    }
    return rpc::success_response(std::move(request.id), nlohmann::json{{"accepted", true}});
}

// `reason` is read but plays no part in the cancellation.
RpcMessage handle_run_cancel(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::RunCancelParams>(request);
    if (!params) return std::move(params).error();
    auto cancelled = context.state.runtime->cancel_session_run(params->session_id, params->run_id);
    return answer_cancel(std::move(request), std::move(cancelled));
}

RpcMessage handle_aside_cancel(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::AsideCancelParams>(request);
    if (!params) return std::move(params).error();
    auto cancelled = context.state.runtime->cancel_aside(params->session_id, params->aside_id);
    return answer_cancel(std::move(request), std::move(cancelled));
}

}  // namespace

RpcMessage handle_run_request(Method method, RpcRequest request, const RequestContext& context) {
    switch (method) {
        case Method::AgentRunStart:
            return handle_run_start(std::move(request), context);
        case Method::AgentRunContinue:
            return handle_run_continue(std::move(request), context);
        case Method::AgentQueryRevise:
            return handle_query_revise(std::move(request), context);
        case Method::AgentAsideStart:
            return handle_aside_start(std::move(request), context);
        case Method::AgentRunCancel:
            return handle_run_cancel(std::move(request), context);
        case Method::AgentAsideCancel:
            return handle_aside_cancel(std::move(request), context);
        default:
            break;
    }
    return method_not_found(std::move(request));
}

}  // namespace kesto::agent::server
