#pragma once

// The request handlers, one entry per family of methods; each family lives in its own file and
// answers every method of its rows in the method table.

#include "kesto-agent/server/server.h"

namespace kesto::agent::server {

// -32601 "Method not found" with the method's name as `data`.
protocol::RpcMessage method_not_found(protocol::RpcRequest request);

protocol::RpcMessage handle_run_request(Method method, protocol::RpcRequest request, const RequestContext& context);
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
