#pragma once

// The request handlers, one entry per family of methods; each family lives in its own file and
// answers every method of its rows in the method table.

#include "kesto-agent/error_mapping.h"
#include "kesto-agent/server/server.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-support/expected.h"

namespace kesto::agent::server {

// -32601 "Method not found" with the method's name as `data`.
protocol::RpcMessage method_not_found(protocol::RpcRequest request);

// Reads the request's params as `Params`; on a fault, the "Invalid params" answer instead.
template <class Params>
support::Expected<Params, protocol::RpcMessage> read_params(protocol::RpcRequest& request) {
    auto read = protocol::read::from_json_value<Params>(std::move(request.params));
    if (!read) {
        return support::unexpected(
            error_mapping::invalid_params_response(request.id, std::move(read).error()));
    }
    return std::move(read).value();
}

// As read_params, then the record's own validation, whose failure is answered with its message.
template <class Params>
support::Expected<Params, protocol::RpcMessage> read_valid_params(protocol::RpcRequest& request) {
    auto params = read_params<Params>(request);
    if (!params) return params;
    if (const auto check = params->validate(); !check.is_valid()) {
        return support::unexpected(error_mapping::validation_error_response(request.id, check));
    }
    return params;
}

protocol::RpcMessage handle_run_request(Method method, protocol::RpcRequest request,
                                        const RequestContext& context);
protocol::RpcMessage handle_session_request(Method method, protocol::RpcRequest request,
                                            const RequestContext& context);
protocol::RpcMessage handle_review_request(Method method, protocol::RpcRequest request,
                                           const RequestContext& context);
protocol::RpcMessage handle_workspace_request(Method method, protocol::RpcRequest request,
                                              const RequestContext& context);
protocol::RpcMessage handle_search_request(Method method, protocol::RpcRequest request,
                                           const RequestContext& context);
protocol::RpcMessage handle_semantic_request(Method method, protocol::RpcRequest request,
                                             const RequestContext& context);
protocol::RpcMessage handle_provider_request(Method method, protocol::RpcRequest request,
                                             const RequestContext& context);

}  // namespace kesto::agent::server
