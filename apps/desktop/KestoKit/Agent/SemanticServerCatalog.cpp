#include "Agent/SemanticServerCatalog.h"

#include <algorithm>

namespace kesto {

const std::vector<SemanticServerDescriptor>& SemanticServerCatalog::builtIn() {
    static const std::vector<SemanticServerDescriptor> servers{
        {"sourcekit-lsp", "SourceKit-LSP", {"swift"}, false},
        {"rust-analyzer", "rust-analyzer", {"rust"}, true},
        {"clangd", "clangd", {"c", "cpp", "objective-c", "objective-cpp"}, false},
        {"pyright", "Pyright", {"python"}, false},
        {"typescript-language-server",
         "TypeScript Language Server",
         {"javascript", "javascriptreact", "typescript", "typescriptreact"},
         false},
        {"gopls", "gopls", {"go"}, false},
    };
    return servers;
}

std::vector<std::string> SemanticServerCatalog::supportedLanguageIDs() {
    std::vector<std::string> ids;
    for (const auto& server : builtIn())
        ids.insert(ids.end(), server.languageIDs.begin(), server.languageIDs.end());
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace kesto
