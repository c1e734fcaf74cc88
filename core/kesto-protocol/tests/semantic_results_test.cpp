#include "kesto-protocol/semantic_results.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kesto-protocol/responses.h"

namespace kesto::protocol {
namespace {

using namespace contract;

const std::string kResultDigest = "sha256:" + std::string(64, 'a');

KAPRange range(std::uint64_t line, std::uint64_t from, std::uint64_t to) {
    return {{line, from}, {line, to}};
}

KAPEditorResultContext document() {
    return {"src/lib.rs", {{"kind", "bufferRevision"}, {"value", 7}}, 3, 2};
}

KAPSemanticSymbol symbol(std::string name, std::optional<std::string> detail) {
    return {std::move(name),
            "function",
            std::move(detail),
            {"src/lib.rs", range(1, 0, 9)},
            range(1, 3, 6)};
}

TEST(HoverResult, IsOneFlatObjectWithNullsForMissingRangeAndLanguage) {
    KAPHoverResult hover;
    hover.path = "src/lib.rs";
    hover.revision = {{"kind", "contentHash"}, {"value", kResultDigest}};
    hover.overlayGeneration = 0;
    hover.serverId = KAPSemanticResultServerId::rustAnalyzer;
    hover.sessionGeneration = 4;
    hover.contents = {{std::nullopt, "plain"}, {"rust", "fn f()"}};
    hover.truncated = false;

    EXPECT_EQ(
        hover.to_json().dump(),
        R"j({"contents":[{"language":null,"text":"plain"},{"language":"rust","text":"fn f()"}],)j"
        R"("overlayGeneration":0,"path":"src/lib.rs","range":null,)"
        R"("revision":{"kind":"contentHash","value":")" +
            kResultDigest +
            R"("},"serverId":"rust-analyzer","sessionGeneration":4,"truncated":false})");

    hover.range = range(2, 1, 5);
    EXPECT_EQ(hover.to_json().at("range").dump(),
              R"({"end":{"character":5,"line":2},"start":{"character":1,"line":2}})");
}

TEST(SemanticServerStatusResult, NestsTheStatusAndWritesMissingTextsAsNull) {
    SemanticServerStatusResult result;
    result.status.serverId = "typescript-language-server";
    result.status.state = KAPSemanticServerState::available;
    result.status.capabilities.hover = true;
    result.status.capabilities.workspaceSymbols = true;
    result.status.safeProfile = true;

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"status":{"capabilities":{"callHierarchy":false,"definition":false,)"
              R"("documentSymbols":false,"hover":true,"implementations":false,"references":false,)"
              R"("workspaceSymbols":true},"managedInstallSupported":false,"message":null,)"
              R"("safeProfile":true,"serverId":"typescript-language-server","source":null,)"
              R"("state":"available","version":null}})");

    result.status.source = "managed";
    result.status.version = "2024-06-01";
    result.status.message = "ready soon";
    const nlohmann::json status = result.to_json_value().at("status");
    EXPECT_EQ(status.at("source"), "managed");
    EXPECT_EQ(status.at("version"), "2024-06-01");
    EXPECT_EQ(status.at("message"), "ready soon");
}

TEST(FixedSemanticResults, AreExactObjectsNeverNull) {
    EXPECT_EQ(SemanticServerConfigureResult{}.to_json_value().dump(), R"({"configured":true})");
    EXPECT_EQ(EmptyResult{}.to_json_value().dump(), "{}");

    const auto encoded = RpcMessage::encode(rpc::success_response("c-1", EmptyResult{}));
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, R"({"id":"c-1","jsonrpc":"2.0","result":{}})");
}

TEST(CallHierarchyResult, WithoutRootWritesNullAndKeepsListsAndFlags) {
    CallHierarchyResult result;
    result.server_id = SemanticServerId::Clangd;
    result.incoming_supported = true;

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"fallbackUsed":false,"incoming":[],"incomingSupported":true,"outgoing":[],)"
              R"("outgoingSupported":false,"root":null,"serverId":"clangd","truncated":false})");
}

