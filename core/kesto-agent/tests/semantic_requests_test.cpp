#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/error_mapping.h"
#include "kesto-agent/server/server.h"
#include "kesto-agent/tests/support/server_services.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-protocol/rpc.h"
#include "kesto-protocol/semantic_results.h"

namespace kesto::agent::server {
namespace {

using nlohmann::json;
using workspace::SemanticLocationKind;
using workspace::WorkspaceError;
using workspace::WorkspaceResult;

// One backend call as the backend received it.
struct BackendCall {
    explicit BackendCall(std::string op, std::string at = {}, protocol::Position where = {})
        : operation(std::move(op)), path(std::move(at)), position(where) {}

    std::string operation;
    std::string path;
    protocol::Position position;
    std::optional<SemanticLocationKind> kind;
    bool include_declaration = false;
    std::optional<protocol::Revision> revision;
    std::uint64_t overlay_generation = 0;
    bool automatic = false;
    std::string query;
    std::uint64_t limit = 0;
    std::optional<protocol::SemanticServerId> server;
    bool enabled = false;
    std::optional<std::string> managed_version;
};

// Answers its canned records, `failure` when set, and the cancelled error once the request's
// token has fired, as a backend stopping on cancellation does.
class RecordingBackend final : public core::test_support::FakeWorkspaceBackend {
  public:
    RecordingBackend() : FakeWorkspaceBackend("w1") {}

    std::optional<WorkspaceError> failure;
    contract::KAPSemanticServerStatus status;
    contract::KAPRustDependencyRepairContext repair;
    protocol::SemanticLocationsResult locations;
    protocol::CallHierarchyResult hierarchy;
    contract::KAPHoverResult hover;
    contract::KAPDocumentSymbolsResult document_symbols;
    contract::KAPWorkspaceSymbolsResult workspace_symbols;
    contract::KAPDevelopmentContext development;

    std::vector<BackendCall> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }

    contract::KAPEditorSyncResult sync;

    WorkspaceResult<contract::KAPEditorSyncResult> sync_editor_document(
        contract::KAPEditorDocumentParams&& params,
        const support::CancellationToken& token) override {
        return answer(BackendCall("sync_editor_document", params.path), token, sync);
    }
    WorkspaceResult<void> close_editor_document(contract::KAPEditorCloseParams&& params,
                                                const support::CancellationToken& token) override {
        return answer_void(BackendCall("close_editor_document", params.path), token);
    }

