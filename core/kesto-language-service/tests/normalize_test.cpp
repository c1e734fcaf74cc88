#include "kesto-language-service/normalize.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kesto-language-service/client_error.h"
#include "kesto-language-service/tests/support/fake_language_server.h"

namespace kesto::lsp {
namespace {

namespace fs = std::filesystem;

TEST(Normalize, LogicalPaths) {
    const struct {
        std::string path;
        bool valid;
    } cases[] = {
        {"src/main.rs", true}, {"a//b/./c/", true},    {".hidden/x", true},
        {"", false},           {"/etc/passwd", false}, {"a/../b", false},
        {"./a", false},        {"..", false},          {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = validate_logical_path(c.path);
        EXPECT_EQ(static_cast<bool>(result), c.valid);
        if (!c.valid) {
            EXPECT_EQ(result.error().kind, LanguageServiceError::Kind::InvalidWorkspacePath);
            EXPECT_EQ(result.error().detail, c.path);
        }
    }
}

TEST(Normalize, ServerUrisMapIntoTheWorkspaceOrAreRefused) {
    testing::TempFolder folder;
    const auto root = fs::canonical(folder.path()) / "ws";
    fs::create_directories(root / "src");
    fs::create_directories(folder.path() / "outside");
    std::ofstream(folder.path() / "outside/secret.h") << "x";
    std::ofstream(root / "src/a b.rs") << "x";
    fs::create_symlink(folder.path() / "outside/secret.h", root / "src/link.h");
    const UriMapper mapper(root, SemanticServerId::Clangd);
    const std::string base = "file://" + root.string();
    using K = LanguageServiceError::Kind;
    const struct {
        std::string uri;
        std::optional<std::string> path;
        K kind;
    } cases[] = {
        {base + "/src/a%20b.rs", "src/a b.rs", K::Io},
        {"file://localhost" + root.string() + "/src/a%20b.rs", "src/a b.rs", K::Io},
        {base + "/src/../src/missing.rs", "src/missing.rs", K::Io},
        {base + "/src/../../escape.rs", std::nullopt, K::UriOutsideWorkspace},
        {base + "/src/link.h", std::nullopt, K::UriOutsideWorkspace},
        {"file://example.com" + root.string() + "/src/x.rs", std::nullopt, K::UriOutsideWorkspace},
        {"file://127.0.0.1" + root.string() + "/src/x.rs", std::nullopt, K::UriOutsideWorkspace},
        {"untitled:" + root.string() + "/x.rs", std::nullopt, K::UriOutsideWorkspace},
        {base, std::nullopt, K::InvalidWorkspacePath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto mapped = mapper.logical_path_for_uri(c.uri);
        if (c.path) {
            ASSERT_TRUE(mapped) << mapped.error().display();
            EXPECT_EQ(*mapped, *c.path);
        } else {
            ASSERT_FALSE(mapped);
            EXPECT_EQ(mapped.error().kind, c.kind);
        }
    }
    // A URI made for a path maps back to it.
    const auto uri = mapper.uri_for_logical_path("src/a b.rs");
    ASSERT_TRUE(uri);
    EXPECT_EQ(*uri, base + "/src/a%20b.rs");
    EXPECT_FALSE(mapper.uri_for_logical_path("../x"));
}

// Only a path that names an existing entry exactly as it is on disk is reported as resolved: a
// later check may trust it, while anything mapped by other means must be resolved again.
TEST(Normalize, LocationsTellWhichPathsWereResolvedAsTheyAre) {
    testing::TempFolder folder;
    const auto root = fs::canonical(folder.path()) / "ws";
    fs::create_directories(root / "src");
    std::ofstream(root / "src/a.h") << "x";
    std::ofstream(root / "src/back\\slash.h") << "x";
    fs::create_symlink(root / "src/a.h", root / "src/alias.h");
    fs::create_directory_symlink(root / "src", root / "srclink");
    const UriMapper mapper(root, SemanticServerId::Clangd);
    const std::string base = "file://" + root.string();
    const struct {
        std::string uri;
        std::string path;
        bool resolved;
    } cases[] = {
        {base + "/src/a.h", "src/a.h", true},
        {base + "/src/./a.h", "src/a.h", true},
        {base + "/src/alias.h", "src/a.h", true},
        {base + "/srclink/a.h", "src/a.h", true},
        {base + "/src/missing.h", "src/missing.h", false},
        {base + "/src/back%5Cslash.h", "src/back/slash.h", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto mapped = mapper.normalize_locations({{c.uri, {{0, 0}, {0, 1}}}});
        ASSERT_TRUE(mapped) << mapped.error().display();
        ASSERT_EQ(mapped->locations.size(), 1u);
        EXPECT_EQ(mapped->locations[0].path, c.path);
        EXPECT_EQ(mapped->resolved_paths.contains(c.path), c.resolved);
    }
}

TEST(Normalize, LocationsAreBoundedSortedAndDeduplicated) {
    const fs::path root = "/ws";
    const UriMapper mapper(root, SemanticServerId::Pyright);
    const auto at = [](const char* file, std::uint32_t line, std::uint32_t character) {
        return Location{std::string("file:///ws/") + file,
                        {{line, character}, {line, character + 1}}};
    };
    std::vector<Location> many;
    for (std::uint32_t i = 0; i < 150; ++i) many.push_back(at("many.py", 149 - i, 0));
    auto bounded = mapper.normalize_locations(many);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->locations.size(), 100u);
    EXPECT_TRUE(bounded->truncated);
    EXPECT_EQ(bounded->locations.front().range.start.line, 50u);
    EXPECT_EQ(bounded->server_id, SemanticServerId::Pyright);

    auto sorted = mapper.normalize_locations(
        {at("b.py", 1, 0), at("a.py", 3, 4), at("a.py", 3, 2), at("a.py", 3, 2), at("a.py", 0, 9)});
    ASSERT_TRUE(sorted);
    ASSERT_EQ(sorted->locations.size(), 4u);
    EXPECT_FALSE(sorted->truncated);
    EXPECT_EQ(sorted->locations[0].range.start.line, 0u);
    EXPECT_EQ(sorted->locations[1].range.start.character, 2u);
    EXPECT_EQ(sorted->locations[2].range.start.character, 4u);
    EXPECT_EQ(sorted->locations[3].path, "b.py");

    // One location outside fails the whole list.
    EXPECT_FALSE(mapper.normalize_locations({at("a.py", 1, 1), {"file:///elsewhere/x.py", {}}}));

    // Links give their target selection range.
    LocationLink link{std::nullopt, "file:///ws/a.py", {{1, 0}, {9, 0}}, {{2, 4}, {2, 8}}};
    auto linked =
        mapper.normalize_definition_response(DefinitionResult(std::vector<LocationLink>{link}));
    ASSERT_TRUE(linked);
    ASSERT_EQ(linked->locations.size(), 1u);
    EXPECT_EQ(linked->locations[0].range.start.line, 2u);
    EXPECT_EQ(linked->locations[0].range.end.character, 8u);
    auto none = mapper.normalize_definition_response(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->locations.empty());
}

TEST(Normalize, SymbolsDocumentEndsAndCapabilities) {
    const UriMapper mapper("/ws", SemanticServerId::RustAnalyzer);
    SymbolEntry entry{std::string(600, 'n'), 27, "file:///ws/a.rs", {}, {}, std::nullopt};
    auto symbol = mapper.normalize_symbol(entry);
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->name.size(), 512u);
    EXPECT_EQ(symbol->kind, "unknown");
    EXPECT_FALSE(symbol->detail);
    EXPECT_EQ(symbol_kind_name(0), "unknown");
    EXPECT_EQ(symbol_kind_name(23), "struct");

    const struct {
        std::string text;
        std::uint32_t line, character;
    } ends[] = {{"a\nb", 1, 1},  {"", 0, 0},    {"a\n", 1, 0}, {"\xF0\x9F\x98\x80", 0, 2},
                {"a\r\n", 1, 0}, {"ab\r", 0, 3}};
    for (const auto& e : ends) {
        const auto end = document_end(e.text);
        EXPECT_EQ(end.line, e.line) << e.text;
        EXPECT_EQ(end.character, e.character) << e.text;
    }

    const auto caps = semantic_capabilities({{"hoverProvider", nlohmann::json::object()},
                                             {"definitionProvider", false},
                                             {"referencesProvider", nullptr},
                                             {"callHierarchyProvider", true}});
    EXPECT_TRUE(caps.hover);
    EXPECT_TRUE(caps.call_hierarchy);
    EXPECT_FALSE(caps.definition);
    EXPECT_FALSE(caps.references);

    // No text of the server reaches the mapped error.
    ClientError unknown{ClientError::Kind::Server, {}, "secret server text", -32601, std::nullopt};
    EXPECT_EQ(map_lsp_error(unknown, "x").kind, LanguageServiceError::Kind::CapabilityUnavailable);
    ClientError internal{ClientError::Kind::Server, {}, "secret server text", -32603, std::nullopt};
    const auto mapped = map_lsp_error(internal, "x");
    EXPECT_EQ(mapped.kind, LanguageServiceError::Kind::ProtocolFailed);
    EXPECT_EQ(mapped.display(), "language server protocol failed: server response code -32603");
}

}  // namespace
}  // namespace kesto::lsp