TEST(CallHierarchyResult, WritesRootAndCallsThroughTheirWriters) {
    CallHierarchyResult result;
    result.server_id = SemanticServerId::Gopls;
    result.root = symbol("main", std::nullopt);
    result.outgoing = {{symbol("helper", "func()"), {range(4, 2, 8), range(6, 2, 8)}}};

    const nlohmann::json out = result.to_json_value();
    EXPECT_EQ(out.at("root").dump(),
              R"({"detail":null,"kind":"function","location":{"path":"src/lib.rs",)"
              R"("range":{"end":{"character":9,"line":1},"start":{"character":0,"line":1}}},)"
              R"("name":"main","selectionRange":{"end":{"character":6,"line":1},)"
              R"("start":{"character":3,"line":1}}})");
    ASSERT_EQ(out.at("outgoing").size(), 1u);
    EXPECT_EQ(out.at("outgoing")[0].at("symbol").at("detail"), "func()");
    EXPECT_EQ(out.at("outgoing")[0].at("callSites").size(), 2u);
    EXPECT_EQ(out.at("outgoing")[0].at("callSites")[1].at("start").at("line"), 6);
}

TEST(SemanticLocationsResult, WritesLocationsInProducerOrder) {
    const SemanticLocationsResult result{SemanticServerId::SourcekitLsp,
                                         {{"b.swift", range(9, 0, 1)}, {"a.swift", range(0, 0, 1)}},
                                         true,
                                         true};

    const nlohmann::json out = result.to_json_value();
    EXPECT_EQ(out.at("serverId"), "sourcekit-lsp");
    EXPECT_EQ(out.at("locations")[0].at("path"), "b.swift");
    EXPECT_EQ(out.at("locations")[1].at("path"), "a.swift");
    EXPECT_EQ(out.at("fallbackUsed"), true);
}

TEST(DocumentSymbolsResult, WritesNestedChildrenAndEmptyChildLists) {
    KAPDocumentSymbol leaf{"field", "field", std::nullopt, range(3, 4, 9), range(3, 4, 9), {}};
    KAPDocumentSymbol middle{"Inner", "struct", "pub", range(2, 0, 20), range(2, 7, 12), {leaf}};
    KAPDocumentSymbol top{"outer",         "module",       std::nullopt,
                          range(0, 0, 30), range(0, 4, 9), {middle}};
    KAPDocumentSymbolsResult result;
    result.path = "src/lib.rs";
    result.revision = {{"kind", "bufferRevision"}, {"value", 12}};
    result.overlayGeneration = 5;
    result.serverId = KAPSemanticResultServerId::rustAnalyzer;
    result.sessionGeneration = 1;
    result.hierarchical = true;
    result.symbols = {top};

    const nlohmann::json out = result.to_json();
    EXPECT_EQ(out.at("revision").dump(), R"({"kind":"bufferRevision","value":12})");
    const nlohmann::json& deepest = out.at("symbols")[0].at("children")[0].at("children")[0];
    EXPECT_EQ(deepest.dump(),
              R"({"children":[],"detail":null,"kind":"field",)"
              R"("name":"field","range":{"end":{"character":9,"line":3},)"
              R"("start":{"character":4,"line":3}},"selectionRange":{"end":{"character":9,)"
              R"("line":3},"start":{"character":4,"line":3}}})");
    EXPECT_EQ(out.at("symbols")[0].at("children")[0].at("detail"), "pub");

    std::vector<std::string> keys;
    for (const auto& [key, value] : out.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"hierarchical", "overlayGeneration", "path", "revision",
                                        "serverId", "sessionGeneration", "symbols", "truncated"}));
}

TEST(WorkspaceSymbolsResult, WritesOverlayGenerationBesideTheSymbolMembers) {
    KAPWorkspaceSymbolsResult result;
    result.overlayGeneration = 2;
    result.sessionGeneration = 3;
    result.incomplete = true;

    EXPECT_EQ(
        result.to_json().dump(),
        R"({"incomplete":true,"overlayGeneration":2,"projectRoot":"",)"
        R"("serverId":"rust-analyzer","sessionGeneration":3,"symbols":[],"truncated":false})");

    result.symbols = {symbol("run", std::nullopt)};
    EXPECT_EQ(result.to_json().at("symbols")[0].at("detail"), nullptr);
}

TEST(EditorCompletionItem, LeavesOutAbsentMembersButAlwaysWritesTheRequiredOnes) {
    KAPEditorCompletionItem item;
    item.handle = "h-1";
    item.label = "push";
    item.insertFormat = KAPEditorInsertFormat::plain;

    EXPECT_EQ(item.to_json().dump(),
              R"({"additionalEdits":[],"handle":"h-1","insertFormat":"plain","label":"push",)"
              R"("resolved":false})");
}

