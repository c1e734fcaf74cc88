// Success and error responses, the generic request, and the whole-message rule over every request,
// notification and response of the contract.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "editor_fixtures.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using namespace fixtures;
using test_support::valid;

json success(json result) {
    return {{"jsonrpc", "2.0"}, {"id", "7"}, {"result", std::move(result)}};
}

json failure(json error) {
    return {{"jsonrpc", "2.0"}, {"id", "7"}, {"error", std::move(error)}};
}

json server_status() {
    return {{"serverId", "rust-analyzer"},
            {"state", "ready"},
            {"source", nullptr},
            {"version", nullptr},
            {"capabilities",
             {{"definition", true},
              {"references", true},
              {"implementations", false},
              {"callHierarchy", false},
              {"documentSymbols", true},
              {"hover", true},
              {"workspaceSymbols", true}}},
            {"safeProfile", false},
            {"managedInstallSupported", true},
            {"message", nullptr}};
}

struct KindOfResult {
    const char* definition;
    json result;
};

// One valid result of every kind that the success response recognises by a key.
std::vector<KindOfResult> results_of_every_kind() {
    return {
        {"documentSymbolsResult",
         {{"serverId", "rust-analyzer"},
          {"sessionGeneration", 1},
          {"truncated", false},
          {"overlayGeneration", 0},
          {"path", "src/lib.rs"},
          {"revision", buffer_revision(12)},
          {"hierarchical", true},
          {"symbols", json::array()}}},
        {"hoverResult",
         {{"serverId", "sourcekit-lsp"},
          {"sessionGeneration", 2},
          {"truncated", false},
          {"overlayGeneration", 0},
          {"path", "Sources/App.swift"},
          {"revision", content_revision(std::string(64, 'a'))},
          {"range", nullptr},
          {"contents", json::array()}}},
        {"workspaceSymbolsResult",
         {{"serverId", "rust-analyzer"},
          {"sessionGeneration", 1},
          {"truncated", false},
          {"overlayGeneration", 4},
          {"projectRoot", ""},
          {"incomplete", true},
          {"symbols", json::array()}}},
        {"workspaceDevelopmentTrustResult", {{"developmentTrust", trust_context()}}},
        {"developmentContextResult",
         {{"developmentContext", development_context("rust-analyzer", "rust", "cargo")}}},
        {"editorSyncResult",
         {{"editorSessionGeneration", 1},
          {"overlayGeneration", 0},
          {"editorCapabilities", capabilities()}}},
        {"editorCompletionResult",
         {{"document", result_context()},
          {"completionItems", json::array({completion_item()})},
          {"isIncomplete", false},
          {"truncated", false}}},
        {"editorResolveResult",
         {{"document", result_context()}, {"resolvedCompletion", completion_item()}}},
        {"editorSignatureResult",
         {{"document", result_context()},
          {"signatures", json::array()},
          {"activeSignature", 0},
          {"truncated", false}}},
        {"editorFormatResult",
         {{"document", result_context()}, {"formatEdits", json::array({text_edit()})}}},
    };
}

TEST(SuccessResponse, EnvelopeIsClosed) {
    for (const json& result : {json(nullptr), json(true), json(3), json("ok"), json::array(),
                               json::object(), json{{"items", {1, 2, 3}}}}) {
        EXPECT_TRUE(valid("successResponse", success(result))) << result.dump();
    }
    json response = success(nullptr);
    response["id"] = 7;
    EXPECT_FALSE(valid("successResponse", response));
    response["id"] = "";
    EXPECT_FALSE(valid("successResponse", response));
    response = success(nullptr);
    response["error"] = {{"code", 1}, {"message", "m"}};
    EXPECT_FALSE(valid("successResponse", response));
    response = success(nullptr);
    response.erase("result");
    EXPECT_FALSE(valid("successResponse", response));
    response = success(nullptr);
    response["jsonrpc"] = "2";
    EXPECT_FALSE(valid("successResponse", response));
}

