#include "kesto-agent/error_mapping.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-protocol/responses.h"
#include "kesto-protocol/session.h"

namespace kesto::agent::error_mapping {

namespace {

using nlohmann::json;
using protocol::RpcMessage;
using protocol::ValidationMessage;
using CoreKind = core::CoreError::Kind;
using StoreKind = store::SessionStoreError::Kind;
using WorkspaceKind = workspace::WorkspaceError::Kind;
using LspKind = lsp::LanguageServiceError::Kind;

constexpr std::string_view kInvalidParams = "Invalid params";
constexpr std::string_view kResourceNotFound = "Resource not found";
constexpr std::string_view kAccessDenied = "Workspace access denied";
constexpr std::string_view kConversationChanged =
    "Conversation state changed before the operation completed";
constexpr std::string_view kLanguageServiceUnavailable = "Language service unavailable";
constexpr std::string_view kCapabilityUnavailable = "Language-service capability unavailable";
constexpr std::string_view kLimitExceeded = "Language-service limit exceeded";
constexpr std::string_view kRequestCancelled = "Request cancelled";

RpcMessage respond(std::string id, std::int64_t code, std::string_view message,
                   std::optional<json> data = std::nullopt) {
    return protocol::rpc::error_response(std::move(id), code, message, std::move(data));
}

json category(std::string_view name) {
    return json::object({{"category", name}});
}

struct Row {
    std::int64_t code;
    std::string_view message;
    std::string_view category;
};

// The rows of the workspace table that depend on the kind alone.
Row workspace_row(WorkspaceKind kind) {
    switch (kind) {
        case WorkspaceKind::RootUnavailable:
            return {-32013, "Workspace grant unavailable", "grant"};
        case WorkspaceKind::InvalidPath:
            return {-32002, "Invalid workspace path", "path"};
        case WorkspaceKind::PathEscapesRoot:
            return {-32002, kAccessDenied, "path"};
        case WorkspaceKind::NotFound:
            return {-32003, kResourceNotFound, "notFound"};
        case WorkspaceKind::UnsupportedContent:
            return {-32002, kAccessDenied, "unsupportedContent"};
        case WorkspaceKind::DirtyOverlay:
            return {-32002, kAccessDenied, "dirtyOverlayConflict"};
        case WorkspaceKind::RevisionChanged:
            return {-32002, kAccessDenied, "revisionMismatch"};
        case WorkspaceKind::TargetExists:
            return {-32002, kAccessDenied, "targetAlreadyExists"};
        case WorkspaceKind::TargetNotRegularFile:
            return {-32002, kAccessDenied, "targetNotRegularFile"};
        case WorkspaceKind::SensitivePathNotWritable:
            return {-32002, kAccessDenied, "sensitivePathDenied"};
        case WorkspaceKind::ReadLimitExceeded:
            return {-32002, kAccessDenied, "limit"};
        case WorkspaceKind::OverlayGenerationMismatch:
            return {-32014, "Overlay generation mismatch", "overlay"};
        case WorkspaceKind::InvalidOverlayUpdate:
            return {-32002, kAccessDenied, "overlay"};
        case WorkspaceKind::InvalidSearch:
            return {-32002, "Invalid search request", "search"};
        case WorkspaceKind::Cancelled:
            return {-32006, kRequestCancelled, "cancelled"};
        case WorkspaceKind::Semantic:
            return {-32002, kAccessDenied, "semanticNavigation"};
        case WorkspaceKind::GitUnavailable:
            return {-32002, kAccessDenied, "gitUnavailable"};
        case WorkspaceKind::InvalidGitRevision:
            return {-32002, kAccessDenied, "gitRevision"};
        case WorkspaceKind::GitCommandRejected:
            return {-32002, kAccessDenied, "gitCommandRejected"};
        case WorkspaceKind::GitObjectNotFound:
            return {-32002, kAccessDenied, "gitObjectNotFound"};
        case WorkspaceKind::GitTimeout:
            return {-32002, kAccessDenied, "gitTimeout"};
        case WorkspaceKind::GitOutputLimit:
            return {-32002, kAccessDenied, "gitLimit"};
        case WorkspaceKind::Io:
            break;
    }
    return {-32002, kAccessDenied, "io"};
}

// The language-server states that an editor request reports as its own answer; the others stay
// with the workspace table.
std::optional<std::pair<std::int64_t, std::string_view>> editor_language_service_answer(
    LspKind kind) {
    switch (kind) {
        case LspKind::UnsupportedLanguage:
        case LspKind::CapabilityUnavailable:
            return {{-32012, kCapabilityUnavailable}};
        case LspKind::NotInstalled:
        case LspKind::Disabled:
        case LspKind::ToolchainUnavailable:
        case LspKind::ProcessFailed:
        case LspKind::ProtocolFailed:
        case LspKind::CoolingDown:
        case LspKind::Io:
            return {{-32010, kLanguageServiceUnavailable}};
        case LspKind::Cancelled:
            return {{-32006, kRequestCancelled}};
        case LspKind::TimedOut:
            return {{-32007, "Language-service request timed out"}};
        case LspKind::OutputLimitExceeded:
            return {{-32005, kLimitExceeded}};
        case LspKind::NotTrusted:
        case LspKind::ProjectLoading:
        case LspKind::InvalidWorkspacePath:
        case LspKind::UriOutsideWorkspace:
            break;
    }
    return std::nullopt;
}

RpcMessage session_store_error_response(std::string id, store::SessionStoreError error) {
    switch (error.kind) {
        // The store's own texts describe its internals; the request-level texts name the
        // parameter that was wrong.
        case StoreKind::InvalidReviewRecord:
            return validation_error_response(
                std::move(id),
                ValidationMessage::invalid("invalid review record or capacity exceeded"));
        case StoreKind::TurnPageLimit:
            return validation_error_response(
                std::move(id), ValidationMessage::invalid(protocol::kInvalidTurnLimitMessage));
        case StoreKind::TurnPageCursor:
            return validation_error_response(
                std::move(id), ValidationMessage::invalid(
                                   "beforeTurnId does not identify a turn in this session"));
        case StoreKind::ReviewRecordChanged:
            return respond(std::move(id), -32004, "Review record changed; reload before saving");
        case StoreKind::SessionNotFound:
        case StoreKind::MessageNotFound:
            return respond(std::move(id), -32003, kResourceNotFound);
        case StoreKind::SessionHasActiveRun:
        case StoreKind::RunMismatch:
        case StoreKind::RevisionTargetNotVisible:
            return respond(std::move(id), -32010, kConversationChanged);
        case StoreKind::StorageLimitExhausted:
            return respond(
                std::move(id), -32005, "Conversation storage limit reached",
                json::object({{"category", "sessionStore"}, {"reason", std::move(error.storage)}}));
        case StoreKind::WriterBusy:
            return respond(std::move(id), -32010,
                           "Conversation storage is in use by another Kesto process",
                           json::object({{"category", "sessionStore"}, {"reason", "writerBusy"}}));
        // The detail of these (file names, the reader's text) stays inside the core.
        case StoreKind::InvalidIdentifier:
        case StoreKind::SessionExists:
        case StoreKind::EventTooLarge:
        case StoreKind::CorruptEventLog:
        case StoreKind::AgentProcessPageLimit:
        case StoreKind::Io:
        case StoreKind::Json:
            break;
    }
    return respond(std::move(id), -32010, "Conversation storage is unavailable",
                   category("sessionStore"));
}

}  // namespace

RpcMessage workspace_error_response(std::string id, workspace::WorkspaceError error) {
    if (error.kind == WorkspaceKind::OverlayGenerationMismatch) {
        json data = json::object({{"category", "overlay"},
                                  {"current", error.current_generation},
                                  {"incoming", error.incoming_generation}});
        data["base"] = error.base_generation ? json(*error.base_generation) : json(nullptr);
        return respond(std::move(id), -32014, "Overlay generation mismatch", std::move(data));
    }
    if (error.kind == WorkspaceKind::Semantic && error.semantic.kind == LspKind::ProjectLoading) {
        return respond(
            std::move(id), -32010, "Language server is still loading the project",
            json::object({{"category", "semantic"}, {"reasonCode", "semanticProjectLoading"}}));
    }
    Row row = workspace_row(error.kind);
    return respond(std::move(id), row.code, row.message, category(row.category));
}

RpcMessage core_error_response(std::string id, core::CoreError error) {
    switch (error.kind) {
        case CoreKind::WorkspaceNotFound:
            return respond(std::move(id), -32008, "Workspace closed");
        case CoreKind::SessionNotFound:
        case CoreKind::RunNotFound:
            return respond(std::move(id), -32003, kResourceNotFound);
        case CoreKind::SessionHasActiveRun:
            return respond(std::move(id), -32010, "Session already has an active run");
        case CoreKind::RunIdExists:
            return respond(std::move(id), -32010, "Run ID already exists");
        case CoreKind::ScopeWorkspaceMismatch:
            return respond(std::move(id), -32002,
                           "Run scope is not authorized by the active workspace");
        case CoreKind::OverlayGenerationMismatch:
            return respond(std::move(id), -32014, "Overlay generation mismatch",
                           json::object({{"actual", error.actual_generation},
                                         {"expected", error.expected_generation}}));
        case CoreKind::ScopeNotReadable:
            return respond(
                std::move(id), -32002,
                "The selected code context changed or is no longer valid. Add it again, then "
                "retry.",
                json::object({{"category", "context"}, {"code", "invalidScope"}}));
        case CoreKind::InvalidImageInput:
            return respond(std::move(id), -32012, "Image input is invalid or unsupported",
                           json::object({{"category", "context"},
                                         {"code", "invalidImageInput"},
                                         {"reason", std::move(error.reason)}}));
        case CoreKind::RunCancelled:
            return respond(std::move(id), -32006, "Run cancelled");
        case CoreKind::BudgetExhausted:
            return respond(std::move(id), -32005, "Run budget exhausted",
                           json::object({{"limit", error.limit},
                                         {"reason", std::move(error.reason)},
                                         {"used", error.used}}));
        case CoreKind::NoProgress:
        case CoreKind::FinalResultContract:
        case CoreKind::Model:
            return respond(std::move(id), -32009, "Provider error", category("provider"));
        case CoreKind::Workspace:
            return workspace_error_response(std::move(id), std::move(error.workspace));
        case CoreKind::SessionStore:
            return session_store_error_response(std::move(id), std::move(error.session_store));
        case CoreKind::HostService:
            break;
    }
    return respond(std::move(id), -32010, "Required host service is unavailable");
}

RpcMessage language_service_error_response(std::string id, core::CoreError error) {
    if (error.kind == CoreKind::Workspace) {
        const workspace::WorkspaceError& failure = error.workspace;
        switch (failure.kind) {
            case WorkspaceKind::RevisionChanged:
                return respond(std::move(id), -32004, "Document revision changed",
                               category("revisionMismatch"));
            case WorkspaceKind::ReadLimitExceeded:
                return respond(std::move(id), -32005, kLimitExceeded, category("limit"));
            case WorkspaceKind::Semantic:
                if (auto answer = editor_language_service_answer(failure.semantic.kind)) {
                    return respond(std::move(id), answer->first, answer->second,
                                   category("semanticNavigation"));
                }
                break;
            default:
                break;
        }
    }
    return core_error_response(std::move(id), std::move(error));
}

RpcMessage invalid_params_response(std::string id, support::JsonReadError error) {
    return respond(std::move(id), -32602, kInvalidParams,
                   json::object({{"reason", error.display()}}));
}

RpcMessage validation_error_response(std::string id, protocol::ValidationMessage message) {
    return respond(
        std::move(id), -32602, kInvalidParams,
        json::object({{"reason", message.text()}, {"reasonCode", message.reason_code()}}));
}

RpcMessage orvanel_provider_error_response(std::string id, orvanel::OrvanelError error) {
    using Kind = orvanel::OrvanelError::Kind;
    std::int64_t code = -32009;
    switch (error.kind) {
        case Kind::Cancelled:
            return respond(std::move(id), -32006, kRequestCancelled);
        case Kind::InvalidConfiguration:
            code = -32602;
            break;
        case Kind::MissingCredential:
        case Kind::Authentication:
            code = -32011;
            break;
        case Kind::Transport:
        case Kind::InvalidResponse:
        case Kind::CredentialStorage:
            code = -32009;
            break;
        case Kind::AuthorizationPending:
            code = -32010;
            break;
        case Kind::AuthorizationExpired:
            code = -32007;
            break;
    }
    return respond(std::move(id), code, "Orvanel provider operation failed",
                   json::object({{"category", "orvanelProvider"}, {"reason", error.reason()}}));
}

}  // namespace kesto::agent::error_mapping
