// The local workspace's reading, editor and preparation requests against a scripted sourcekit-lsp
// on the search path, in a trusted Swift package.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kesto-language-service/tests/support/fake_language_server.h"
#include "kesto-support/sha256.h"
#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::workspace {
namespace {

namespace fs = std::filesystem;
using lsp::testing::FakeServerScript;
using nlohmann::json;
using testing::TempFolder;
using Kind = WorkspaceError::Kind;

const std::string kMain = "func greet() {}\nlet value = greet()\n";

// A method's one step: answer with `value`.
json reply(json value) {
    json step = json::object();
    step["reply"] = std::move(value);
    return json::array({step});
}

json range(int l0, int c0, int l1, int c1) {
    return {{"start", {{"line", l0}, {"character", c0}}},
            {"end", {{"line", l1}, {"character", c1}}}};
}

class SemanticServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base = fs::canonical(folder.path());
        root = base / "ws";
        bin = base / "bin";
        fs::create_directories(root / "Sources/App");
        write("Package.swift", "// swift-tools-version:5.9\n");
        write("Sources/App/main.swift", kMain);
        json capabilities = {{"positionEncoding", "utf-16"},
                             {"textDocumentSync", 1},
                             {"hoverProvider", true},
                             {"documentSymbolProvider", true},
                             {"workspaceSymbolProvider", true},
                             {"definitionProvider", true},
                             {"signatureHelpProvider", json::object()},
                             {"documentFormattingProvider", true}};
        capabilities["completionProvider"] = {{"triggerCharacters", json::array({"."})}};
        json initialized = json::object();
        initialized["capabilities"] = capabilities;
        script.on("initialize", reply(initialized));
    }

    void write(const std::string& relative, const std::string& text) const {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    }

    std::shared_ptr<LocalWorkspace> open(bool trusted = true) {
        script.install_as(bin, "sourcekit-lsp");
        LocalWorkspaceOptions options;
        options.excludes_file = "/dev/null";
        options.language_environment =
            lsp::ProbeEnvironment{{{"PATH", bin.string()},
                                   {"HOME", (base / "home").string()},
                                   {"XDG_CACHE_HOME", (base / "cache").string()}}};
        auto opened = LocalWorkspace::open("ws-1", root, {}, std::move(options));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
        if (opened && trusted) {
            const auto identity = lsp::development::directory_identity(root);
            EXPECT_TRUE(identity);
            const auto granted = (*opened)->configure_workspace_development_trust(
                {"ws-1", root.string(), *identity, true}, token);
            EXPECT_TRUE(granted) << (granted ? "" : granted.error().text());
        }
        return opened ? *opened : nullptr;
    }

    static protocol::Revision disk_revision(const std::string& text) {
        return {"contentHash", "sha256:" + support::sha256_hex(text)};
    }

    TempFolder folder;
    fs::path base, root, bin;
    FakeServerScript script{folder.path()};
    const support::CancellationToken& token = support::CancellationToken::none();
};

