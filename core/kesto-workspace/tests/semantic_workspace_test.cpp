// The semantic operations of the local workspace that need no running language server: the
// documents handed to a server, reading snapshots, location revalidation, the text fallback,
// server status, configuration, and their answers when no server is installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kesto-support/sha256.h"
#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/semantic_common.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using WorkspaceKind = WorkspaceError::Kind;
using LsKind = lsp::LanguageServiceError::Kind;

class SemanticWorkspaceTest : public ::testing::Test {
  protected:
    void SetUp() override { root = fs::canonical(folder.path()); }

    // A workspace whose language service finds no server: an empty search path and home.
    std::shared_ptr<LocalWorkspace> open(protocol::WorkspacePolicy policy = {}) {
        LocalWorkspaceOptions options;
        options.excludes_file = "/dev/null";
        options.language_environment =
            lsp::ProbeEnvironment{{{"PATH", (root / ".no-bin").string()},
                                   {"HOME", (root / ".no-home").string()},
                                   {"XDG_CACHE_HOME", (root / ".no-home/cache").string()}}};
        auto opened = LocalWorkspace::open("ws-1", root, std::move(policy), std::move(options));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
        return opened ? *opened : nullptr;
    }

    void overlay(LocalWorkspace& ws, std::uint64_t generation,
                 std::vector<protocol::OverlayDocument> upserts) {
        protocol::OverlayUpdateParams params;
        params.workspace_id = "ws-1";
        params.generation = generation;
        params.mode = protocol::OverlayMode::Replace;
        params.upserts = std::move(upserts);
        ASSERT_TRUE(ws.update_overlay(params));
    }

    static protocol::OverlayDocument buffer(std::string path, std::string content,
                                            std::uint64_t revision,
                                            std::optional<std::string> language = std::nullopt) {
        protocol::OverlayDocument doc;
        doc.path = std::move(path);
        doc.content = std::move(content);
        doc.buffer_revision = revision;
        doc.language_id = std::move(language);
        return doc;
    }

    TempFolder folder;
    fs::path root;
};

TEST(SemanticPositions, LinesSplitAtLineFeedsOnlyAndIdentifiersSpanUnicodeWords) {
    const auto ok = [](std::string_view text, std::uint64_t line, std::uint64_t character) {
        return static_cast<bool>(semantic::validate_semantic_position(text, line, character));
    };
    EXPECT_TRUE(ok("ab\r\ncd", 0, 3));  // the carriage return counts
    EXPECT_FALSE(ok("ab\r\ncd", 0, 4));
    EXPECT_TRUE(ok("abc\n", 1, 0));
    EXPECT_FALSE(ok("abc\n", 2, 0));
    EXPECT_EQ(semantic::validate_semantic_position("abc\n", 2, 0).error().detail,
              "position line is out of bounds");
    EXPECT_EQ(semantic::validate_semantic_position("abc", 0, 4).error().detail,
              "position character is out of bounds");

    struct Case {
        std::string text;
        std::uint64_t character;
        std::optional<std::string> identifier;
    };
    const Case cases[] = {
        {"call(x)", 4, "call"},      // just after the name, before "("
        {"x = call(1)", 4, "call"},  // just before the name
        {"a  b", 2, std::nullopt},   // between two spaces
        {"été_1 + x", 2, "été_1"},   // letters beyond ASCII and digits
        {"😀ab", 1, std::nullopt},    // between the halves of a surrogate pair
        {"😀ab", 2, "ab"},           {"ab", 9, std::nullopt},  // past the line
    };
    for (const auto& c : cases) {
        EXPECT_EQ(semantic::identifier_at(c.text, 0, c.character), c.identifier)
            << c.text << " @" << c.character;
    }
}