TEST(EditorCompletionItem, WritesEveryPresentMemberIncludingEmptyTexts) {
    KAPEditorCompletionItem item;
    item.handle = "h-2";
    item.label = "format!";
    item.detail = "";
    item.documentation = "Creates a String.";
    item.sortText = "0001";
    item.filterText = "format";
    item.insertFormat = KAPEditorInsertFormat::snippet;
    item.edit = KAPEditorTextEdit{range(4, 2, 5), "format!($0)"};
    item.additionalEdits = {{range(0, 0, 0), "use std::fmt;\n"}};
    item.resolved = true;
    item.unavailableReason = "stale";

    EXPECT_EQ(item.to_json().dump(),
              R"({"additionalEdits":[{"newText":"use std::fmt;\n","range":{"end":{"character":0,)"
              R"("line":0},"start":{"character":0,"line":0}}}],"detail":"",)"
              R"("documentation":"Creates a String.",)"
              R"j("edit":{"newText":"format!($0)","range":{"end":{"character":5,"line":4},)j"
              R"("start":{"character":2,"line":4}}},"filterText":"format","handle":"h-2",)"
              R"("insertFormat":"snippet","label":"format!","resolved":true,"sortText":"0001",)"
              R"("unavailableReason":"stale"})");
}

TEST(EditorResults, CarryTheDocumentWithItsRevisionAsHeld) {
    KAPEditorCompletionResult completion;
    completion.document = document();
    completion.isIncomplete = true;

    EXPECT_EQ(completion.to_json().dump(),
              R"({"completionItems":[],"document":{"overlayGeneration":3,"path":"src/lib.rs",)"
              R"("revision":{"kind":"bufferRevision","value":7},"sessionGeneration":2},)"
              R"("isIncomplete":true,"truncated":false})");

    // A revision number that arrived as a float is handed back unchanged, not converted.
    KAPEditorFormatResult format{document(), {{range(1, 0, 4), ""}}};
    format.document.revision = {{"kind", "bufferRevision"}, {"value", 7.0}};
    EXPECT_EQ(format.to_json().dump(),
              R"({"document":{"overlayGeneration":3,"path":"src/lib.rs",)"
              R"("revision":{"kind":"bufferRevision","value":7.0},"sessionGeneration":2},)"
              R"("formatEdits":[{"newText":"","range":{"end":{"character":4,"line":1},)"
              R"("start":{"character":0,"line":1}}}]})");

    KAPEditorResolveResult resolve{document(), {}};
    resolve.resolvedCompletion.handle = "h";
    resolve.resolvedCompletion.label = "l";
    const nlohmann::json resolved = resolve.to_json();
    EXPECT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved.at("resolvedCompletion").at("handle"), "h");
    EXPECT_EQ(resolved.at("document").at("sessionGeneration"), 2);
}

TEST(EditorSignatureResult, LeavesOutAbsentDocumentationAndParameterBounds) {
    KAPEditorSignatureResult result;
    result.document = document();
    result.signatures = {{"fn a(x: u8)", std::nullopt, std::nullopt, std::nullopt},
                         {"fn b(x: u8, y: u8)", "Adds.", 12, 17}};
    result.activeSignature = 1;

    const nlohmann::json out = result.to_json();
    EXPECT_EQ(out.at("signatures")[0].dump(), R"j({"label":"fn a(x: u8)"})j");
    EXPECT_EQ(out.at("signatures")[1].dump(),
              R"({"activeParameterEnd":17,"activeParameterStart":12,"documentation":"Adds.",)"
              R"j("label":"fn b(x: u8, y: u8)"})j");
    EXPECT_EQ(out.at("activeSignature"), 1);
    EXPECT_EQ(out.at("truncated"), false);
}

