#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-agent/error_mapping.h"
#include "kesto-agent/server/handlers.h"
#include "kesto-protocol/common.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/workspace.h"
#include "kesto-protocol/workspace_results.h"
#include "kesto-support/ascii.h"
#include "kesto-workspace/workspace_backend_factory.h"

namespace kesto::agent::server {

namespace {

using protocol::RpcMessage;
using protocol::RpcRequest;
namespace rpc = protocol::rpc;

constexpr std::string_view kGrantRefused =
    "Only nativePath workspaces with run-scoped text mutation are enabled in this build";

// The absolute local path a "file" URL names: no host or "localhost" (any other host, an IP
// address included, is refused), a path from the root, percent escapes decoded, dot segments
// resolved. None for anything else, a malformed escape or an escaped NUL byte.
std::optional<std::filesystem::path> local_path_from_file_uri(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos ||
        !support::equal_ignoring_ascii_case(uri.substr(0, colon), "file")) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(colon + 1);
    // Query and fragment are not part of the path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !support::equal_ignoring_ascii_case(host, "localhost"))
            return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;

    std::string decoded;
    decoded.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            decoded.push_back(rest[i]);
            continue;
        }
        if (i + 2 >= rest.size()) return std::nullopt;
        const int high = support::hex_value(rest[i + 1]);
        const int low = support::hex_value(rest[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const char byte = static_cast<char>(high * 16 + low);
        if (byte == '\0') return std::nullopt;
        decoded.push_back(byte);
        i += 2;
    }
    return std::filesystem::path(decoded).lexically_normal();
}

RpcMessage handle_workspace_open(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::WorkspaceOpenParams>(request);
    if (!params) return std::move(params).error();

    if (params->grant.kind != protocol::GrantKind::NativePath) {
        const auto& names = protocol::read::EnumTraits<protocol::GrantKind>::names;
        const std::string_view kind = names[static_cast<std::size_t>(params->grant.kind)];
        return rpc::error_response(std::move(request.id), -32002, kGrantRefused,
                                   nlohmann::json{{"grantKind", kind}});
    }

    auto root = local_path_from_file_uri(params->root_uri);
    if (!root) {
        return rpc::error_response(std::move(request.id), -32013, "Invalid file root URI",
                                   std::nullopt);
    }

    auto backend = context.state.workspace_backends->open_local(*params, *root);
    if (!backend) {
        return error_mapping::workspace_error_response(std::move(request.id),
                                                       std::move(backend).error());
    }

    // A refused registration releases the backend with this handler's last reference.
    auto added = context.state.runtime->try_add_workspace(std::move(backend).value());
    if (!added) {
        return error_mapping::core_error_response(std::move(request.id), std::move(added).error());
    }
    protocol::WorkspaceOpenResult result;
    result.workspace_id = std::move(params->workspace_id);
    return rpc::success_response(std::move(request.id), result);
}

// Closing a workspace that is not open is harmless and answers the same.
RpcMessage handle_workspace_close(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::IdParams>(request);
    if (!params) return std::move(params).error();
    context.state.runtime->close_workspace(params->workspace_id);
    return rpc::success_response(std::move(request.id), nlohmann::json::object());
}

template <class Result>
RpcMessage answer(RpcRequest request, core::CoreResult<Result> outcome) {
    if (!outcome) {
        return error_mapping::core_error_response(std::move(request.id),
                                                  std::move(outcome).error());
    }
    return rpc::success_response(std::move(request.id), *outcome);
}

RpcMessage handle_overlay_update(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::OverlayUpdateParams>(request);
    if (!params) return std::move(params).error();
    auto updated = context.state.runtime->update_overlay(std::move(params).value());
    return answer(std::move(request), std::move(updated));
}

RpcMessage handle_reference_resolve(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::WorkspaceReferenceResolveParams>(request);
    if (!params) return std::move(params).error();
    auto resolved = context.state.runtime->resolve_workspace_reference(std::move(params).value());
    return answer(std::move(request), std::move(resolved));
}

}  // namespace

RpcMessage handle_workspace_request(Method method, RpcRequest request,
                                    const RequestContext& context) {
    switch (method) {
        case Method::WorkspaceOpen:
            return handle_workspace_open(std::move(request), context);
        case Method::WorkspaceClose:
            return handle_workspace_close(std::move(request), context);
        case Method::WorkspaceOverlayUpdate:
            return handle_overlay_update(std::move(request), context);
        case Method::WorkspaceReferenceResolve:
            return handle_reference_resolve(std::move(request), context);
        default:
            break;
    }
    return method_not_found(std::move(request));
}

}  // namespace kesto::agent::server