TEST(SuccessResponse, StatusIsCheckedOnlyWhenItIsAnObject) {
    EXPECT_TRUE(valid("successResponse", success({{"status", "ready"}})));
    EXPECT_TRUE(valid("successResponse", success({{"status", nullptr}, {"other", 1}})));
    EXPECT_FALSE(valid("successResponse", success({{"status", json::object()}})));
    EXPECT_TRUE(valid("successResponse", success({{"status", server_status()}, {"x", 1}})));
    json unsafe = server_status();
    unsafe["serverId"] = "clangd";
    EXPECT_FALSE(valid("successResponse", success({{"status", unsafe}})));
}

TEST(SuccessResponse, ADiscriminatingKeyHoldsTheWholeResultToItsDefinition) {
    for (const KindOfResult& kind : results_of_every_kind()) {
        EXPECT_TRUE(valid(kind.definition, kind.result)) << kind.definition;
        EXPECT_TRUE(valid("successResponse", success(kind.result))) << kind.definition;
        // Every kind's definition is closed, so a stray key beside the discriminating one fails.
        json extended = kind.result;
        extended["unexpected"] = true;
        EXPECT_FALSE(valid("successResponse", success(extended))) << kind.definition;
    }
    EXPECT_FALSE(valid("successResponse", success({{"hierarchical", true}})));
    EXPECT_FALSE(valid("successResponse", success({{"formatEdits", json::array()}})));
    EXPECT_FALSE(valid("successResponse", success({{"developmentTrust", nullptr}})));

    // Two discriminating keys: both closed definitions apply, and neither admits the other key.
    json both = results_of_every_kind()[1].result;
    both["signatures"] = json::array();
    EXPECT_FALSE(valid("successResponse", success(both)));
}

TEST(ErrorResponse, ClosedEnvelopeAndErrorObject) {
    EXPECT_TRUE(valid("errorResponse", failure({{"code", -32602}, {"message", "Invalid params"}})));
    EXPECT_TRUE(valid("errorResponse", failure({{"code", 2.0}, {"message", ""}})));
    EXPECT_FALSE(valid("errorResponse", failure({{"code", 1.5}, {"message", "m"}})));
    EXPECT_FALSE(valid("errorResponse", failure({{"code", "1"}, {"message", "m"}})));
    EXPECT_FALSE(valid("errorResponse", failure({{"code", 1}})));
    EXPECT_FALSE(valid("errorResponse", failure({{"code", 1}, {"message", 2}})));
    EXPECT_FALSE(valid("errorResponse", failure({{"code", 1}, {"message", "m"}, {"why", "x"}})));
    EXPECT_FALSE(valid("errorResponse", failure(nullptr)));
    for (const json& data :
         {json(nullptr), json(5), json("s"), json::array({1}), json{{"path", "a"}}}) {
        EXPECT_TRUE(
            valid("errorResponse", failure({{"code", 1}, {"message", "m"}, {"data", data}})))
            << data.dump();
    }

    json response = failure({{"code", 1}, {"message", "m"}});
    for (const json& id : {json(""), json(7), json(nullptr)}) {
        response["id"] = id;
        EXPECT_FALSE(valid("errorResponse", response)) << id.dump();
    }
    response = failure({{"code", 1}, {"message", "m"}});
    response["result"] = nullptr;
    EXPECT_FALSE(valid("errorResponse", response));
}

TEST(GenericRequest, OnlyTheMethodsWithoutAParameterRule) {
    for (const char* method : {"ping", "shutdown", "workspace/close", "agent/session.close",
                               "host/credential.get", "host/consent.request"}) {
        EXPECT_TRUE(valid("genericRequest", request(method, {{"anything", {1, 2}}}))) << method;
    }
    EXPECT_FALSE(valid("genericRequest", request("initialize", json::object())));
    EXPECT_FALSE(valid("genericRequest", request("Ping", json::object())));
    EXPECT_FALSE(valid("genericRequest", request("ping", nullptr)));
    json without_params = request("ping", json::object());
    without_params.erase("params");
    EXPECT_FALSE(valid("genericRequest", without_params));
}

