#include "kesto-language-service/server_registry.h"

#include <gtest/gtest.h>

namespace kesto::lsp {
namespace {

TEST(ServerRegistry, FilesGetTheirLanguageAndLanguagesTheirServer) {
    const std::pair<const char*, std::optional<std::string_view>> files[] = {
        {"src/Main.SWIFT", "swift"}, {"lib.H", "cpp"},           {"a/b.c", "c"},
        {"x.mm", "objective-cpp"},   {"tool.pyi", "python"},     {"app.tsx", "typescriptreact"},
        {".swift", std::nullopt},    {"Makefile", std::nullopt}, {"archive.tar.gz", std::nullopt},
        {"src/..", std::nullopt},    {"src/", std::nullopt},
    };
    for (const auto& [path, language] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(types::semantic_language_id_for_path(path), language);
    }
    const std::pair<const char*, std::optional<SemanticServerId>> languages[] = {
        {"Swift", SemanticServerId::SourcekitLsp},
        {"SWIFT", SemanticServerId::SourcekitLsp},
        {"objective-c", SemanticServerId::Clangd},
        {"javascriptreact", SemanticServerId::TypeScriptLanguageServer},
        {"", std::nullopt},
        {"objective-c++", std::nullopt},
    };
    for (const auto& [language, server] : languages) {
        SCOPED_TRACE(language);
        EXPECT_EQ(types::semantic_server_for_language(language), server);
    }
    EXPECT_EQ(server_id_name(SemanticServerId::TypeScriptLanguageServer),
              "typescript-language-server");
    EXPECT_EQ(server_error_name(SemanticServerId::RustAnalyzer), "RustAnalyzer");
}

TEST(ServerRegistry, DescriptorsFollowTheEnumerationAndWireIdsAreExact) {
    const auto& registry = server_registry();
    for (std::size_t i = 0; i < registry.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(registry[i].id), i);
        // Every listed language leads back to its own server.
        for (const auto language : registry[i].language_ids) {
            EXPECT_EQ(types::semantic_server_for_language(language), registry[i].id) << language;
        }
        EXPECT_EQ(registry[i].managed_install_supported,
                  registry[i].id == SemanticServerId::RustAnalyzer);
    }
    EXPECT_EQ(registry[4].display_name, "TypeScript Language Server");
    EXPECT_EQ(server_from_str("typescript-language-server"),
              SemanticServerId::TypeScriptLanguageServer);
    EXPECT_EQ(server_from_str("Clangd"), std::nullopt);
    EXPECT_EQ(unsupported_server_text("Clangd"), "unsupported language server: Clangd");
}

}  // namespace
}  // namespace kesto::lsp