TEST_F(SemanticServerTest, HoverIsBoundedAndAnsweredForTheTextThatWasRead) {
    const std::string big(20'000, 'h');
    json contents = json::array();
    contents.push_back("");
    contents.push_back(big);
    contents.push_back({{"language", std::string(100, 'l')}, {"value", "more"}});
    json answer = {{"contents", contents}, {"range", range(0, 5, 0, 10)}};
    script.on("textDocument/hover", reply(answer));
    auto ws = open();
    auto hover = ws->semantic_hover({"Sources/App/main.swift", {0, 6}}, disk_revision(kMain), 0,
                                    false, token);
    ASSERT_TRUE(hover) << hover.error().text();
    ASSERT_EQ(hover->contents.size(), 1u);  // the empty block is dropped, the budget ends at 16 KiB
    EXPECT_EQ(hover->contents[0].text.size(), 16'384u);
    EXPECT_TRUE(hover->truncated);
    EXPECT_EQ(hover->serverId, contract::KAPSemanticResultServerId::sourcekitLsp);
    EXPECT_GT(hover->sessionGeneration, 0u);
    EXPECT_EQ(hover->path, "Sources/App/main.swift");
    EXPECT_EQ(hover->revision,
              (json{{"kind", "contentHash"}, {"value", disk_revision(kMain).value}}));
    ASSERT_TRUE(hover->range);
    EXPECT_EQ(hover->range->start.character, 5u);

    const auto outside = ws->semantic_hover({"Sources/App/main.swift", {9, 0}},
                                            disk_revision(kMain), 0, false, token);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().text(), "invalid workspace path: symbol line out of bounds");
}

TEST_F(SemanticServerTest, OutlinesAreSortedCachedAndAskedAgainAfterAnEdit) {
    json symbols = json::array();
    symbols.push_back({{"name", "value"},
                       {"kind", 13},
                       {"range", range(1, 0, 1, 19)},
                       {"selectionRange", range(1, 4, 1, 9)}});
    symbols.push_back({{"name", "greet"},
                       {"kind", 12},
                       {"detail", "() -> ()"},
                       {"range", range(0, 0, 0, 15)},
                       {"selectionRange", range(0, 5, 0, 10)}});
    script.on("textDocument/documentSymbol", reply(symbols));
    auto ws = open();
    const auto outline = [&] {
        return ws->semantic_document_symbols("Sources/App/main.swift", disk_revision(kMain), 0,
                                             false, token);
    };
    auto first = outline();
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->symbols.size(), 2u);
    EXPECT_EQ(first->symbols[0].name, "greet");
    EXPECT_EQ(first->symbols[0].kind, "function");
    EXPECT_EQ(first->symbols[1].kind, "variable");
    EXPECT_TRUE(first->hierarchical);
    auto second = outline();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->symbols.size(), 2u);
    EXPECT_EQ(script.received_of("textDocument/documentSymbol").size(), 1u);

    // Another document of the server changes: the key changes with it.
    protocol::OverlayUpdateParams update;
    update.workspace_id = "ws-1";
    update.generation = 1;
    update.mode = protocol::OverlayMode::Replace;
    update.upserts = {{"Sources/App/other.swift", 3, std::nullopt, "let x = 1\n"}};
    ASSERT_TRUE(ws->update_overlay(update));
    auto third = ws->semantic_document_symbols("Sources/App/main.swift", disk_revision(kMain), 1,
                                               false, token);
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_EQ(script.received_of("textDocument/documentSymbol").size(), 2u);
}

