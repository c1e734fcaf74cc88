#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-agent/error_mapping.h"
#include "kesto-agent/server/handlers.h"
#include "kesto-core/core_runtime.h"
#include "kesto-protocol/common.h"
#include "kesto-protocol/editor.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/semantic.h"
#include "kesto-protocol/semantic_results.h"
#include "kesto-workspace/workspace_backend.h"

// The language-server requests of an open workspace. Each handler reads and checks its params,
// looks the workspace up again (nothing is kept between requests) and makes exactly one backend
// call. What the language service could or could not do travels inside the results; only the
// backend's errors become error answers.

namespace kesto::agent::server {

namespace {

using protocol::RpcMessage;
using protocol::RpcRequest;
namespace rpc = protocol::rpc;

// The request server's own checks, all of the general reason code.
constexpr auto kStatusPathMessage = protocol::ValidationMessage::invalid(
    "semantic status requires a workspaceId and a bounded relative path");
constexpr auto kPreparationPathMessage = protocol::ValidationMessage::invalid(
    "semantic preparation requires a workspaceId and a bounded relative path");
constexpr auto kCallHierarchyPathMessage = protocol::ValidationMessage::invalid(
    "call hierarchy requires a workspaceId and a bounded relative path");
constexpr auto kNavigationIdMessage =
    protocol::ValidationMessage::invalid("workspaceId must be a valid durable identifier");
constexpr auto kNavigationPathMessage = protocol::ValidationMessage::invalid(
    "semantic navigation requires a workspaceId and a bounded relative path");
constexpr auto kUnknownServerMessage = protocol::ValidationMessage::invalid(
    "serverId is not present in the built-in language-server registry");

// Which error table answers a method's lookup and backend failures.
enum class Mapping { Core, LanguageService };

RpcMessage failure(Mapping mapping, std::string id, core::CoreError error) {
    if (mapping == Mapping::LanguageService) {
        return error_mapping::language_service_error_response(std::move(id), std::move(error));
    }
    return error_mapping::core_error_response(std::move(id), std::move(error));
}

core::CoreError from_backend(workspace::WorkspaceError error) {
    core::CoreError wrapped;
    wrapped.kind = core::CoreError::Kind::Workspace;
    wrapped.workspace = std::move(error);
    return wrapped;
}

// Byte counts: the backend judges the path's form, the server only its length.
bool bounded_path(std::string_view path) noexcept {
    return !path.empty() && path.size() <= protocol::kMaxSemanticPathBytes;
}

std::optional<protocol::SemanticServerId> semantic_server_from_name(std::string_view name) {
    const auto& names = protocol::read::EnumTraits<protocol::SemanticServerId>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<protocol::SemanticServerId>(i);
    }
    return std::nullopt;
}

// Contract records are written by their generated `to_json()`, the others by `to_json_value()`.
template <class Result>
RpcMessage answer(std::string id, const Result& result) {
    if constexpr (requires { result.to_json(); }) {
        return rpc::success_response(std::move(id), result.to_json());
    } else {
        return rpc::success_response(std::move(id), result);
    }
}

// Looks the workspace up and hands its backend to `call`, which answers with a
// WorkspaceResult; `wrap` turns its value into the result record. The backend handle is dropped
// as soon as the call returns.
template <class Call, class Wrap>
RpcMessage call_backend(RpcRequest& request, const RequestContext& context,
                        std::string_view workspace_id, Mapping mapping, Call&& call, Wrap&& wrap) {
    auto backend = context.state.runtime->workspace(workspace_id);
    if (!backend) {
        return failure(mapping, std::move(request.id), core::workspace_not_found(workspace_id));
    }
    auto outcome = call(*backend);
    backend.reset();
    if (!outcome) {
        return failure(mapping, std::move(request.id), from_backend(std::move(outcome).error()));
    }
    if constexpr (std::is_void_v<typename decltype(outcome)::value_type>) {
        return answer(std::move(request.id), wrap());
    } else {
        return answer(std::move(request.id), wrap(std::move(outcome).value()));
    }
}

// status, prepare and rustRepairContext share their record and their length rule.
RpcMessage handle_status_family(Method method, RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::WorkspaceSemanticStatusParams>(request);
    if (!params) return std::move(params).error();
    const bool preparing = method == Method::SemanticPrepare;
    if (params->workspace_id.empty() || !bounded_path(params->path)) {
        return error_mapping::validation_error_response(
            std::move(request.id), preparing ? kPreparationPathMessage : kStatusPathMessage);
    }
    const auto& token = context.token;
    const std::string& path = params->path;
    if (method == Method::SemanticRustRepairContext) {
        return call_backend(
            request, context, params->workspace_id, Mapping::Core,
            [&](workspace::WorkspaceBackend& backend) {
                return backend.rust_repair_context(path, token);
            },
            [](contract::KAPRustDependencyRepairContext repair) {
                return protocol::RustRepairContextResult{std::move(repair)};
            });
    }
    return call_backend(
        request, context, params->workspace_id, Mapping::Core,
        [&](workspace::WorkspaceBackend& backend) {
            return preparing ? backend.prepare_semantic_server(path, token)
                             : backend.semantic_status(path, token);
        },
        [](contract::KAPSemanticServerStatus status) {
            return protocol::SemanticServerStatusResult{std::move(status)};
        });
}

RpcMessage handle_server_configure(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::WorkspaceSemanticServerConfigureParams>(request);
    if (!params) return std::move(params).error();
    const auto server = semantic_server_from_name(params->server_id);
    if (!server) {
        return error_mapping::validation_error_response(std::move(request.id),
                                                        kUnknownServerMessage);
    }
    return call_backend(
        request, context, params->workspace_id, Mapping::Core,
        [&](workspace::WorkspaceBackend& backend) {
            return backend.configure_semantic_server(*server, params->enabled,
                                                     std::move(params->managed_version));
        },
        [] { return protocol::SemanticServerConfigureResult{}; });
}

// definition, references and implementations differ only in the kind asked for.
RpcMessage handle_locations(workspace::SemanticLocationKind kind, RpcRequest request,
                            const RequestContext& context) {
    // The record's validation keeps paths that leave the workspace away from the backend.
    auto params = read_valid_params<protocol::WorkspaceSemanticQueryParams>(request);
    if (!params) return std::move(params).error();
    if (!protocol::is_valid_durable_identifier(params->workspace_id)) {
        return error_mapping::validation_error_response(std::move(request.id),
                                                        kNavigationIdMessage);
    }
    if (!bounded_path(params->path)) {
        return error_mapping::validation_error_response(std::move(request.id),
                                                        kNavigationPathMessage);
    }
    return call_backend(
        request, context, params->workspace_id, Mapping::Core,
        [&](workspace::WorkspaceBackend& backend) {
            return backend.semantic_locations({std::move(params->path), params->position}, kind,
                                              params->include_declaration, context.token);
        },
        [](protocol::SemanticLocationsResult result) { return result; });
}

RpcMessage handle_call_hierarchy(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::WorkspaceSemanticQueryParams>(request);
    if (!params) return std::move(params).error();
    if (params->workspace_id.empty() || !bounded_path(params->path)) {
        return error_mapping::validation_error_response(std::move(request.id),
                                                        kCallHierarchyPathMessage);
    }
    return call_backend(
        request, context, params->workspace_id, Mapping::Core,
        [&](workspace::WorkspaceBackend& backend) {
            return backend.semantic_call_hierarchy({std::move(params->path), params->position},
                                                   context.token);
        },
        [](protocol::CallHierarchyResult result) { return result; });
}

RpcMessage handle_hover(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::WorkspaceSemanticHoverParams>(request);
    if (!params) return std::move(params).error();
    auto& document = params->document;
    return call_backend(
        request, context, document.workspace_id, Mapping::LanguageService,
        [&](workspace::WorkspaceBackend& backend) {
            return backend.semantic_hover(
                {std::move(document.path), params->position}, std::move(document.expected_revision),
                document.overlay_generation, document.automatic, context.token);
        },
        [](contract::KAPHoverResult result) { return result; });
}

RpcMessage handle_document_symbols(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::WorkspaceSemanticDocumentParams>(request);
    if (!params) return std::move(params).error();
    return call_backend(
        request, context, params->workspace_id, Mapping::LanguageService,
        [&](workspace::WorkspaceBackend& backend) {
            return backend.semantic_document_symbols(
                params->path, std::move(params->expected_revision), params->overlay_generation,
                params->automatic, context.token);
        },
        [](contract::KAPDocumentSymbolsResult result) { return result; });
}

RpcMessage handle_workspace_symbols(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::WorkspaceSemanticSymbolsParams>(request);
    if (!params) return std::move(params).error();
    return call_backend(
        request, context, params->workspace_id, Mapping::LanguageService,
        [&](workspace::WorkspaceBackend& backend) {
            return backend.semantic_workspace_symbols(params->anchor_path,
                                                      params->overlay_generation, params->query,
                                                      params->limit, context.token);
        },
        [](contract::KAPWorkspaceSymbolsResult result) { return result; });
}

// checkCancel, swiftPrepare and developmentContext: a document path of a workspace, read through
// the contract record. The contract bounds the path's length only, so its form is checked here
// before the backend sees it.
RpcMessage handle_development_path(Method method, RpcRequest request,
                                   const RequestContext& context) {
    auto params =
        protocol::read_editor_params<contract::KAPDevelopmentContextParams>(request.params);
    if (!params) {
        return error_mapping::invalid_params_response(std::move(request.id),
                                                      std::move(params).error());
    }
    if (const auto check = protocol::validate_workspace_relative_path(params->path);
        !check.is_valid()) {
        return error_mapping::validation_error_response(std::move(request.id), check);
    }
    const std::string& path = params->path;
    const auto& token = context.token;
    const auto empty = [] { return protocol::EmptyResult{}; };
    switch (method) {
        case Method::SemanticCheckCancel:
            return call_backend(
                request, context, params->workspaceId, Mapping::LanguageService,
                [&](workspace::WorkspaceBackend& backend) {
                    return backend.cancel_editor_check(path, token);
                },
                empty);
        case Method::SemanticSwiftPrepare:
            return call_backend(
                request, context, params->workspaceId, Mapping::LanguageService,
                [&](workspace::WorkspaceBackend& backend) {
                    return backend.prepare_swift_project(path, token);
                },
                empty);
        default:
            return call_backend(
                request, context, params->workspaceId, Mapping::LanguageService,
                [&](workspace::WorkspaceBackend& backend) {
                    return backend.editor_development_context(path, token);
                },
                [](contract::KAPDevelopmentContext development) {
                    return contract::KAPDevelopmentContextResult{std::move(development)};
                });
    }
}

// The editor requests hand their whole contract record to the backend.
template <class Record, class Call, class Wrap>
RpcMessage handle_editor_record(RpcRequest request, const RequestContext& context, Call&& call,
                                Wrap&& wrap) {
    auto params = protocol::read_editor_params<Record>(request.params);
    if (!params) {
        return error_mapping::invalid_params_response(std::move(request.id),
                                                      std::move(params).error());
    }
    std::string workspace_id;
    std::string_view path;
    if constexpr (requires { params->document.workspaceId; }) {
        workspace_id = params->document.workspaceId;
        path = params->document.path;
    } else {
        workspace_id = params->workspaceId;
        if constexpr (requires { params->path; }) path = params->path;
    }
    // The contract bounds a path's length only; its form is checked before the backend sees it.
    if (!path.empty()) {
        if (const auto check = protocol::validate_workspace_relative_path(path);
            !check.is_valid()) {
            return error_mapping::validation_error_response(std::move(request.id), check);
        }
    }
    return call_backend(
        request, context, workspace_id, Mapping::LanguageService,
        [&](workspace::WorkspaceBackend& backend) {
            return call(backend, std::move(*params), context.token);
        },
        std::forward<Wrap>(wrap));
}

RpcMessage handle_editor(Method method, RpcRequest request, const RequestContext& context) {
    using B = workspace::WorkspaceBackend;
    using Token = const support::CancellationToken&;
    const auto same = [](auto result) { return result; };
    switch (method) {
        case Method::SemanticSync:
            return handle_editor_record<contract::KAPEditorDocumentParams>(
                std::move(request), context,
                [](B& b, auto&& p, Token t) { return b.sync_editor_document(std::move(p), t); },
                same);
        case Method::SemanticCloseDocument:
            return handle_editor_record<contract::KAPEditorCloseParams>(
                std::move(request), context,
                [](B& b, auto&& p, Token t) { return b.close_editor_document(std::move(p), t); },
                [] { return protocol::EmptyResult{}; });
        case Method::SemanticCompletion:
            return handle_editor_record<contract::KAPEditorCompletionParams>(
                std::move(request), context,
                [](B& b, auto&& p, Token t) { return b.editor_completion(std::move(p), t); }, same);
        case Method::SemanticCompletionResolve:
            return handle_editor_record<contract::KAPEditorResolveParams>(
                std::move(request), context,
                [](B& b, auto&& p, Token t) { return b.editor_resolve(std::move(p), t); }, same);
        case Method::SemanticSignatureHelp:
            return handle_editor_record<contract::KAPEditorSignatureParams>(
                std::move(request), context,
                [](B& b, auto&& p, Token t) { return b.editor_signature(std::move(p), t); }, same);
        case Method::SemanticFormatting:
            return handle_editor_record<contract::KAPEditorFormatParams>(
                std::move(request), context,
                [](B& b, auto&& p, Token t) { return b.editor_format(std::move(p), t); }, same);
        default:
            return handle_editor_record<contract::KAPWorkspaceDevelopmentTrustConfigureParams>(
                std::move(request), context,
                [](B& b, auto&& p, Token t) {
                    return b.configure_workspace_development_trust(std::move(p), t);
                },
                [](contract::KAPWorkspaceDevelopmentTrustContext trust) {
                    return contract::KAPWorkspaceDevelopmentTrustResult{std::move(trust)};
                });
    }
}

}  // namespace

