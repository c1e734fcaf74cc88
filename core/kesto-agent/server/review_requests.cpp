// The review family: list, record and update the findings of a session.
//
// These handlers only read the record and hand it whole to the core runtime, which applies every
// value rule; a value fault is therefore answered with the runtime's mapped error, never with the
// validation form. They publish no session events.

#include <memory>
#include <utility>

#include "kesto-agent/error_mapping.h"
#include "kesto-agent/server/handlers.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/review.h"
#include "kesto-protocol/review_results.h"

namespace kesto::agent::server {

namespace {

using protocol::RpcMessage;
using protocol::RpcRequest;

core::CoreRuntime& runtime_of(const RequestContext& context) {
    return *context.state.runtime;
}

// Reads the params, calls `operation` with the record and answers with the record it returns,
// unwrapped.
template <class Params, class Operation>
RpcMessage answer_with_record(RpcRequest request, Operation operation) {
    auto params = read_params<Params>(request);
    if (!params) return std::move(params).error();
    auto result = operation(std::move(*params));
    if (!result) {
        return error_mapping::core_error_response(std::move(request.id), std::move(result).error());
    }
    return protocol::rpc::success_response(std::move(request.id), *result);
}

RpcMessage handle_review_list(RpcRequest request, const RequestContext& context) {
    core::CoreRuntime& runtime = runtime_of(context);
    return answer_with_record<protocol::ReviewListParams>(
        std::move(request), [&](protocol::ReviewListParams params) {
            return runtime.review_findings(std::move(params));
        });
}

RpcMessage handle_review_record(RpcRequest request, const RequestContext& context) {
    core::CoreRuntime& runtime = runtime_of(context);
    return answer_with_record<protocol::ReviewRecordParams>(
        std::move(request), [&](protocol::ReviewRecordParams params) {
            return runtime.record_review_finding(std::move(params));
        });
}

RpcMessage handle_review_update(RpcRequest request, const RequestContext& context) {
    core::CoreRuntime& runtime = runtime_of(context);
    return answer_with_record<protocol::ReviewUpdateParams>(
        std::move(request), [&](protocol::ReviewUpdateParams params) {
            return runtime.update_review_finding(std::move(params));
        });
}

}  // namespace

RpcMessage handle_review_request(Method method, RpcRequest request, const RequestContext& context) {
    switch (method) {
        case Method::SessionReviewList:
            return handle_review_list(std::move(request), context);
        case Method::SessionReviewRecord:
            return handle_review_record(std::move(request), context);
        case Method::SessionReviewUpdate:
            return handle_review_update(std::move(request), context);
        default:
            break;
    }
    // A row of another family routed here by mistake.
    return method_not_found(std::move(request));
}

}  // namespace kesto::agent::server