TEST(EditorSyncResult, WritesCapabilitiesWithEmptyTriggerList) {
    KAPEditorSyncResult result;
    result.editorSessionGeneration = std::numeric_limits<std::uint64_t>::max();
    result.overlayGeneration = 0;
    result.editorCapabilities.completion = true;
    result.editorCapabilities.checkCancellation = true;

    EXPECT_EQ(result.to_json().dump(),
              R"({"editorCapabilities":{"checkCancellation":true,"completion":true,)"
              R"("completionResolve":false,"formatting":false,"signatureHelp":false,)"
              R"("triggerCharacters":[]},"editorSessionGeneration":18446744073709551615,)"
              R"("overlayGeneration":0})");

    result.editorCapabilities.triggerCharacters = {".", "::"};
    EXPECT_EQ(result.to_json().at("editorCapabilities").at("triggerCharacters").dump(),
              R"([".","::"])");
}

TEST(DevelopmentResults, WrapTheirContextsUnderOneKey) {
    struct Triple {
        KAPDevelopmentContextServerId server;
        KAPDevelopmentContextLanguageId language;
        KAPDevelopmentContextProjectKind kind;
        std::string_view server_name;
        std::string_view language_name;
        std::string_view kind_name;
    };
    const Triple triples[] = {
        {KAPDevelopmentContextServerId::rustAnalyzer, KAPDevelopmentContextLanguageId::rust,
         KAPDevelopmentContextProjectKind::cargo, "rust-analyzer", "rust", "cargo"},
        {KAPDevelopmentContextServerId::sourcekitLsp, KAPDevelopmentContextLanguageId::swift,
         KAPDevelopmentContextProjectKind::swiftPM, "sourcekit-lsp", "swift", "swiftPM"},
        {KAPDevelopmentContextServerId::sourcekitLsp, KAPDevelopmentContextLanguageId::swift,
         KAPDevelopmentContextProjectKind::standalone, "sourcekit-lsp", "swift", "standalone"},
    };
    for (const Triple& t : triples) {
        const KAPDevelopmentContextResult result{
            {"", "/w/p", "p-id", true, t.server, t.language, t.kind}};
        EXPECT_EQ(result.to_json().dump(),
                  R"({"developmentContext":{"canonicalRoot":"/w/p","languageId":")" +
                      std::string(t.language_name) +
                      R"(","projectIdentity":"p-id","projectKind":")" + std::string(t.kind_name) +
                      R"(","projectRoot":"","serverId":")" + std::string(t.server_name) +
                      R"(","trusted":true}})");
    }

    const KAPWorkspaceDevelopmentTrustResult trust{{"/w", "ws-identity", false}};
    EXPECT_EQ(trust.to_json().dump(),
              R"({"developmentTrust":{"canonicalRoot":"/w","trusted":false,)"
              R"("workspaceIdentity":"ws-identity"}})");
}

TEST(RustRepairContextResult, NestsTheContextAndLeavesOutAbsentMembers) {
    RustRepairContextResult result;
    result.context.toolchainBin = "/toolchain/bin";

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"context":{"inputs":[],"toolchainBin":"/toolchain/bin"}})");

    result.context.projectManifest = "/w/Cargo.toml";
    result.context.standardLibraryManifest = "/toolchain/lib/Cargo.toml";
    result.context.inputs = {{"/w/Cargo.lock", std::string(64, 'f')}};
    result.context.issue = KAPRustDependencyRepairIssue::limitExceeded;
    EXPECT_EQ(result.to_json_value().at("context").dump(),
              R"({"inputs":[{"digest":")" + std::string(64, 'f') +
                  R"(","path":"/w/Cargo.lock"}],"issue":"limitExceeded",)"
                  R"("projectManifest":"/w/Cargo.toml",)"
                  R"("standardLibraryManifest":"/toolchain/lib/Cargo.toml",)"
                  R"("toolchainBin":"/toolchain/bin"})");
}