    WorkspaceResult<contract::KAPSemanticServerStatus> semantic_status(
        std::string_view path, const support::CancellationToken& token) override {
        return answer(BackendCall("semantic_status", std::string(path)), token, status);
    }
    WorkspaceResult<contract::KAPSemanticServerStatus> prepare_semantic_server(
        std::string_view path, const support::CancellationToken& token) override {
        return answer(BackendCall("prepare_semantic_server", std::string(path)), token, status);
    }
    WorkspaceResult<contract::KAPRustDependencyRepairContext> rust_repair_context(
        std::string_view path, const support::CancellationToken& token) override {
        return answer(BackendCall("rust_repair_context", std::string(path)), token, repair);
    }
    WorkspaceResult<void> configure_semantic_server(
        protocol::SemanticServerId server, bool enabled,
        std::optional<std::string> managed_version) override {
        BackendCall call("configure_semantic_server");
        call.server = server;
        call.enabled = enabled;
        call.managed_version = std::move(managed_version);
        record(std::move(call));
        if (failure) return support::unexpected(*failure);
        return {};
    }
    WorkspaceResult<protocol::SemanticLocationsResult> semantic_locations(
        workspace::SemanticTarget target, SemanticLocationKind kind, bool include_declaration,
        const support::CancellationToken& token) override {
        BackendCall call("semantic_locations", std::move(target.path), target.position);
        call.kind = kind;
        call.include_declaration = include_declaration;
        return answer(std::move(call), token, locations);
    }
    WorkspaceResult<protocol::CallHierarchyResult> semantic_call_hierarchy(
        workspace::SemanticTarget target, const support::CancellationToken& token) override {
        return answer(
            BackendCall("semantic_call_hierarchy", std::move(target.path), target.position), token,
            hierarchy);
    }
    WorkspaceResult<contract::KAPHoverResult> semantic_hover(
        workspace::SemanticTarget target, protocol::Revision expected_revision,
        std::uint64_t overlay_generation, bool automatic,
        const support::CancellationToken& token) override {
        BackendCall call("semantic_hover", std::move(target.path), target.position);
        call.revision = std::move(expected_revision);
        call.overlay_generation = overlay_generation;
        call.automatic = automatic;
        return answer(std::move(call), token, hover);
    }
    WorkspaceResult<contract::KAPDocumentSymbolsResult> semantic_document_symbols(
        std::string_view path, protocol::Revision expected_revision,
        std::uint64_t overlay_generation, bool automatic,
        const support::CancellationToken& token) override {
        BackendCall call("semantic_document_symbols", std::string(path));
        call.revision = std::move(expected_revision);
        call.overlay_generation = overlay_generation;
        call.automatic = automatic;
        return answer(std::move(call), token, document_symbols);
    }
    WorkspaceResult<contract::KAPWorkspaceSymbolsResult> semantic_workspace_symbols(
        std::string_view anchor_path, std::uint64_t overlay_generation, std::string_view query,
        std::uint64_t limit, const support::CancellationToken& token) override {
        BackendCall call("semantic_workspace_symbols", std::string(anchor_path));
        call.overlay_generation = overlay_generation;
        call.query = std::string(query);
        call.limit = limit;
        return answer(std::move(call), token, workspace_symbols);
    }
    WorkspaceResult<void> cancel_editor_check(std::string_view path,
                                              const support::CancellationToken& token) override {
        return answer_void(BackendCall("cancel_editor_check", std::string(path)), token);
    }
    WorkspaceResult<void> prepare_swift_project(std::string_view path,
                                                const support::CancellationToken& token) override {
        return answer_void(BackendCall("prepare_swift_project", std::string(path)), token);
    }
    WorkspaceResult<contract::KAPDevelopmentContext> editor_development_context(
        std::string_view path, const support::CancellationToken& token) override {
        return answer(BackendCall("editor_development_context", std::string(path)), token,
                      development);
    }

  protected:
    support::Unexpected<WorkspaceError> refuse(std::string_view operation) override {
        ADD_FAILURE() << "unexpected backend operation " << operation;
        return support::unexpected(WorkspaceError{});
    }

  private:
    void record(BackendCall call) {
        std::lock_guard guard(mutex_);
        calls_.push_back(std::move(call));
    }
    std::optional<WorkspaceError> refusal(const support::CancellationToken& token) const {
        if (token.is_cancelled()) {
            WorkspaceError cancelled;
            cancelled.kind = WorkspaceError::Kind::Cancelled;
            return cancelled;
        }
        return failure;
    }
    template <class Result>
    WorkspaceResult<Result> answer(BackendCall call, const support::CancellationToken& token,
                                   const Result& result) {
        record(std::move(call));
        if (auto semantic_requests_error = refusal(token))
            return support::unexpected(*semantic_requests_error);
        return result;
    }
    WorkspaceResult<void> answer_void(BackendCall call, const support::CancellationToken& token) {
        record(std::move(call));
        if (auto semantic_requests_error = refusal(token))
            return support::unexpected(*semantic_requests_error);
        return {};
    }

    mutable std::mutex mutex_;
    std::vector<BackendCall> calls_;
};

// Has one workspace open, "w1"; notes every lookup.
class RequestsRuntime final : public core::test_support::FakeCoreRuntime {
  public:
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::vector<std::string> lookups;

    std::shared_ptr<workspace::WorkspaceBackend> workspace(std::string_view id) override {
        lookups.emplace_back(id);
        if (id == "w1") return backend;
        return nullptr;
    }

  protected:
    void on_default_call(std::string_view operation) override {
        ADD_FAILURE() << "the semantic handlers called the runtime's " << operation;
    }
};

struct SemanticRequestsFixture {
    std::shared_ptr<RequestsRuntime> runtime = std::make_shared<RequestsRuntime>();
    ServerState state{test_support::server_services(runtime)};
    support::CancellationToken token;

    SemanticRequestsFixture() { state.lifecycle.state = protocol::LifecycleState::Ready; }

    std::string call(std::string method, json params) {
        protocol::RpcRequest request{"2.0", "r1", std::move(method), std::move(params)};
        auto response = dispatch_request(std::move(request), state, nullptr, nullptr, token);
        return protocol::RpcMessage::encode(response).value();
    }