TEST(SemanticRevisions, ReadFromObjectsOrPairsAndCompareStrictly) {
    using nlohmann::json;
    const auto seven =
        semantic::read_revision({{"kind", "bufferRevision"}, {"value", 7}, {"x", 1}});
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->value, 7);
    const auto pair = semantic::read_revision(json::array({"bufferRevision", 7}));
    ASSERT_TRUE(pair);
    EXPECT_TRUE(semantic::same_revision(*seven, *pair));
    EXPECT_FALSE(semantic::read_revision({{"value", 7}}));
    EXPECT_FALSE(semantic::read_revision(json::array({"bufferRevision"})));
    EXPECT_FALSE(semantic::read_revision(json(7)));
    EXPECT_FALSE(semantic::read_revision({{"kind", 1}, {"value", 7}}));
    // Numbers of another kind are another revision.
    EXPECT_FALSE(semantic::same_revision({"bufferRevision", 7}, {"bufferRevision", 7.0}));
    EXPECT_FALSE(semantic::same_revision({"bufferRevision", 7}, {"bufferRevision", -7}));
    EXPECT_FALSE(semantic::same_revision({"contentHash", "a"}, {"bufferRevision", "a"}));
}

TEST_F(SemanticWorkspaceTest, DocumentsAreTheServersOverlaysThenTheFileFromDisk) {
    folder.write("src/main.rs", "fn main() {}\n");
    auto ws = open();
    overlay(*ws, 1,
            {buffer("src/lib.rs", "pub fn a() {}\n", 0), buffer("tool.py", "print(1)\n", 3),
             buffer("src/big.rs", "x", 5'000'000'000ULL),
             buffer("src/other.rs", "y", 4, std::string("python"))});
    auto documents = ws->semantic_documents_for_path("src/main.rs");
    ASSERT_TRUE(documents) << documents.error().text();
    std::vector<std::string> paths;
    for (const auto& d : *documents) paths.push_back(d.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"src/big.rs", "src/lib.rs", "src/other.rs",
                                               "src/main.rs"}));
    EXPECT_EQ((*documents)[0].version, 2147483647);
    EXPECT_EQ((*documents)[1].version, 1);
    EXPECT_EQ((*documents)[2].language_id, "rust");  // "python" names another server
    const auto& own = documents->back();
    EXPECT_EQ(own.version, 1);
    EXPECT_EQ(own.revision.kind, "contentHash");
    EXPECT_EQ(own.revision.value, "sha256:" + support::sha256_hex("fn main() {}\n"));

    // A path with an overlay is not read from disk, even when the file is gone.
    overlay(*ws, 2, {buffer("src/new.rs", "fn fresh() {}\n", 9)});
    documents = ws->semantic_documents_for_path("src/new.rs");
    ASSERT_TRUE(documents) << documents.error().text();
    ASSERT_EQ(documents->size(), 1u);
    EXPECT_EQ(documents->front().text, "fn fresh() {}\n");
    EXPECT_EQ(documents->front().revision.kind, "bufferRevision");

    folder.write("src/huge.rs", std::string(2'097'153, 'a'));
    const auto huge = ws->semantic_documents_for_path("src/huge.rs");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text(), "read limit exceeded for src/huge.rs: 2097153 > 2097152");
    const auto notes = ws->semantic_documents_for_path("notes.md");
    ASSERT_FALSE(notes);
    EXPECT_EQ(notes.error().text(),
              "semantic navigation failed: unsupported language for path: notes.md");
}

TEST_F(SemanticWorkspaceTest, SnapshotsRefuseAnyChangeBetweenReadAndCheck) {
    folder.write("a.rs", "fn a() {}\n");
    auto ws = open();
    overlay(*ws, 6, {});
    const auto early = ws->reading_snapshot("a.rs", std::nullopt, 5);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(),
              "overlay generation mismatch: current=6, incoming=5, base=None");

    auto snapshot = ws->reading_snapshot("a.rs", std::nullopt, std::nullopt);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(snapshot->identity.overlay_generation, 6u);
    EXPECT_TRUE(ws->check_reading_snapshot(*snapshot));
    EXPECT_TRUE(ws->check_reading_snapshot(*snapshot));

    // The same text in a buffer is another revision.
    overlay(*ws, 7, {buffer("a.rs", "fn a() {}\n", 1)});
    const auto stale = ws->check_reading_snapshot(*snapshot);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, WorkspaceKind::OverlayGenerationMismatch);
    const auto against_buffer = ws->reading_snapshot("a.rs", snapshot->identity.revision, 7);
    ASSERT_FALSE(against_buffer);
    EXPECT_EQ(against_buffer.error().text(), "workspace file revision changed: a.rs");

    // A change on disk without a generation change is seen by the final check too.
    folder.write("b.rs", "fn b() {}\n");
    auto on_disk = ws->reading_snapshot("b.rs", std::nullopt, 7);
    ASSERT_TRUE(on_disk);
    folder.write("b.rs", "fn b() { 1 }\n");
    EXPECT_EQ(ws->check_reading_snapshot(*on_disk).error().kind, WorkspaceKind::RevisionChanged);

    folder.write("exact.rs", std::string(2'097'152, 'a'));
    EXPECT_TRUE(ws->reading_snapshot("exact.rs", std::nullopt, std::nullopt));
}