TEST(EditorDiagnostic, LeavesOutAbsentOptionalsButKeepsStaleAndCheckGeneration) {
    KAPEditorDiagnostic diagnostic;
    diagnostic.source = KAPEditorDiagnosticSource::rustc;
    diagnostic.severity = KAPEditorDiagnosticSeverity::warning;
    diagnostic.provenance = KAPEditorDiagnosticProvenance::unversioned;
    diagnostic.message = "unused variable";
    diagnostic.range = range(2, 8, 9);
    diagnostic.checkGeneration = 11;

    EXPECT_EQ(diagnostic.to_json().dump(),
              R"({"checkGeneration":11,"message":"unused variable","provenance":"unversioned",)"
              R"("range":{"end":{"character":9,"line":2},"start":{"character":8,"line":2}},)"
              R"("severity":"warning","source":"rustc","stale":false})");

    diagnostic.provenance = KAPEditorDiagnosticProvenance::buffer;
    diagnostic.code = "";
    diagnostic.revision = nlohmann::json{{"kind", "bufferRevision"}, {"value", 3}};
    diagnostic.lspVersion = 2147483647;
    diagnostic.stale = true;
    const nlohmann::json out = diagnostic.to_json();
    EXPECT_EQ(out.at("code"), "");
    EXPECT_EQ(out.at("revision").dump(), R"({"kind":"bufferRevision","value":3})");
    EXPECT_EQ(out.at("lspVersion"), 2147483647);
    EXPECT_EQ(out.at("stale"), true);
}

TEST(EditorDiagnostic, WritesAHeldNullRevisionUnlikeAnAbsentOne) {
    KAPEditorDiagnostic diagnostic;
    diagnostic.message = "m";
    diagnostic.revision = nlohmann::json(nullptr);

    const nlohmann::json out = diagnostic.to_json();
    ASSERT_TRUE(out.contains("revision"));
    EXPECT_TRUE(out.at("revision").is_null());
}

KAPEditorDiagnosticsEvent diagnostics_event() {
    KAPEditorDiagnostic diagnostic;
    diagnostic.source = KAPEditorDiagnosticSource::sourcekit;
    diagnostic.severity = KAPEditorDiagnosticSeverity::error;
    diagnostic.provenance = KAPEditorDiagnosticProvenance::disk;
    diagnostic.message = "cannot find 'x'";
    diagnostic.range = range(0, 1, 2);
    diagnostic.checkGeneration = 4;

    KAPEditorDiagnosticsEvent event;
    event.workspaceId = "ws-1";
    event.projectRoot = "/w";
    event.sessionGeneration = 1;
    event.sequence = 9;
    event.checkGeneration = 4;
    event.checkState = KAPEditorCheckState::recent;
    event.files = {{"Sources/main.swift", {diagnostic}, false}};
    event.externalCount = 2;
    event.serverId = KAPEditorDiagnosticsEventServerId::sourcekitLsp;
    return event;
}

TEST(EditorDiagnosticsEvent, WithoutMessageLeavesTheKeyOut) {
    KAPEditorDiagnosticsEvent event = diagnostics_event();

    EXPECT_EQ(event.to_json().dump(),
              R"({"checkGeneration":4,"checkState":"recent","externalCount":2,)"
              R"("files":[{"diagnostics":[{"checkGeneration":4,"message":"cannot find 'x'",)"
              R"("provenance":"disk","range":{"end":{"character":2,"line":0},)"
              R"("start":{"character":1,"line":0}},"severity":"error","source":"sourcekit",)"
              R"("stale":false}],"path":"Sources/main.swift","truncated":false}],)"
              R"("projectRoot":"/w","sequence":9,"serverId":"sourcekit-lsp",)"
              R"("sessionGeneration":1,"truncated":false,"workspaceId":"ws-1"})");

    event.message = "Checking failed";
    event.checkState = KAPEditorCheckState::failed;
    event.files.clear();
    const nlohmann::json out = event.to_json();
    EXPECT_EQ(out.at("message"), "Checking failed");
    EXPECT_EQ(out.at("checkState"), "failed");
    EXPECT_EQ(out.at("files").dump(), "[]");
}

TEST(WorkspaceDiagnosticsNotification, CarriesTheEventAsItsParams) {
    KAPEditorDiagnosticsEvent event = diagnostics_event();
    event.files.clear();
    event.checkState = KAPEditorCheckState::analysis;
    event.serverId = KAPEditorDiagnosticsEventServerId::rustAnalyzer;

    const auto encoded = RpcMessage::encode(workspace_diagnostics_notification(event));

    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded,
              R"({"jsonrpc":"2.0","method":"workspace/diagnostics","params":{"checkGeneration":4,)"
              R"("checkState":"analysis","externalCount":2,"files":[],"projectRoot":"/w",)"
              R"("sequence":9,"serverId":"rust-analyzer","sessionGeneration":1,"truncated":false,)"
              R"("workspaceId":"ws-1"}})");
}

}  // namespace
}  // namespace kesto::protocol