    std::vector<BackendCall> calls() const { return runtime->backend->calls(); }
};

std::string semantic_requests_success(std::string_view result) {
    return R"({"id":"r1","jsonrpc":"2.0","result":)" + std::string(result) + "}";
}

std::string semantic_requests_error(int code, std::string_view message,
                                    std::optional<json> data = std::nullopt) {
    json body = {{"code", code}, {"message", message}};
    if (data) body["data"] = *data;
    return json{{"jsonrpc", "2.0"}, {"id", "r1"}, {"error", body}}.dump();
}

// Every check of the semantic requests has the general reason code.
std::string semantic_requests_invalid_params(std::string_view reason) {
    return semantic_requests_error(-32602, "Invalid params",
                                   json{{"reason", reason}, {"reasonCode", "invalidParams"}});
}

const json kPosition = {{"line", 3}, {"character", 7}};
const json kHash = {{"kind", "contentHash"}, {"value", "sha256:" + std::string(64, 'a')}};

json status_params(std::string path, std::string id = "w1") {
    return {{"workspaceId", std::move(id)}, {"path", std::move(path)}};
}
json query_params(std::string path, std::string id = "w1") {
    return {{"workspaceId", std::move(id)}, {"path", std::move(path)}, {"position", kPosition}};
}
json document_params(std::string path, std::string id = "w1") {
    return {{"workspaceId", std::move(id)},
            {"path", std::move(path)},
            {"expectedRevision", kHash},
            {"overlayGeneration", 4},
            {"automatic", true}};
}
json hover_params(std::string path, std::string id = "w1") {
    json params = document_params(std::move(path), std::move(id));
    params["position"] = kPosition;
    return params;
}
json symbols_params(std::string anchor, std::string id = "w1") {
    return {{"workspaceId", std::move(id)},
            {"anchorPath", std::move(anchor)},
            {"overlayGeneration", 2},
            {"query", "Parser"},
            {"limit", 50}};
}

// Every handled method with well-formed params for a given path and workspace.
struct MethodCase {
    std::string method;
    json (*params)(std::string path, std::string id);
};

const std::vector<MethodCase> kPathMethods = {
    {"workspace/semantic.status", status_params},
    {"workspace/semantic.prepare", status_params},
    {"workspace/semantic.rustRepairContext", status_params},
    {"workspace/semantic.definition", query_params},
    {"workspace/semantic.references", query_params},
    {"workspace/semantic.implementations", query_params},
    {"workspace/semantic.callHierarchy", query_params},
    {"workspace/semantic.hover", hover_params},
    {"workspace/semantic.documentSymbols", document_params},
    {"workspace/semantic.workspaceSymbols", symbols_params},
    {"workspace/semantic.checkCancel", status_params},
    {"workspace/semantic.swiftPrepare", status_params},
    {"workspace/semantic.developmentContext", status_params},
};

TEST(SemanticRequests, AServerThatIsNotInstalledIsAnsweredAsASuccessfulStatus) {
    SemanticRequestsFixture fixture;
    auto& status = fixture.runtime->backend->status;
    status.serverId = "rust-analyzer";
    status.state = contract::KAPSemanticServerState::missing;
    status.capabilities.hover = true;
    status.managedInstallSupported = true;
    status.message = "rust-analyzer is not installed";
    const std::string expected = semantic_requests_success(
        R"({"status":{"capabilities":{"callHierarchy":false,"definition":false,"documentSymbols":false,)"
        R"("hover":true,"implementations":false,"references":false,"workspaceSymbols":false},)"
        R"("managedInstallSupported":true,"message":"rust-analyzer is not installed",)"
        R"("safeProfile":false,"serverId":"rust-analyzer","source":null,"state":"missing",)"
        R"("version":null}})");
    EXPECT_EQ(fixture.call("workspace/semantic.status", status_params("src/main.rs")), expected);
    EXPECT_EQ(fixture.call("workspace/semantic.prepare", status_params("src/lib.rs")), expected);

    const auto calls = fixture.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].operation, "semantic_status");
    EXPECT_EQ(calls[0].path, "src/main.rs");
    EXPECT_EQ(calls[1].operation, "prepare_semantic_server");
    EXPECT_EQ(calls[1].path, "src/lib.rs");
}