TEST_F(SemanticServerTest, ProjectSymbolsAreRankedAndRecheckedAgainstTheFiles) {
    write("Sources/App/map.swift", "struct Map {}\nstruct MapReader {}\nstruct HashMap {}\n");
    const auto uri = "file://" + (root / "Sources/App/map.swift").string();
    const auto gone = "file://" + (root / "Sources/App/gone.swift").string();
    const auto info = [](std::string name, std::string where, json at) {
        return json{{"name", name}, {"kind", 23}, {"location", {{"uri", where}, {"range", at}}}};
    };
    json found_symbols = json::array();
    found_symbols.push_back(info("HashMap", uri, range(2, 7, 2, 14)));
    found_symbols.push_back(info("MapReader", uri, range(1, 7, 1, 16)));
    found_symbols.push_back(info("Map", gone, range(0, 0, 0, 3)));
    found_symbols.push_back(info("Map", uri, range(0, 7, 0, 10)));
    found_symbols.push_back(info("Map", "file:///usr/lib/swift/Map.swift", range(0, 0, 0, 3)));
    script.on("workspace/symbol", reply(found_symbols));
    auto ws = open();
    auto found = ws->semantic_workspace_symbols("Sources/App/main.swift", 0, "Map", 10, token);
    ASSERT_TRUE(found) << found.error().text();
    std::vector<std::string> names;
    for (const auto& symbol : found->symbols) names.push_back(symbol.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Map", "MapReader", "HashMap"}));
    EXPECT_TRUE(found->incomplete);  // the symbol of the deleted file was dropped
    EXPECT_FALSE(found->truncated);
    EXPECT_EQ(found->projectRoot, "");

    const std::string refusal =
        "semantic navigation failed: invalid workspace path: invalid symbol query";
    EXPECT_EQ(ws->semantic_workspace_symbols("Sources/App/main.swift", 0, "   ", 10, token)
                  .error()
                  .text(),
              refusal);
    EXPECT_EQ(ws->semantic_workspace_symbols("Sources/App/main.swift", 0, "Map", 201, token)
                  .error()
                  .text(),
              refusal);
    EXPECT_TRUE(ws->semantic_workspace_symbols("Sources/App/main.swift", 0,
                                               " " + std::string(126, 'M') + " ", 200, token));
}

TEST_F(SemanticServerTest, EditorRequestsFollowTheSyncedSessionAndItsCompletionHandles) {
    json items = json::array();
    for (int i = 0; i < 250; ++i) items.push_back({{"label", "item" + std::to_string(i)}});
    json list = json::object();
    list["isIncomplete"] = true;
    list["items"] = items;
    script.on("textDocument/completion", reply(list));
    auto ws = open();
    const json revision = {{"kind", "contentHash"}, {"value", disk_revision(kMain).value}};
    auto synced =
        ws->sync_editor_document({"ws-1", "Sources/App/main.swift", revision, 0, false}, token);
    ASSERT_TRUE(synced) << synced.error().text();
    EXPECT_TRUE(synced->editorCapabilities.completion);
    EXPECT_FALSE(synced->editorCapabilities.completionResolve);
    EXPECT_EQ(synced->editorCapabilities.triggerCharacters, std::vector<std::string>{"."});
    const auto generation = synced->editorSessionGeneration;

    const contract::KAPEditorQueryContext document{"ws-1", "Sources/App/main.swift", revision, 0,
                                                   generation};
    auto completion = ws->editor_completion(
        {document, {1, 14}, contract::KAPEditorCompletionTrigger::incomplete, std::nullopt}, token);
    ASSERT_TRUE(completion) << completion.error().text();
    ASSERT_EQ(completion->completionItems.size(), 200u);
    EXPECT_TRUE(completion->truncated);
    EXPECT_TRUE(completion->isIncomplete);
    EXPECT_EQ(completion->completionItems[0].handle, std::to_string(generation) + ":1");
    EXPECT_EQ(completion->completionItems[199].handle, std::to_string(generation) + ":200");
    EXPECT_EQ(completion->document.sessionGeneration, generation);
    EXPECT_EQ(
        script.received_of("textDocument/completion").at(0)["params"]["context"]["triggerKind"], 3);

    auto resolved = ws->editor_resolve({document, std::to_string(generation) + ":7"}, token);
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(resolved->resolvedCompletion.label, "item6");
    EXPECT_TRUE(resolved->resolvedCompletion.resolved);
    EXPECT_TRUE(script.received_of("completionItem/resolve").empty());
    const std::string loading =
        "semantic navigation failed: the language server is still loading the project; try "
        "again when loading completes";
    EXPECT_EQ(ws->editor_resolve({document, "0:1"}, token).error().text(), loading);

    auto stale = document;
    stale.sessionGeneration = generation + 100;
    EXPECT_EQ(
        ws->editor_completion(
              {stale, {1, 14}, contract::KAPEditorCompletionTrigger::manual, std::nullopt}, token)
            .error()
            .text(),
        loading);
    EXPECT_EQ(ws->editor_completion({document,
                                     {1ULL << 32, 0},
                                     contract::KAPEditorCompletionTrigger::manual,
                                     std::nullopt},
                                    token)
                  .error()
                  .text(),
              "invalid workspace path: editor line overflow");

    // Closing with another revision keeps the document open; with its own, it closes.
    ASSERT_TRUE(ws->close_editor_document(
        {"ws-1", "Sources/App/main.swift", json{{"kind", "bufferRevision"}, {"value", 1}}}, token));
    EXPECT_TRUE(script.received_of("textDocument/didClose").empty());
    ASSERT_TRUE(ws->close_editor_document({"ws-1", "Sources/App/main.swift", revision}, token));
    EXPECT_TRUE(script.wait_received([](const std::vector<json>& messages) {
        return std::any_of(messages.begin(), messages.end(), [](const json& m) {
            return m.value("method", "") == "textDocument/didClose";
        });
    }));
    EXPECT_EQ(script.received_of("textDocument/didClose").size(), 1u);  // the stale one sent none
}

TEST_F(SemanticServerTest, SwiftPreparationRunsOneBoundedBuildOfATrustedPackage) {
    const auto record = base / "swift-run";
    fs::create_directories(bin);
    std::ofstream(bin / "swift") << "#!/bin/sh\n"
                                 << "{ echo \"$@\"; env | cut -d= -f1 | sort; } > " << record
                                 << "\necho 'error: Package.resolved is out of date' >&2\nexit 1\n";
    ::chmod((bin / "swift").c_str(), 0755);

    auto untrusted = open(false);
    EXPECT_EQ(untrusted->prepare_swift_project("Sources/App/main.swift", token).error().text(),
              "semantic navigation failed: Development tools are not trusted for this workspace");
    EXPECT_FALSE(fs::exists(record));

    auto ws = open();
    const auto failed = ws->prepare_swift_project("Sources/App/main.swift", token);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "semantic navigation failed: language server process failed: Swift preparation "
              "failed (exit 1). Locked dependencies are unavailable or outdated. Resolve them in "
              "Terminal, then retry.");
    std::ifstream ran(record);
    std::string args;
    std::getline(ran, args);
    const auto scratch =
        ws->language_service()->project_scratch(lsp::SemanticServerId::SourcekitLsp, root);
    EXPECT_EQ(args,
              "build --disable-automatic-resolution --skip-update --enable-index-store "
              "--jobs 2 --scratch-path " +
                  (scratch / "build").string());
    std::set<std::string> names;
    for (std::string line; std::getline(ran, line);) names.insert(line);
    names.erase("PWD");
    names.erase("SHLVL");
    names.erase("_");
    EXPECT_EQ(names, (std::set<std::string>{"HOME", "PATH", "TMPDIR", "XDG_CACHE_HOME"}));
}