TEST(WholeMessage, EveryRequestNotificationAndResponseOfTheEditorAndReadingFamilies) {
    const json reading_params = {{"workspaceId", "ws"},
                                 {"path", "src/lib.rs"},
                                 {"expectedRevision", buffer_revision(1)},
                                 {"overlayGeneration", 0},
                                 {"automatic", false}};
    json hover_params = reading_params;
    hover_params["position"] = {{"line", 1}, {"character", 2}};
    const json messages[] = {
        request("ping", json::object()),
        request("host/consent.request", {{"kind", "x"}}),
        success(nullptr),
        success(results_of_every_kind()[6].result),
        failure({{"code", -32601}, {"message", "Method not found"}}),
        request("workspace/semantic.documentSymbols", reading_params),
        request("workspace/semantic.hover", hover_params),
        request("workspace/semantic.workspaceSymbols", {{"workspaceId", "ws"},
                                                        {"anchorPath", "src/lib.rs"},
                                                        {"overlayGeneration", 0},
                                                        {"query", "Vec"},
                                                        {"limit", 20}}),
        request("workspace/semantic.rustRepairContext", development_context_params()),
        request("workspace/semantic.developmentContext", development_context_params()),
        request("workspace/semantic.checkCancel", development_context_params()),
        request("workspace/semantic.swiftPrepare", development_context_params()),
        request("workspace/developmentTrust.configure", {{"workspaceId", "ws"},
                                                         {"canonicalRoot", "/p"},
                                                         {"workspaceIdentity", "p"},
                                                         {"trusted", false}}),
        request("workspace/semantic.sync", {{"workspaceId", "ws"},
                                            {"path", "a.rs"},
                                            {"expectedRevision", buffer_revision(0)},
                                            {"overlayGeneration", 0},
                                            {"saved", true}}),
        request("workspace/semantic.completion", {{"document", query_context()},
                                                  {"position", {{"line", 0}, {"character", 0}}},
                                                  {"trigger", "manual"}}),
        request("workspace/semantic.completionResolve",
                {{"document", query_context()}, {"handle", "h1"}}),
        request("workspace/semantic.signatureHelp",
                {{"document", query_context()}, {"position", {{"line", 0}, {"character", 0}}}}),
        request("workspace/semantic.formatting",
                {{"document", query_context()}, {"tabSize", 4}, {"insertSpaces", true}}),
        request(
            "workspace/semantic.closeDocument",
            {{"workspaceId", "ws"}, {"path", "a.rs"}, {"expectedRevision", buffer_revision(0)}}),
        {{"jsonrpc", "2.0"}, {"method", "workspace/diagnostics"}, {"params", diagnostics_event()}},
    };
    for (const json& message : messages) {
        EXPECT_TRUE(KAPContract::validate(message)) << message.dump();
    }

    // Right method, wrong parameters: no alternative accepts it.
    json bad = request("workspace/semantic.formatting",
                       {{"document", query_context()}, {"tabSize", 9}, {"insertSpaces", true}});
    EXPECT_FALSE(KAPContract::validate(bad));
    // A response that carries both a result and an error is neither.
    json both = success(nullptr);
    both["error"] = {{"code", 1}, {"message", "m"}};
    EXPECT_FALSE(KAPContract::validate(both));
    // A diagnostics notification with an id is no notification and no request.
    json with_id = {{"jsonrpc", "2.0"},
                    {"id", "n1"},
                    {"method", "workspace/diagnostics"},
                    {"params", diagnostics_event()}};
    EXPECT_FALSE(KAPContract::validate(with_id));
}

}  // namespace
}  // namespace kesto::contract