TEST(SemanticRequests, RustRepairContextIsNestedUnderContext) {
    SemanticRequestsFixture fixture;
    auto& repair = fixture.runtime->backend->repair;
    repair.toolchainBin = "/toolchains/stable/bin";
    repair.projectManifest = "Cargo.toml";
    repair.issue = contract::KAPRustDependencyRepairIssue::missingLockfile;
    EXPECT_EQ(fixture.call("workspace/semantic.rustRepairContext", status_params("src/main.rs")),
              semantic_requests_success(
                  R"({"context":{"inputs":[],"issue":"missingLockfile",)"
                  R"("projectManifest":"Cargo.toml","toolchainBin":"/toolchains/stable/bin"}})"));
    ASSERT_EQ(fixture.calls().size(), 1u);
    EXPECT_EQ(fixture.calls()[0].operation, "rust_repair_context");
}

TEST(SemanticRequests, StatusPathLengthIsCountedInBytesWithEachMethodsOwnMessage) {
    const std::string status_message =
        "semantic status requires a workspaceId and a bounded relative path";
    const struct {
        std::string method;
        std::string message;
    } methods[] = {
        {"workspace/semantic.status", status_message},
        // Shares the status message word for word.
        {"workspace/semantic.rustRepairContext", status_message},
        {"workspace/semantic.prepare",
         "semantic preparation requires a workspaceId and a bounded relative path"},
        {"workspace/semantic.callHierarchy",
         "call hierarchy requires a workspaceId and a bounded relative path"},
        {"workspace/semantic.definition",
         "semantic navigation requires a workspaceId and a bounded relative path"},
    };
    // Two-byte characters: 2,048 of them are exactly the limit.
    const std::string at_limit = [] {
        std::string path;
        for (int i = 0; i < 2048; ++i) path += "\xC3\xA9";
        return path;
    }();
    for (const auto& [method, message] : methods) {
        SCOPED_TRACE(method);
        SemanticRequestsFixture fixture;
        EXPECT_EQ(fixture.call(method, query_params("")),
                  semantic_requests_invalid_params(message));
        EXPECT_EQ(fixture.call(method, query_params(at_limit + "x")),
                  semantic_requests_invalid_params(message));
        EXPECT_TRUE(fixture.calls().empty());
        EXPECT_TRUE(fixture.runtime->lookups.empty());

        fixture.call(method, query_params(at_limit));
        ASSERT_EQ(fixture.calls().size(), 1u);
        EXPECT_EQ(fixture.calls()[0].path, at_limit);
    }
}

TEST(SemanticRequests, PathsThatLeaveTheWorkspaceNeverReachTheBackend) {
    for (const auto& [method, params] : kPathMethods) {
        for (const std::string path : {"../../etc/passwd", "/etc/passwd", "src/../../x"}) {
            SCOPED_TRACE(method + " " + path);
            SemanticRequestsFixture fixture;
            const auto answer = json::parse(fixture.call(method, params(path, "w1")));
            EXPECT_EQ(answer["error"]["code"], -32602);
            EXPECT_EQ(answer["error"]["message"], "Invalid params");
            EXPECT_TRUE(fixture.calls().empty());
            EXPECT_TRUE(fixture.runtime->lookups.empty());
        }
    }
}

TEST(SemanticRequests, NavigationChecksTheIdentifierBeforeThePath) {
    SemanticRequestsFixture fixture;
    EXPECT_EQ(fixture.call("workspace/semantic.definition", query_params("", "..")),
              semantic_requests_invalid_params("workspaceId must be a valid durable identifier"));
    EXPECT_EQ(fixture.call("workspace/semantic.references", query_params("src/a.rs", "a b")),
              semantic_requests_invalid_params("workspaceId must be a valid durable identifier"));
    EXPECT_EQ(fixture.call("workspace/semantic.implementations", query_params("")),
              semantic_requests_invalid_params(
                  "semantic navigation requires a workspaceId and a bounded relative path"));
    EXPECT_TRUE(fixture.calls().empty());
}