// gopls stands for any server outside the development pair: no trust, no project.
TEST(SemanticNavigationServer, AnswersAreRevalidatedAndUnadvertisedActionsFallBack) {
    TempFolder folder;
    const auto base = fs::canonical(folder.path());
    const auto root = base / "ws";
    fs::create_directories(root);
    std::ofstream(root / "main.go") << "package main\n\nfunc main() { helper() }\n";
    std::ofstream(root / "util.go") << "package main\n\nfunc helper() {}\n";
    const auto uri = [&](const std::string& name) { return "file://" + (root / name).string(); };
    FakeServerScript script(base);
    json capabilities = {{"positionEncoding", "utf-16"},
                         {"textDocumentSync", 1},
                         {"definitionProvider", true},
                         {"referencesProvider", true}};
    json initialized = json::object();
    initialized["capabilities"] = capabilities;
    script.on("initialize", reply(initialized));
    // Definition: two equal answers in util.go; references: a reversed range.
    const json util = {{"uri", uri("util.go")}, {"range", range(2, 5, 2, 11)}};
    script.on("textDocument/definition", reply(json::array({util, util})));
    const json reversed = {{"uri", uri("util.go")}, {"range", range(2, 9, 2, 5)}};
    script.on("textDocument/references", reply(json::array({reversed})));
    script.install_as(base / "bin", "gopls");
    LocalWorkspaceOptions options;
    options.excludes_file = "/dev/null";
    options.language_environment =
        lsp::ProbeEnvironment{{{"PATH", (base / "bin").string()},
                               {"HOME", (base / "home").string()},
                               {"XDG_CACHE_HOME", (base / "cache").string()}}};
    auto ws = LocalWorkspace::open("ws-1", root, {}, std::move(options));
    ASSERT_TRUE(ws) << ws.error().text();
    const auto token = support::CancellationToken::none();

    auto definition = (*ws)->semantic_locations({"main.go", {2, 15}},
                                                SemanticLocationKind::Definition, false, token);
    ASSERT_TRUE(definition) << definition.error().text();
    EXPECT_FALSE(definition->fallback_used);
    ASSERT_EQ(definition->locations.size(), 1u);
    EXPECT_EQ(definition->locations[0].path, "util.go");

    const auto references = (*ws)->semantic_locations(
        {"main.go", {2, 15}}, SemanticLocationKind::References, true, token);
    ASSERT_FALSE(references);
    EXPECT_EQ(references.error().text(),
              "semantic navigation failed: language server protocol failed: invalid server range");

    // Implementations are not advertised: the text search answers, as gopls.
    auto implementations = (*ws)->semantic_locations(
        {"main.go", {2, 15}}, SemanticLocationKind::Implementations, false, token);
    ASSERT_TRUE(implementations) << implementations.error().text();
    EXPECT_TRUE(implementations->fallback_used);
    EXPECT_EQ(implementations->server_id, protocol::SemanticServerId::Gopls);
    EXPECT_EQ(implementations->locations.size(), 2u);
    EXPECT_TRUE(script.received_of("textDocument/implementation").empty());

    // No call hierarchy either: an empty hierarchy marked as such.
    auto calls = (*ws)->semantic_call_hierarchy({"main.go", {2, 15}}, token);
    ASSERT_TRUE(calls) << calls.error().text();
    EXPECT_TRUE(calls->fallback_used);
    EXPECT_FALSE(calls->root);

    auto status = (*ws)->semantic_status("main.go", token);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->state, contract::KAPSemanticServerState::connected);
    EXPECT_TRUE(status->capabilities.definition);
    EXPECT_FALSE(status->capabilities.implementations);
    (*ws)->shutdown_semantic_navigation();
    const auto after = (*ws)->semantic_status("main.go", token);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, Kind::Cancelled);
}

}  // namespace
}  // namespace kesto::workspace
