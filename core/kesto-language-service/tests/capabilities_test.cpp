#include "kesto-language-service/capabilities.h"

#include <gtest/gtest.h>

namespace kesto::lsp {
namespace {

using nlohmann::json;

TEST(ClientCapabilities, AnnounceOnlyWhatTheCoreHandles) {
    const json untrusted = editor::client_capabilities(SemanticServerId::Clangd, false);
    const json expected = {
        {"general", {{"positionEncodings", {"utf-16"}}}},
        {"workspace", {{"applyEdit", false}, {"configuration", true}}},
        {"textDocument",
         {{"synchronization",
           {{"dynamicRegistration", false},
            {"willSave", false},
            {"willSaveWaitUntil", false},
            {"didSave", false}}},
          {"references", {{"dynamicRegistration", false}}},
          {"definition", {{"dynamicRegistration", false}, {"linkSupport", true}}},
          {"implementation", {{"dynamicRegistration", false}, {"linkSupport", true}}},
          {"callHierarchy", {{"dynamicRegistration", false}}}}}};
    EXPECT_EQ(untrusted, expected);
    for (const auto server :
         {SemanticServerId::SourcekitLsp, SemanticServerId::Pyright,
          SemanticServerId::TypeScriptLanguageServer, SemanticServerId::Gopls}) {
        EXPECT_EQ(editor::client_capabilities(server, false), expected);
    }

    const json rust = editor::client_capabilities(SemanticServerId::RustAnalyzer, false);
    EXPECT_EQ(rust["workspace"]["symbol"], json({{"dynamicRegistration", false}}));
    EXPECT_EQ(rust["textDocument"]["hover"]["contentFormat"], json({"plaintext", "markdown"}));
    EXPECT_EQ(rust["textDocument"]["documentSymbol"]["hierarchicalDocumentSymbolSupport"], true);
    EXPECT_EQ(rust["textDocument"]["synchronization"]["didSave"], true);
    EXPECT_EQ(rust["experimental"], json({{"serverStatusNotification", true}}));
    EXPECT_FALSE(rust.contains("window"));
    EXPECT_FALSE(rust["textDocument"].contains("completion"));

    // Trust adds completion, signature help, formatting and work-done progress, nothing else.
    for (const auto server : {SemanticServerId::Clangd, SemanticServerId::RustAnalyzer}) {
        json trusted = editor::client_capabilities(server, true);
        const json base = editor::client_capabilities(server, false);
        EXPECT_EQ(trusted["window"], json({{"workDoneProgress", true}}));
        EXPECT_EQ(trusted["textDocument"]["formatting"], json({{"dynamicRegistration", false}}));
        EXPECT_EQ(
            trusted["textDocument"]["completion"]["completionItem"]["resolveSupport"]["properties"],
            json({"documentation", "detail", "additionalTextEdits", "textEdit",
                  "insertTextFormat"}));
        EXPECT_FALSE(trusted["textDocument"]["signatureHelp"].contains("contextSupport"));
        trusted.erase("window");
        for (const char* key : {"completion", "signatureHelp", "formatting"})
            trusted["textDocument"].erase(key);
        EXPECT_EQ(trusted, base);
    }
}

TEST(ClientCapabilities, EditorFeaturesReadBackFromTheServer) {
    const struct {
        json server;
        Capabilities expected;
    } cases[] = {
        {json::object(), {}},
        {{{"completionProvider", json::object()}}, {{}, true, false, false, false}},
        {{{"completionProvider", {{"resolveProvider", false}}}}, {{}, true, false, false, false}},
        {{{"completionProvider",
           {{"resolveProvider", true},
            {"triggerCharacters", {"", ".", "123456789", "12345678", "\xC3\xA9\xC3\xA9"}}}}},
         {{".", "12345678", "\xC3\xA9\xC3\xA9"}, true, true, false, false}},
        {{{"signatureHelpProvider", json::object()}, {"documentFormattingProvider", false}},
         {{}, false, false, true, false}},
        {{{"documentFormattingProvider", json::object()}}, {{}, false, false, false, true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Capabilities::from_server(c.server), c.expected) << c.server.dump();
    }
    json forty = json::array();
    for (int i = 0; i < 40; ++i) forty.push_back(std::string(1, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(Capabilities::from_server({{"completionProvider", {{"triggerCharacters", forty}}}})
                  .trigger_characters.size(),
              32u);
}

}  // namespace
}  // namespace kesto::lsp