TEST(SemanticRequests, EachNavigationMethodAsksForItsOwnKindOfLocation) {
    SemanticRequestsFixture fixture;
    auto& locations = fixture.runtime->backend->locations;
    locations.server_id = protocol::SemanticServerId::Clangd;
    locations.locations = {{"src/a.c", {{1, 2}, {1, 6}}}};
    locations.fallback_used = true;
    const std::string expected = semantic_requests_success(
        R"({"fallbackUsed":true,"locations":[{"path":"src/a.c","range":{"end":{"character":6,)"
        R"("line":1},"start":{"character":2,"line":1}}}],"serverId":"clangd","truncated":false})");

    json with_declaration = query_params("src/a.c");
    with_declaration["includeDeclaration"] = true;
    EXPECT_EQ(fixture.call("workspace/semantic.definition", query_params("src/a.c")), expected);
    EXPECT_EQ(fixture.call("workspace/semantic.references", with_declaration), expected);
    EXPECT_EQ(fixture.call("workspace/semantic.implementations", query_params("src/a.c")),
              expected);

    const auto calls = fixture.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, SemanticLocationKind::Definition);
    EXPECT_EQ(calls[1].kind, SemanticLocationKind::References);
    EXPECT_EQ(calls[2].kind, SemanticLocationKind::Implementations);
    EXPECT_FALSE(calls[0].include_declaration);
    EXPECT_TRUE(calls[1].include_declaration);
    for (const auto& call : calls) {
        EXPECT_EQ(call.path, "src/a.c");
        EXPECT_EQ(call.position.line, 3u);
        EXPECT_EQ(call.position.character, 7u);
    }
}

TEST(SemanticRequests, CallHierarchyWritesAMissingRootAsNull) {
    SemanticRequestsFixture fixture;
    fixture.runtime->backend->hierarchy.incoming_supported = true;
    EXPECT_EQ(
        fixture.call("workspace/semantic.callHierarchy", query_params("main.swift")),
        semantic_requests_success(R"({"fallbackUsed":false,"incoming":[],"incomingSupported":true,)"
                                  R"("outgoing":[],"outgoingSupported":false,"root":null,)"
                                  R"("serverId":"sourcekit-lsp","truncated":false})"));
    ASSERT_EQ(fixture.calls().size(), 1u);
    EXPECT_EQ(fixture.calls()[0].operation, "semantic_call_hierarchy");
    EXPECT_EQ(fixture.calls()[0].position.character, 7u);
}

TEST(SemanticRequests, ServerConfigureAcceptsOnlyRegistryNamesAsWritten) {
    SemanticRequestsFixture fixture;
    EXPECT_EQ(
        fixture.call("workspace/semantic.server.configure", {{"workspaceId", "w1"},
                                                             {"serverId", "rust-analyzer"},
                                                             {"enabled", true},
                                                             {"managedVersion", "2026-01-05"}}),
        semantic_requests_success(R"({"configured":true})"));
    EXPECT_EQ(fixture.call("workspace/semantic.server.configure",
                           {{"workspaceId", "w1"}, {"serverId", "gopls"}, {"enabled", false}}),
              semantic_requests_success(R"({"configured":true})"));
    auto calls = fixture.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].server, protocol::SemanticServerId::RustAnalyzer);
    EXPECT_TRUE(calls[0].enabled);
    EXPECT_EQ(calls[0].managed_version, "2026-01-05");
    EXPECT_EQ(calls[1].server, protocol::SemanticServerId::Gopls);
    EXPECT_FALSE(calls[1].enabled);
    EXPECT_EQ(calls[1].managed_version, std::nullopt);

    for (const std::string name : {"RUST-ANALYZER", "vim-lsp", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fixture.call("workspace/semantic.server.configure",
                               {{"workspaceId", "w1"}, {"serverId", name}, {"enabled", true}}),
                  semantic_requests_invalid_params(
                      "serverId is not present in the built-in language-server "
                      "registry"));
    }
    EXPECT_EQ(fixture.calls().size(), 2u);
}

TEST(SemanticRequests, HoverHandsTheDocumentStateToTheBackendAndWritesOneFlatObject) {
    SemanticRequestsFixture fixture;
    auto& hover = fixture.runtime->backend->hover;
    hover.path = "src/lib.rs";
    hover.revision = {{"kind", "bufferRevision"}, {"value", 12}};
    hover.overlayGeneration = 4;
    hover.sessionGeneration = 2;
    hover.contents = {{"rust", "fn parse"}};
    EXPECT_EQ(fixture.call("workspace/semantic.hover", hover_params("src/lib.rs")),
              semantic_requests_success(
                  R"({"contents":[{"language":"rust","text":"fn parse"}],)"
                  R"("overlayGeneration":4,"path":"src/lib.rs","range":null,)"
                  R"("revision":{"kind":"bufferRevision","value":12},)"
                  R"("serverId":"rust-analyzer","sessionGeneration":2,"truncated":false})"));
    const auto calls = fixture.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.path, "src/lib.rs");
    EXPECT_EQ(call.position.line, 3u);
    ASSERT_TRUE(call.revision.has_value());
    EXPECT_EQ(call.revision->to_json_value(), kHash);
    EXPECT_EQ(call.overlay_generation, 4u);
    EXPECT_TRUE(call.automatic);
}