TEST_F(SemanticWorkspaceTest, LocationsAreRevalidatedAgainstTheWorkspaceAsItIsNow) {
    folder.write("src/a.rs", "fn a() {}\n");
    auto ws = open({{}, {"secret/**"}});
    overlay(*ws, 1, {buffer("src/unsaved.rs", "fn u() {}\n", 2)});
    const auto at = [](std::string path, std::uint64_t l0, std::uint64_t c0, std::uint64_t l1,
                       std::uint64_t c1) {
        return contract::KAPSemanticLocation{std::move(path), {{l0, c0}, {l1, c1}}};
    };
    std::vector<contract::KAPSemanticLocation> list = {
        at("src/a.rs", 0, 3, 0, 4), at("src/unsaved.rs", 0, 0, 0, 0), at("src/a.rs", 0, 3, 0, 4)};
    ASSERT_TRUE(ws->revalidate_locations(list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].path, "src/unsaved.rs");

    struct Case {
        contract::KAPSemanticLocation location;
        std::string text;
    };
    const Case refused[] = {
        {at("src/a.rs", 2, 0, 1, 5),
         "semantic navigation failed: language server protocol failed: invalid server range"},
        {at("src/a.rs", 1, 5, 1, 4),
         "semantic navigation failed: language server protocol failed: invalid server range"},
        {at("src/gone.rs", 0, 0, 0, 1), "resource not found: src/gone.rs"},
        {at("secret/key.rs", 0, 0, 0, 1), "invalid workspace path: secret/key.rs is excluded"},
        {at("../outside.rs", 0, 0, 0, 1), "invalid workspace path: ../outside.rs"},
    };
    for (const auto& c : refused) {
        std::vector<contract::KAPSemanticLocation> one = {at("src/a.rs", 0, 0, 0, 1), c.location};
        const auto checked = ws->revalidate_locations(one);
        ASSERT_FALSE(checked) << c.text;
        EXPECT_EQ(checked.error().text(), c.text);
        EXPECT_EQ(one.size(), 2u);  // left as it was
    }

    // Paths the mapping of the answer has just resolved skip only the resolution: every other
    // rule still refuses them alike.
    const std::set<std::string> resolved = {"src/a.rs", "secret/key.rs", "../outside.rs"};
    std::vector<contract::KAPSemanticLocation> known = {at("src/a.rs", 0, 3, 0, 4),
                                                        at("src/a.rs", 0, 3, 0, 4)};
    ASSERT_TRUE(ws->revalidate_locations(known, &resolved));
    EXPECT_EQ(known.size(), 1u);
    for (const auto& c : refused) {
        if (c.location.path == "src/gone.rs") continue;  // a resolved path exists
        std::vector<contract::KAPSemanticLocation> one = {at("src/a.rs", 0, 0, 0, 1), c.location};
        const auto checked = ws->revalidate_locations(one, &resolved);
        ASSERT_FALSE(checked) << c.text;
        EXPECT_EQ(checked.error().text(), c.text);
    }
}

