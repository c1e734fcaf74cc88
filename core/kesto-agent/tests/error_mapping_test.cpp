#include "kesto-agent/error_mapping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kesto::agent::error_mapping {
namespace {

using core::CoreError;
using lsp::LanguageServiceError;
using orvanel::OrvanelError;
using store::SessionStoreError;
using workspace::WorkspaceError;
using CoreKind = CoreError::Kind;
using StoreKind = SessionStoreError::Kind;
using WorkspaceKind = WorkspaceError::Kind;
using LspKind = LanguageServiceError::Kind;

constexpr const char* kId = "req-7";

// The answer as the transport writes it.
std::string wire(const protocol::RpcMessage& message) {
    auto encoded = protocol::RpcMessage::encode(message);
    EXPECT_TRUE(encoded.has_value());
    return encoded ? *encoded : std::string();
}

// The expected frame: `data` is compact JSON text with sorted keys, or nullptr for none.
std::string expected(std::int64_t code, std::string_view message, const char* data) {
    std::string error = "{\"code\":" + std::to_string(code) + ",";
    if (data != nullptr) error += "\"data\":" + std::string(data) + ",";
    error += "\"message\":\"" + std::string(message) + "\"}";
    return "{\"error\":" + error + ",\"id\":\"" + kId + "\",\"jsonrpc\":\"2.0\"}";
}

struct Answer {
    std::int64_t code;
    const char* message;
    const char* data;
};

// The errors are built member by member: their producers set only the values of their kind.
CoreError core_error(CoreKind kind) {
    CoreError error;
    error.kind = kind;
    return error;
}
CoreError core_overlay(std::uint64_t expected_generation, std::uint64_t actual_generation) {
    CoreError error = core_error(CoreKind::OverlayGenerationMismatch);
    error.expected_generation = expected_generation;
    error.actual_generation = actual_generation;
    return error;
}
CoreError core_image(std::string reason) {
    CoreError error = core_error(CoreKind::InvalidImageInput);
    error.reason = std::move(reason);
    return error;
}
CoreError core_budget(std::string reason, std::uint64_t used, std::uint64_t limit) {
    CoreError error = core_error(CoreKind::BudgetExhausted);
    error.reason = std::move(reason);
    error.used = used;
    error.limit = limit;
    return error;
}
WorkspaceError workspace_error(WorkspaceKind kind) {
    WorkspaceError error;
    error.kind = kind;
    return error;
}
WorkspaceError workspace_overlay(std::uint64_t current, std::uint64_t incoming,
                                 std::optional<std::uint64_t> base) {
    WorkspaceError error = workspace_error(WorkspaceKind::OverlayGenerationMismatch);
    error.current_generation = current;
    error.incoming_generation = incoming;
    error.base_generation = base;
    return error;
}
WorkspaceError semantic_error(LspKind kind) {
    WorkspaceError error = workspace_error(WorkspaceKind::Semantic);
    error.semantic.kind = kind;
    return error;
}
SessionStoreError store_error(StoreKind kind, std::string storage = {}) {
    SessionStoreError error;
    error.kind = kind;
    error.storage = std::move(storage);
    return error;
}
CoreError wrapped(WorkspaceError workspace) {
    CoreError error = core_error(CoreKind::Workspace);
    error.workspace = std::move(workspace);
    return error;
}
CoreError wrapped(SessionStoreError session_store) {
    CoreError error = core_error(CoreKind::SessionStore);
    error.session_store = std::move(session_store);
    return error;
}

constexpr const char* kLoading = R"({"category":"semantic","reasonCode":"semanticProjectLoading"})";
constexpr const char* kNavigation = R"({"category":"semanticNavigation"})";

struct WorkspaceCase {
    const char* label;
    WorkspaceError error;
    Answer answer;
};

const std::vector<WorkspaceCase> kWorkspaceCases = {
    {"root unavailable",
     workspace_error(WorkspaceKind::RootUnavailable),
     {-32013, "Workspace grant unavailable", R"({"category":"grant"})"}},
    {"invalid path",
     workspace_error(WorkspaceKind::InvalidPath),
     {-32002, "Invalid workspace path", R"({"category":"path"})"}},
    {"path escapes",
     workspace_error(WorkspaceKind::PathEscapesRoot),
     {-32002, "Workspace access denied", R"({"category":"path"})"}},
    {"not found",
     workspace_error(WorkspaceKind::NotFound),
     {-32003, "Resource not found", R"({"category":"notFound"})"}},
    {"binary content",
     workspace_error(WorkspaceKind::UnsupportedContent),
     {-32002, "Workspace access denied", R"({"category":"unsupportedContent"})"}},
    {"unsaved overlay",
     workspace_error(WorkspaceKind::DirtyOverlay),
     {-32002, "Workspace access denied", R"({"category":"dirtyOverlayConflict"})"}},
    {"revision changed",
     workspace_error(WorkspaceKind::RevisionChanged),
     {-32002, "Workspace access denied", R"({"category":"revisionMismatch"})"}},
    {"target exists",
     workspace_error(WorkspaceKind::TargetExists),
     {-32002, "Workspace access denied", R"({"category":"targetAlreadyExists"})"}},
    {"target not regular",
     workspace_error(WorkspaceKind::TargetNotRegularFile),
     {-32002, "Workspace access denied", R"({"category":"targetNotRegularFile"})"}},
    {"sensitive path",
     workspace_error(WorkspaceKind::SensitivePathNotWritable),
     {-32002, "Workspace access denied", R"({"category":"sensitivePathDenied"})"}},
    {"read limit",
     workspace_error(WorkspaceKind::ReadLimitExceeded),
     {-32002, "Workspace access denied", R"({"category":"limit"})"}},
    {"overlay mismatch with base",
     workspace_overlay(18446744073709551615u, 3, 0),
     {-32014, "Overlay generation mismatch",
      R"({"base":0,"category":"overlay","current":18446744073709551615,"incoming":3})"}},
    {"overlay mismatch without base",
     workspace_overlay(7, 9, std::nullopt),
     {-32014, "Overlay generation mismatch",
      R"({"base":null,"category":"overlay","current":7,"incoming":9})"}},
    {"invalid overlay update",
     workspace_error(WorkspaceKind::InvalidOverlayUpdate),
     {-32002, "Workspace access denied", R"({"category":"overlay"})"}},
    {"invalid search",
     workspace_error(WorkspaceKind::InvalidSearch),
     {-32002, "Invalid search request", R"({"category":"search"})"}},
    {"cancelled",
     workspace_error(WorkspaceKind::Cancelled),
     {-32006, "Request cancelled", R"({"category":"cancelled"})"}},
    {"semantic: project loading",
     semantic_error(LspKind::ProjectLoading),
     {-32010, "Language server is still loading the project", kLoading}},
    {"semantic: timed out",
     semantic_error(LspKind::TimedOut),
     {-32002, "Workspace access denied", kNavigation}},
    {"semantic: untrusted",
     semantic_error(LspKind::NotTrusted),
     {-32002, "Workspace access denied", kNavigation}},
    {"Git unavailable",
     workspace_error(WorkspaceKind::GitUnavailable),
     {-32002, "Workspace access denied", R"({"category":"gitUnavailable"})"}},
    {"Git revision",
     workspace_error(WorkspaceKind::InvalidGitRevision),
     {-32002, "Workspace access denied", R"({"category":"gitRevision"})"}},
    {"Git command",
     workspace_error(WorkspaceKind::GitCommandRejected),
     {-32002, "Workspace access denied", R"({"category":"gitCommandRejected"})"}},
    {"Git object",
     workspace_error(WorkspaceKind::GitObjectNotFound),
     {-32002, "Workspace access denied", R"({"category":"gitObjectNotFound"})"}},
    {"Git timeout",
     workspace_error(WorkspaceKind::GitTimeout),
     {-32002, "Workspace access denied", R"({"category":"gitTimeout"})"}},
    {"Git output",
     workspace_error(WorkspaceKind::GitOutputLimit),
     {-32002, "Workspace access denied", R"({"category":"gitLimit"})"}},
    {"I/O",
     workspace_error(WorkspaceKind::Io),
     {-32002, "Workspace access denied", R"({"category":"io"})"}},
};

TEST(ErrorMapping, WorkspaceErrorsAnswerByTheirKindDirectlyAndInsideACoreError) {
    for (const auto& c : kWorkspaceCases) {
        SCOPED_TRACE(c.label);
        std::string want = expected(c.answer.code, c.answer.message, c.answer.data);
        EXPECT_EQ(wire(workspace_error_response(kId, c.error)), want);
        EXPECT_EQ(wire(core_error_response(kId, wrapped(c.error))), want);
    }
}

TEST(ErrorMapping, EveryOtherLanguageServiceKindIsSemanticNavigationOutsideEditorRequests) {
    for (LspKind kind : {LspKind::UnsupportedLanguage, LspKind::NotInstalled, LspKind::Disabled,
                         LspKind::ToolchainUnavailable, LspKind::CapabilityUnavailable,
                         LspKind::InvalidWorkspacePath, LspKind::UriOutsideWorkspace,
                         LspKind::Cancelled, LspKind::ProcessFailed, LspKind::ProtocolFailed,
                         LspKind::OutputLimitExceeded, LspKind::CoolingDown, LspKind::Io}) {
        SCOPED_TRACE(static_cast<int>(kind));
        EXPECT_EQ(wire(core_error_response(kId, wrapped(semantic_error(kind)))),
                  expected(-32002, "Workspace access denied", kNavigation));
    }
}

struct StoreCase {
    const char* label;
    SessionStoreError error;
    Answer answer;
};

constexpr const char* kStorageUnavailable = "Conversation storage is unavailable";
constexpr const char* kChanged = "Conversation state changed before the operation completed";

const std::vector<StoreCase> kStoreCases = {
    {"invalid review record",
     store_error(StoreKind::InvalidReviewRecord),
     {-32602, "Invalid params",
      R"({"reason":"invalid review record or capacity exceeded","reasonCode":"invalidParams"})"}},
    {"review record changed",
     store_error(StoreKind::ReviewRecordChanged),
     {-32004, "Review record changed; reload before saving", nullptr}},
    {"session not found",
     store_error(StoreKind::SessionNotFound),
     {-32003, "Resource not found", nullptr}},
    {"message not found",
     store_error(StoreKind::MessageNotFound),
     {-32003, "Resource not found", nullptr}},
    {"active run", store_error(StoreKind::SessionHasActiveRun), {-32010, kChanged, nullptr}},
    {"run mismatch", store_error(StoreKind::RunMismatch), {-32010, kChanged, nullptr}},
    {"revision target",
     store_error(StoreKind::RevisionTargetNotVisible),
     {-32010, kChanged, nullptr}},
    {"storage limit",
     store_error(StoreKind::StorageLimitExhausted, "review records"),
     {-32005, "Conversation storage limit reached",
      R"({"category":"sessionStore","reason":"review records"})"}},
    {"turn page limit",
     store_error(StoreKind::TurnPageLimit),
     {-32602, "Invalid params",
      R"({"reason":"turnLimit must be between 1 and 200","reasonCode":"invalidParams"})"}},
    {"turn page cursor",
     store_error(StoreKind::TurnPageCursor),
     {-32602, "Invalid params",
      R"({"reason":"beforeTurnId does not identify a turn in this session","reasonCode":"invalidParams"})"}},
    {"writer busy",
     store_error(StoreKind::WriterBusy),
     {-32010, "Conversation storage is in use by another Kesto process",
      R"({"category":"sessionStore","reason":"writerBusy"})"}},
    {"invalid identifier",
     store_error(StoreKind::InvalidIdentifier),
     {-32010, kStorageUnavailable, R"({"category":"sessionStore"})"}},
    {"session exists",
     store_error(StoreKind::SessionExists),
     {-32010, kStorageUnavailable, R"({"category":"sessionStore"})"}},
    {"event too large",
     store_error(StoreKind::EventTooLarge),
     {-32010, kStorageUnavailable, R"({"category":"sessionStore"})"}},
    {"corrupt log",
     store_error(StoreKind::CorruptEventLog),
     {-32010, kStorageUnavailable, R"({"category":"sessionStore"})"}},
    {"agent process page",
     store_error(StoreKind::AgentProcessPageLimit),
     {-32010, kStorageUnavailable, R"({"category":"sessionStore"})"}},
    {"I/O",
     store_error(StoreKind::Io),
     {-32010, kStorageUnavailable, R"({"category":"sessionStore"})"}},
    {"JSON",
     store_error(StoreKind::Json),
     {-32010, kStorageUnavailable, R"({"category":"sessionStore"})"}},
};

TEST(ErrorMapping, SessionStoreErrorsAnswerThroughTheCoreError) {
    for (const auto& c : kStoreCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(wire(core_error_response(kId, wrapped(c.error))),
                  expected(c.answer.code, c.answer.message, c.answer.data));
    }
}

struct CoreCase {
    const char* label;
    CoreError error;
    Answer answer;
};

const std::vector<CoreCase> kCoreCases = {
    {"workspace not found",
     core_error(CoreKind::WorkspaceNotFound),
     {-32008, "Workspace closed", nullptr}},
    {"session not found",
     core_error(CoreKind::SessionNotFound),
     {-32003, "Resource not found", nullptr}},
    {"run not found", core_error(CoreKind::RunNotFound), {-32003, "Resource not found", nullptr}},
    // The store's error of the same text answers differently (see the store table).
    {"active run",
     core_error(CoreKind::SessionHasActiveRun),
     {-32010, "Session already has an active run", nullptr}},
    {"run ID exists",
     core_error(CoreKind::RunIdExists),
     {-32010, "Run ID already exists", nullptr}},
    {"scope workspace",
     core_error(CoreKind::ScopeWorkspaceMismatch),
     {-32002, "Run scope is not authorized by the active workspace", nullptr}},
    {"overlay mismatch",
     core_overlay(12, 18446744073709551615u),
     {-32014, "Overlay generation mismatch", R"({"actual":18446744073709551615,"expected":12})"}},
    {"scope not readable",
     core_error(CoreKind::ScopeNotReadable),
     {-32002, "The selected code context changed or is no longer valid. Add it again, then retry.",
      R"({"category":"context","code":"invalidScope"})"}},
    {"image input",
     core_image("image exceeds 20 MB"),
     {-32012, "Image input is invalid or unsupported",
      R"({"category":"context","code":"invalidImageInput","reason":"image exceeds 20 MB"})"}},
    {"run cancelled", core_error(CoreKind::RunCancelled), {-32006, "Run cancelled", nullptr}},
    {"wall-time budget",
     core_budget("wallTime", 600001, 600000),
     {-32005, "Run budget exhausted", R"({"limit":600000,"reason":"wallTime","used":600001})"}},
    {"turn budget",
     core_budget("modelTurns", 40, 40),
     {-32005, "Run budget exhausted", R"({"limit":40,"reason":"modelTurns","used":40})"}},
    {"no progress",
     core_error(CoreKind::NoProgress),
     {-32009, "Provider error", R"({"category":"provider"})"}},
    {"final-result contract",
     core_error(CoreKind::FinalResultContract),
     {-32009, "Provider error", R"({"category":"provider"})"}},
    {"model error",
     core_error(CoreKind::Model),
     {-32009, "Provider error", R"({"category":"provider"})"}},
    {"host service",
     core_error(CoreKind::HostService),
     {-32010, "Required host service is unavailable", nullptr}},
};

TEST(ErrorMapping, CoreErrorsAnswerByTheirKind) {
    for (const auto& c : kCoreCases) {
        SCOPED_TRACE(c.label);
        std::string want = expected(c.answer.code, c.answer.message, c.answer.data);
        EXPECT_EQ(wire(core_error_response(kId, c.error)), want);
        // Nothing but the three workspace rows is answered differently in editor requests.
        EXPECT_EQ(wire(language_service_error_response(kId, c.error)), want);
    }
}

struct EditorCase {
    const char* label;
    WorkspaceError error;
    Answer answer;
};

constexpr const char* kUnavailable = "Language service unavailable";
constexpr const char* kCapability = "Language-service capability unavailable";

const std::vector<EditorCase> kEditorCases = {
    {"revision changed",
     workspace_error(WorkspaceKind::RevisionChanged),
     {-32004, "Document revision changed", R"({"category":"revisionMismatch"})"}},
    {"read limit",
     workspace_error(WorkspaceKind::ReadLimitExceeded),
     {-32005, "Language-service limit exceeded", R"({"category":"limit"})"}},
    {"untrusted",
     semantic_error(LspKind::NotTrusted),
     {-32002, "Workspace access denied", kNavigation}},
    {"unsupported language",
     semantic_error(LspKind::UnsupportedLanguage),
     {-32012, kCapability, kNavigation}},
    {"not installed", semantic_error(LspKind::NotInstalled), {-32010, kUnavailable, kNavigation}},
    {"disabled", semantic_error(LspKind::Disabled), {-32010, kUnavailable, kNavigation}},
    {"toolchain",
     semantic_error(LspKind::ToolchainUnavailable),
     {-32010, kUnavailable, kNavigation}},
    {"project loading",
     semantic_error(LspKind::ProjectLoading),
     {-32010, "Language server is still loading the project", kLoading}},
    {"capability",
     semantic_error(LspKind::CapabilityUnavailable),
     {-32012, kCapability, kNavigation}},
    {"invalid path",
     semantic_error(LspKind::InvalidWorkspacePath),
     {-32002, "Workspace access denied", kNavigation}},
    {"URI outside",
     semantic_error(LspKind::UriOutsideWorkspace),
     {-32002, "Workspace access denied", kNavigation}},
    {"cancelled", semantic_error(LspKind::Cancelled), {-32006, "Request cancelled", kNavigation}},
    {"timed out",
     semantic_error(LspKind::TimedOut),
     {-32007, "Language-service request timed out", kNavigation}},
    {"process failed", semantic_error(LspKind::ProcessFailed), {-32010, kUnavailable, kNavigation}},
    {"protocol failed",
     semantic_error(LspKind::ProtocolFailed),
     {-32010, kUnavailable, kNavigation}},
    {"output limit",
     semantic_error(LspKind::OutputLimitExceeded),
     {-32005, "Language-service limit exceeded", kNavigation}},
    {"cooling down", semantic_error(LspKind::CoolingDown), {-32010, kUnavailable, kNavigation}},
    {"I/O", semantic_error(LspKind::Io), {-32010, kUnavailable, kNavigation}},
    // Other workspace kinds keep their general answer.
    {"path escapes",
     workspace_error(WorkspaceKind::PathEscapesRoot),
     {-32002, "Workspace access denied", R"({"category":"path"})"}},
    {"workspace cancelled",
     workspace_error(WorkspaceKind::Cancelled),
     {-32006, "Request cancelled", R"({"category":"cancelled"})"}},
};

TEST(ErrorMapping, EditorRequestsReportRevisionsLimitsAndLanguageServerStates) {
    for (const auto& c : kEditorCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(wire(language_service_error_response(kId, wrapped(c.error))),
                  expected(c.answer.code, c.answer.message, c.answer.data));
    }
    // The wrapped store errors are untouched as well.
    EXPECT_EQ(wire(language_service_error_response(kId, wrapped(store_error(StoreKind::Json)))),
              expected(-32010, kStorageUnavailable, R"({"category":"sessionStore"})"));
}

TEST(ErrorMapping, ValidationFailuresCarryTheirTextAndReasonCode) {
    using protocol::ValidationMessage;
    EXPECT_EQ(wire(validation_error_response(
                  kId, ValidationMessage::invalid("prompt must not be empty", "promptNotEmpty"))),
              expected(-32602, "Invalid params",
                       R"({"reason":"prompt must not be empty","reasonCode":"promptNotEmpty"})"));
    EXPECT_EQ(
        wire(validation_error_response(kId,
                                       ValidationMessage::invalid("unsupported editor operation"))),
        expected(-32602, "Invalid params",
                 R"({"reason":"unsupported editor operation","reasonCode":"invalidParams"})"));
}

TEST(ErrorMapping, DecodingErrorsCarryTheirPositionOnlyWhenTheyHaveOne) {
    EXPECT_EQ(wire(invalid_params_response(kId, {"missing field `prompt`", 0, 0})),
              expected(-32602, "Invalid params", R"({"reason":"missing field `prompt`"})"));
    EXPECT_EQ(wire(invalid_params_response(kId, {"invalid KAP contract", 0, 0})),
              expected(-32602, "Invalid params", R"({"reason":"invalid KAP contract"})"));
    EXPECT_EQ(wire(invalid_params_response(kId, {"duplicate field `runId`", 3, 41})),
              expected(-32602, "Invalid params",
                       R"({"reason":"duplicate field `runId` at line 3 column 41"})"));
    // A message with quotes and control characters stays a well-formed reason.
    EXPECT_EQ(wire(invalid_params_response(kId, {"unknown variant `\"x\n`", 1, 2})),
              expected(-32602, "Invalid params",
                       R"({"reason":"unknown variant `\"x\n` at line 1 column 2"})"));
}

TEST(ErrorMapping, OrvanelErrorsAnswerByTheCodeOfTheirKind) {
    using Kind = OrvanelError::Kind;
    struct Case {
        Kind kind;
        std::int64_t code;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {Kind::InvalidConfiguration, -32602, "invalidConfiguration"},
        {Kind::MissingCredential, -32011, "missingCredential"},
        {Kind::Authentication, -32011, "authentication"},
        {Kind::Transport, -32009, "transport"},
        {Kind::InvalidResponse, -32009, "invalidResponse"},
        {Kind::AuthorizationPending, -32010, "authorizationPending"},
        {Kind::AuthorizationExpired, -32007, "authorizationExpired"},
        {Kind::CredentialStorage, -32009, "credentialStorage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::string data =
            std::string(R"({"category":"orvanelProvider","reason":")") + c.reason + "\"}";
        EXPECT_EQ(wire(orvanel_provider_error_response(kId, {c.kind})),
                  expected(c.code, "Orvanel provider operation failed", data.c_str()));
    }
    EXPECT_EQ(wire(orvanel_provider_error_response(kId, {Kind::Cancelled})),
              expected(-32006, "Request cancelled", nullptr));
}

}  // namespace
}  // namespace kesto::agent::error_mapping