TEST(SemanticRequests, SymbolRequestsPassTheirRecordsThrough) {
    SemanticRequestsFixture fixture;
    auto& outline = fixture.runtime->backend->document_symbols;
    outline.path = "src/lib.rs";
    outline.revision = {{"kind", "contentHash"}, {"value", kHash["value"]}};
    outline.hierarchical = true;
    EXPECT_EQ(fixture.call("workspace/semantic.documentSymbols", document_params("src/lib.rs")),
              semantic_requests_success(
                  R"({"hierarchical":true,"overlayGeneration":0,"path":"src/lib.rs",)"
                  R"("revision":{"kind":"contentHash","value":")" +
                  std::string(kHash["value"]) +
                  R"("},"serverId":"rust-analyzer","sessionGeneration":0,"symbols":[],)"
                  R"("truncated":false})"));

    auto& found = fixture.runtime->backend->workspace_symbols;
    found.overlayGeneration = 2;
    found.projectRoot = "crates/parser";
    found.incomplete = true;
    EXPECT_EQ(fixture.call("workspace/semantic.workspaceSymbols", symbols_params("src/lib.rs")),
              semantic_requests_success(
                  R"({"incomplete":true,"overlayGeneration":2,"projectRoot":"crates/parser",)"
                  R"("serverId":"rust-analyzer","sessionGeneration":0,"symbols":[],)"
                  R"("truncated":false})"));

    const auto calls = fixture.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].overlay_generation, 4u);
    EXPECT_TRUE(calls[0].automatic);
    EXPECT_EQ(calls[1].path, "src/lib.rs");
    EXPECT_EQ(calls[1].overlay_generation, 2u);
    EXPECT_EQ(calls[1].query, "Parser");
    EXPECT_EQ(calls[1].limit, 50u);
}

TEST(SemanticRequests, ValidationMessagesOfTheRecordsAreAnsweredBeforeAnyLookup) {
    SemanticRequestsFixture fixture;
    json no_revision = document_params("src/lib.rs");
    no_revision["expectedRevision"] = {{"kind", "contentHash"}, {"value", "sha256:abc"}};
    json too_many = symbols_params("src/lib.rs");
    too_many["limit"] = 201;
    json blank_query = symbols_params("src/lib.rs");
    blank_query["query"] = "   ";
    const struct {
        std::string method;
        json params;
        std::string reason;
    } cases[] = {
        {"workspace/semantic.documentSymbols", no_revision,
         "semantic query requires a contentHash or bufferRevision"},
        {"workspace/semantic.hover", hover_params(""),
         "semantic query requires a bounded workspace-relative path"},
        {"workspace/semantic.workspaceSymbols", too_many,
         "symbol query requires 1-128 characters and a limit of 1-200"},
        {"workspace/semantic.workspaceSymbols", blank_query,
         "symbol query requires 1-128 characters and a limit of 1-200"},
        {"workspace/semantic.status", status_params("src/a.rs", ".."),
         "workspaceId must be a valid durable identifier"},
    };
    for (const auto& [method, params, reason] : cases) {
        SCOPED_TRACE(method);
        EXPECT_EQ(fixture.call(method, params), semantic_requests_invalid_params(reason));
    }
    EXPECT_TRUE(fixture.calls().empty());
    EXPECT_TRUE(fixture.runtime->lookups.empty());
}

