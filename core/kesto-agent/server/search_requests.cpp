#include "kesto-agent/server/handlers.h"

namespace kesto::agent::server {

// Stand-in until this family's handlers are built: its methods are answered as unknown.
protocol::RpcMessage handle_search_request(Method, protocol::RpcRequest request, const RequestContext&) {
    return method_not_found(std::move(request));
}

}  // namespace kesto::agent::server
