#include "kesto-language-service/capabilities.h"

namespace kesto::lsp {

using nlohmann::json;

namespace {

bool offered(const json& capabilities, const char* name) {
    const auto it = capabilities.find(name);
    return it != capabilities.end() && !it->is_null() && *it != false;
}

}  // namespace

Capabilities Capabilities::from_server(const json& server) {
    Capabilities out;
    if (!server.is_object()) return out;
    const auto completion = server.find("completionProvider");
    if (completion != server.end()) {
        out.completion = true;
        if (completion->is_object()) {
            const auto resolve = completion->find("resolveProvider");
            out.completion_resolve = resolve != completion->end() && *resolve == true;
            const auto triggers = completion->find("triggerCharacters");
            if (triggers != completion->end() && triggers->is_array()) {
                for (const auto& entry : *triggers) {
                    if (out.trigger_characters.size() == 32) break;
                    if (!entry.is_string()) continue;
                    const auto& text = entry.get_ref<const std::string&>();
                    if (!text.empty() && text.size() <= 8) out.trigger_characters.push_back(text);
                }
            }
        }
    }
    out.signature_help = server.contains("signatureHelpProvider");
    out.formatting = offered(server, "documentFormattingProvider");
    return out;
}

namespace editor {

json client_capabilities(SemanticServerId server, bool trusted) {
    const bool rust = server == SemanticServerId::RustAnalyzer;
    json workspace = {{"applyEdit", false}, {"configuration", true}};
    if (rust) workspace["symbol"] = {{"dynamicRegistration", false}};
    json text_document = {
        {"synchronization",
         {{"dynamicRegistration", false},
          {"willSave", false},
          {"willSaveWaitUntil", false},
          {"didSave", rust}}},
        {"references", {{"dynamicRegistration", false}}},
        {"definition", {{"dynamicRegistration", false}, {"linkSupport", true}}},
        {"implementation", {{"dynamicRegistration", false}, {"linkSupport", true}}},
        {"callHierarchy", {{"dynamicRegistration", false}}},
    };
    if (rust) {
        text_document["hover"] = {{"dynamicRegistration", false},
                                  {"contentFormat", {"plaintext", "markdown"}}};
        text_document["documentSymbol"] = {{"dynamicRegistration", false},
                                           {"hierarchicalDocumentSymbolSupport", true}};
    }
    json out = {{"workspace", std::move(workspace)},
                {"general", {{"positionEncodings", {"utf-16"}}}}};
    if (rust) out["experimental"] = {{"serverStatusNotification", true}};
    if (trusted) {
        text_document["completion"] = {{"dynamicRegistration", false},
                                       {"contextSupport", true},
                                       {"completionItem",
                                        {{"snippetSupport", true},
                                         {"insertReplaceSupport", true},
                                         {"documentationFormat", {"plaintext"}},
                                         {"resolveSupport",
                                          {{"properties",
                                            {"documentation", "detail", "additionalTextEdits",
                                             "textEdit", "insertTextFormat"}}}}}}};
        text_document["signatureHelp"] = {
            {"dynamicRegistration", false},
            {"signatureInformation",
             {{"documentationFormat", {"plaintext"}},
              {"parameterInformation", {{"labelOffsetSupport", true}}},
              {"activeParameterSupport", true}}}};
        text_document["formatting"] = {{"dynamicRegistration", false}};
        out["window"] = {{"workDoneProgress", true}};
    }
    out["textDocument"] = std::move(text_document);
    return out;
}

}  // namespace editor

}  // namespace kesto::lsp