TEST(SemanticRequests, ReaderFaultsAreInvalidParamsWithTheReadersReason) {
    const struct {
        std::string method;
        json params;
    } cases[] = {
        {"workspace/semantic.status", nullptr},
        {"workspace/semantic.definition", {{"workspaceId", "w1"}, {"path", "a.rs"}}},
        {"workspace/semantic.hover",
         [] {
             json params = hover_params("a.rs");
             params["extra"] = 1;
             return params;
         }()},
        {"workspace/semantic.server.configure", {{"workspaceId", "w1"}, {"serverId", "gopls"}}},
        {"workspace/semantic.swiftPrepare", {{"workspaceId", "w1"}}},
    };
    for (const auto& [method, params] : cases) {
        SCOPED_TRACE(method);
        SemanticRequestsFixture fixture;
        const auto answer = json::parse(fixture.call(method, params));
        EXPECT_EQ(answer["error"]["code"], -32602);
        EXPECT_EQ(answer["error"]["message"], "Invalid params");
        EXPECT_TRUE(answer["error"]["data"]["reason"].is_string());
        EXPECT_TRUE(fixture.runtime->lookups.empty());
    }
    SemanticRequestsFixture fixture;
    EXPECT_EQ(fixture.call("workspace/semantic.developmentContext",
                           {{"workspaceId", "w1"}, {"path", "a.swift"}, {"extra", true}}),
              semantic_requests_error(-32602, "Invalid params",
                                      json{{"reason", "invalid KAP contract"}}));
}

TEST(SemanticRequests, AWorkspaceThatIsNotOpenIsClosedButParamsFaultsComeFirst) {
    for (const auto& [method, params] : kPathMethods) {
        SCOPED_TRACE(method);
        SemanticRequestsFixture fixture;
        const auto closed = json::parse(fixture.call(method, params("src/a.rs", "w2")));
        EXPECT_EQ(closed["error"]["code"], -32008);
        EXPECT_EQ(closed["error"]["message"], "Workspace closed");
        EXPECT_EQ(fixture.runtime->lookups, std::vector<std::string>{"w2"});
        EXPECT_TRUE(fixture.calls().empty());

        const auto faulty = json::parse(fixture.call(method, params("/etc/passwd", "w2")));
        EXPECT_EQ(faulty["error"]["code"], -32602);
    }
    SemanticRequestsFixture fixture;
    EXPECT_EQ(
        json::parse(fixture.call(
            "workspace/semantic.server.configure",
            {{"workspaceId", "w2"}, {"serverId", "clangd"}, {"enabled", true}}))["error"]["code"],
        -32008);
}

TEST(SemanticRequests, BackendErrorsUseEachMethodsOwnMapping) {
    WorkspaceError revision;
    revision.kind = WorkspaceError::Kind::RevisionChanged;
    core::CoreError wrapped;
    wrapped.kind = core::CoreError::Kind::Workspace;
    wrapped.workspace = revision;
    const std::string core_answer =
        protocol::RpcMessage::encode(error_mapping::core_error_response("r1", wrapped)).value();
    const std::string language_answer = semantic_requests_error(
        -32004, "Document revision changed", json{{"category", "revisionMismatch"}});
    ASSERT_NE(core_answer, language_answer);

    SemanticRequestsFixture fixture;
    fixture.runtime->backend->failure = revision;
    EXPECT_EQ(fixture.call("workspace/semantic.status", status_params("a.rs")), core_answer);
    EXPECT_EQ(fixture.call("workspace/semantic.callHierarchy", query_params("a.rs")), core_answer);
    EXPECT_EQ(fixture.call("workspace/semantic.server.configure",
                           {{"workspaceId", "w1"}, {"serverId", "pyright"}, {"enabled", true}}),
              core_answer);
    EXPECT_EQ(fixture.call("workspace/semantic.hover", hover_params("a.rs")), language_answer);
    EXPECT_EQ(fixture.call("workspace/semantic.documentSymbols", document_params("a.rs")),
              language_answer);
    EXPECT_EQ(fixture.call("workspace/semantic.workspaceSymbols", symbols_params("a.rs")),
              language_answer);
    EXPECT_EQ(fixture.call("workspace/semantic.swiftPrepare", status_params("Package.swift")),
              language_answer);
}

TEST(SemanticRequests, TheRequestsTokenReachesTheBackend) {
    SemanticRequestsFixture fixture;
    fixture.token.cancel();
    for (const auto& [method, params] : kPathMethods) {
        SCOPED_TRACE(method);
        EXPECT_EQ(
            fixture.call(method, params("src/a.rs", "w1")),
            semantic_requests_error(-32006, "Request cancelled", json{{"category", "cancelled"}}));
    }
    EXPECT_EQ(fixture.calls().size(), kPathMethods.size());
}