TEST_F(SemanticWorkspaceTest, WithoutAServerNavigationSearchesTheIdentifier) {
    folder.write("main.go", "package main\n\nfunc main() { helper(); helper_two() }\n");
    folder.write("util.go", "package main\n\nfunc helper() {}\n");
    auto ws = open();
    const auto token = support::CancellationToken::none();
    auto found = ws->semantic_locations({"main.go", {2, 16}}, SemanticLocationKind::Definition,
                                        false, token);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE(found->fallback_used);
    EXPECT_EQ(found->server_id, protocol::SemanticServerId::Gopls);
    std::vector<std::string> paths;
    for (const auto& location : found->locations) paths.push_back(location.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"main.go", "util.go"}));  // whole words only
    EXPECT_EQ(found->locations[1].range.start.line, 2u);
    EXPECT_EQ(found->locations[1].range.start.character, 5u);

    const auto blank =
        ws->semantic_locations({"main.go", {1, 0}}, SemanticLocationKind::References, true, token);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "invalid search expression: no identifier at semantic target");
    const auto beyond =
        ws->semantic_locations({"main.go", {9, 0}}, SemanticLocationKind::Definition, false, token);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().text(),
              "semantic navigation failed: invalid workspace path: position line is out of bounds");

    const auto calls = ws->semantic_call_hierarchy({"main.go", {2, 16}}, token);
    ASSERT_TRUE(calls) << calls.error().text();
    EXPECT_TRUE(calls->fallback_used);
    EXPECT_FALSE(calls->root);
    EXPECT_EQ(calls->server_id, protocol::SemanticServerId::Gopls);
    EXPECT_EQ(ws->semantic_call_hierarchy({"notes.txt", {0, 0}}, token).error().text(),
              "semantic navigation failed: unsupported language for path: notes.txt");
}

TEST_F(SemanticWorkspaceTest, StatusTellsMissingDisabledAndClosedServers) {
    folder.write("main.go", "package main\n");
    folder.write("notes.md", "# notes\n");
    auto ws = open({{}, {"hidden/**"}});
    const auto token = support::CancellationToken::none();
    auto missing = ws->semantic_status("main.go", token);
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_EQ(missing->serverId, "gopls");
    EXPECT_EQ(missing->state, contract::KAPSemanticServerState::missing);
    EXPECT_EQ(missing->message, "language server is not installed");
    EXPECT_FALSE(missing->managedInstallSupported);
    EXPECT_TRUE(missing->safeProfile);

    ASSERT_TRUE(ws->configure_semantic_server(protocol::SemanticServerId::Gopls, false, {}));
    auto disabled = ws->semantic_status("main.go", token);
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->state, contract::KAPSemanticServerState::disabled);
    EXPECT_EQ(disabled->message, "disabled by user");
    auto prepared = ws->prepare_semantic_server("main.go", token);
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->state, contract::KAPSemanticServerState::disabled);

    EXPECT_EQ(ws->semantic_status("notes.md", token).error().text(),
              "semantic navigation failed: unsupported language for path: notes.md");
    EXPECT_EQ(ws->semantic_status("hidden/x.go", token).error().text(),
              "invalid workspace path: hidden/x.go is excluded");

    ws->shutdown_semantic_navigation();
    EXPECT_EQ(ws->semantic_status("main.go", token).error().kind, WorkspaceKind::Cancelled);
    EXPECT_EQ(ws->prepare_semantic_server("main.go", token).error().kind, WorkspaceKind::Cancelled);
    EXPECT_EQ(
        ws->configure_semantic_server(protocol::SemanticServerId::Gopls, true, {}).error().text(),
        "semantic navigation failed: language server request was cancelled");
}

TEST_F(SemanticWorkspaceTest, ManagedVersionsAreCheckedPerServer) {
    auto ws = open();
    struct Case {
        protocol::SemanticServerId server;
        std::optional<std::string> version;
        std::optional<std::string> refusal;
    };
    const std::string invalid =
        "semantic navigation failed: invalid workspace path: invalid managed server version";
    const Case cases[] = {
        {protocol::SemanticServerId::RustAnalyzer, "1.2.3", std::nullopt},
        {protocol::SemanticServerId::RustAnalyzer, "2024-01-01_nightly", std::nullopt},
        {protocol::SemanticServerId::RustAnalyzer, "", invalid},
        {protocol::SemanticServerId::RustAnalyzer, std::string(65, '1'), invalid},
        {protocol::SemanticServerId::RustAnalyzer, "1/2", invalid},
        {protocol::SemanticServerId::Clangd, "1.0",
         "semantic navigation failed: invalid workspace path: managed version is unsupported for "
         "this language server"},
    };
    for (const auto& c : cases) {
        const auto done = ws->configure_semantic_server(c.server, true, c.version);
        if (c.refusal) {
            ASSERT_FALSE(done) << *c.version;
            EXPECT_EQ(done.error().text(), *c.refusal);
        } else {
            EXPECT_TRUE(done) << *c.version;
        }
    }
    EXPECT_EQ(
        ws->language_service()->configuration(lsp::SemanticServerId::RustAnalyzer).managed_version,
        "2024-01-01_nightly");
}