RpcMessage handle_semantic_request(Method method, RpcRequest request,
                                   const RequestContext& context) {
    using Kind = workspace::SemanticLocationKind;
    switch (method) {
        case Method::SemanticStatus:
        case Method::SemanticPrepare:
        case Method::SemanticRustRepairContext:
            return handle_status_family(method, std::move(request), context);
        case Method::SemanticServerConfigure:
            return handle_server_configure(std::move(request), context);
        case Method::SemanticDefinition:
            return handle_locations(Kind::Definition, std::move(request), context);
        case Method::SemanticReferences:
            return handle_locations(Kind::References, std::move(request), context);
        case Method::SemanticImplementations:
            return handle_locations(Kind::Implementations, std::move(request), context);
        case Method::SemanticCallHierarchy:
            return handle_call_hierarchy(std::move(request), context);
        case Method::SemanticHover:
            return handle_hover(std::move(request), context);
        case Method::SemanticDocumentSymbols:
            return handle_document_symbols(std::move(request), context);
        case Method::SemanticWorkspaceSymbols:
            return handle_workspace_symbols(std::move(request), context);
        case Method::SemanticCheckCancel:
        case Method::SemanticSwiftPrepare:
        case Method::SemanticDevelopmentContext:
            return handle_development_path(method, std::move(request), context);
        case Method::SemanticSync:
        case Method::SemanticCloseDocument:
        case Method::SemanticCompletion:
        case Method::SemanticCompletionResolve:
        case Method::SemanticSignatureHelp:
        case Method::SemanticFormatting:
        case Method::DevelopmentTrustConfigure:
            return handle_editor(method, std::move(request), context);
        default:
            break;
    }
    return method_not_found(std::move(request));
}

}  // namespace kesto::agent::server