TEST(SemanticRequests, DevelopmentRequestsAnswerEmptyObjectsOrTheirContext) {
    SemanticRequestsFixture fixture;
    EXPECT_EQ(fixture.call("workspace/semantic.checkCancel", status_params("src/main.rs")),
              semantic_requests_success("{}"));
    EXPECT_EQ(fixture.call("workspace/semantic.swiftPrepare", status_params("Package.swift")),
              semantic_requests_success("{}"));

    auto& development = fixture.runtime->backend->development;
    development.projectRoot = "app";
    development.canonicalRoot = "/home/u/app";
    development.projectIdentity = "id-1";
    development.serverId = contract::KAPDevelopmentContextServerId::sourcekitLsp;
    development.languageId = contract::KAPDevelopmentContextLanguageId::swift;
    development.projectKind = contract::KAPDevelopmentContextProjectKind::swiftPM;
    EXPECT_EQ(fixture.call("workspace/semantic.developmentContext",
                           status_params("app/Sources/main.swift")),
              semantic_requests_success(
                  R"({"developmentContext":{"canonicalRoot":"/home/u/app",)"
                  R"("languageId":"swift","projectIdentity":"id-1","projectKind":"swiftPM",)"
                  R"("projectRoot":"app","serverId":"sourcekit-lsp","trusted":false}})"));

    const auto calls = fixture.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].operation, "cancel_editor_check");
    EXPECT_EQ(calls[0].path, "src/main.rs");
    EXPECT_EQ(calls[1].operation, "prepare_swift_project");
    EXPECT_EQ(calls[2].operation, "editor_development_context");
    EXPECT_EQ(calls[2].path, "app/Sources/main.swift");
}

json editor_document_params(std::string path, std::string id = "w1") {
    return {{"workspaceId", id},
            {"path", std::move(path)},
            {"expectedRevision", kHash},
            {"overlayGeneration", 4},
            {"saved", true}};
}

TEST(SemanticRequests, EditorRecordsAreReadThroughTheContractAndHandedToTheBackend) {
    SemanticRequestsFixture fixture;
    fixture.runtime->backend->sync.editorSessionGeneration = 2;
    fixture.runtime->backend->sync.overlayGeneration = 4;
    const json synced =
        json::parse(fixture.call("workspace/semantic.sync", editor_document_params("src/a.rs")));
    EXPECT_EQ(synced["result"]["editorSessionGeneration"], 2) << synced;
    json close = editor_document_params("src/a.rs");
    close.erase("overlayGeneration");
    close.erase("saved");
    EXPECT_EQ(fixture.call("workspace/semantic.closeDocument", close),
              semantic_requests_success("{}"));

    const auto calls = fixture.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].operation, "sync_editor_document");
    EXPECT_EQ(calls[0].path, "src/a.rs");
    EXPECT_EQ(calls[1].operation, "close_editor_document");
}

TEST(SemanticRequests, EditorRecordsOutsideTheContractOrTheWorkspaceNeverReachTheBackend) {
    for (const std::string method :
         {"workspace/semantic.sync", "workspace/semantic.closeDocument",
          "workspace/semantic.completion", "workspace/semantic.completionResolve",
          "workspace/semantic.signatureHelp", "workspace/semantic.formatting",
          "workspace/developmentTrust.configure"}) {
        SCOPED_TRACE(method);
        SemanticRequestsFixture fixture;
        const json answer = json::parse(fixture.call(method, json::object()));
        EXPECT_EQ(answer["error"]["code"], -32602);
        EXPECT_EQ(answer["error"]["data"]["reason"], "invalid KAP contract");
        EXPECT_TRUE(fixture.calls().empty());
    }
    for (const std::string path : {"../../etc/passwd", "/etc/passwd"}) {
        SemanticRequestsFixture fixture;
        const json answer =
            json::parse(fixture.call("workspace/semantic.sync", editor_document_params(path)));
        EXPECT_EQ(answer["error"]["code"], -32602) << path;
        EXPECT_TRUE(fixture.calls().empty()) << path;
    }
    SemanticRequestsFixture closed;
    const json answer =
        json::parse(closed.call("workspace/semantic.sync", editor_document_params("a.rs", "w2")));
    EXPECT_EQ(answer["error"]["code"], -32008) << answer;
}

}  // namespace
}  // namespace kesto::agent::server