TEST_F(SemanticWorkspaceTest, TheFileFilterJudgesOnlyFilesInsideTheWorkspace) {
    auto ws = open({{}, {"vendor/**"}});
    const auto filter = ws->workspace_file_filter();
    EXPECT_TRUE((*filter)("/usr/lib/rustlib/src/rust/library/Cargo.toml"));
    EXPECT_TRUE((*filter)(root / "Cargo.toml"));
    EXPECT_FALSE((*filter)(root / "vendor/x/Cargo.toml"));
    EXPECT_FALSE((*filter)(root / "keys/server.pem"));
    EXPECT_FALSE((*filter)(root / ".env"));
}

TEST_F(SemanticWorkspaceTest, EditorOperationsWithoutASessionAnswerQuietlyOrRefuse) {
    folder.write("src/main.rs", "fn main() {}\n");
    auto ws = open();
    const auto token = support::CancellationToken::none();
    contract::KAPEditorCloseParams close{"ws-1", "src/main.rs",
                                         nlohmann::json{{"kind", "bufferRevision"}, {"value", 1}}};
    EXPECT_TRUE(ws->close_editor_document(std::move(close), token));
    contract::KAPEditorDocumentParams sync{"ws-1", "src/main.rs", nlohmann::json(5), 0, false};
    EXPECT_EQ(ws->sync_editor_document(std::move(sync), token).error().text(),
              "invalid workspace path: invalid editor revision");
    EXPECT_FALSE(ws->editor_diagnostics(protocol::SemanticServerId::RustAnalyzer, {}));
    EXPECT_EQ(ws->rust_repair_context("app.swift", token).error().text(),
              "semantic navigation failed: unsupported language for path: app.swift");
    EXPECT_EQ(ws->prepare_swift_project("src/main.rs", token).error().text(),
              "semantic navigation failed: unsupported language for path: src/main.rs");

    contract::KAPWorkspaceDevelopmentTrustConfigureParams elsewhere{"ws-1", "/elsewhere", "1:2",
                                                                    true};
    EXPECT_EQ(ws->configure_workspace_development_trust(std::move(elsewhere), token).error().text(),
              "semantic navigation failed: language server returned a URI outside the workspace");
    contract::KAPWorkspaceDevelopmentTrustConfigureParams moved{"ws-1", root.string(), "1:2", true};
    EXPECT_EQ(ws->configure_workspace_development_trust(std::move(moved), token).error().text(),
              "semantic navigation failed: invalid workspace path: Workspace identity changed; "
              "review trust again");
    const auto identity = lsp::development::directory_identity(root);
    ASSERT_TRUE(identity);
    contract::KAPWorkspaceDevelopmentTrustConfigureParams grant{"ws-1", root.string(), *identity,
                                                                true};
    const auto granted = ws->configure_workspace_development_trust(std::move(grant), token);
    ASSERT_TRUE(granted) << granted.error().text();
    EXPECT_TRUE(granted->trusted);
    EXPECT_EQ(ws->language_service()->trusted_identity(), *identity);
    contract::KAPWorkspaceDevelopmentTrustConfigureParams revoke{"ws-1", root.string(), *identity,
                                                                 false};
    ASSERT_TRUE(ws->configure_workspace_development_trust(std::move(revoke), token));
    EXPECT_FALSE(ws->language_service()->trusted_identity());
}

}  // namespace
}  // namespace kesto::workspace
