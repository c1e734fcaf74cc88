#include "kesto-language-service/server_registry.h"

#include <string>
#include <utility>

#include "kesto-support/ascii.h"
#include "kesto-support/utf8.h"

namespace kesto::lsp {

std::string_view server_id_name(SemanticServerId id) {
    switch (id) {
        case SemanticServerId::SourcekitLsp:
            return "sourcekit-lsp";
        case SemanticServerId::RustAnalyzer:
            return "rust-analyzer";
        case SemanticServerId::Clangd:
            return "clangd";
        case SemanticServerId::Pyright:
            return "pyright";
        case SemanticServerId::TypeScriptLanguageServer:
            return "typescript-language-server";
        case SemanticServerId::Gopls:
            break;
    }
    return "gopls";
}

std::string_view server_error_name(SemanticServerId id) {
    switch (id) {
        case SemanticServerId::SourcekitLsp:
            return "SourcekitLsp";
        case SemanticServerId::RustAnalyzer:
            return "RustAnalyzer";
        case SemanticServerId::Clangd:
            return "Clangd";
        case SemanticServerId::Pyright:
            return "Pyright";
        case SemanticServerId::TypeScriptLanguageServer:
            return "TypeScriptLanguageServer";
        case SemanticServerId::Gopls:
            break;
    }
    return "Gopls";
}

std::optional<SemanticServerId> server_from_str(std::string_view text) {
    for (const auto& descriptor : server_registry()) {
        if (server_id_name(descriptor.id) == text) return descriptor.id;
    }
    return std::nullopt;
}

std::string unsupported_server_text(std::string_view text) {
    return "unsupported language server: " + std::string(text);
}

const std::array<SemanticServerDescriptor, 6>& server_registry() {
    static const std::array<SemanticServerDescriptor, 6> registry = {{
        {SemanticServerId::SourcekitLsp, "SourceKit-LSP", {"swift"}, false},
        {SemanticServerId::RustAnalyzer, "rust-analyzer", {"rust"}, true},
        {SemanticServerId::Clangd, "clangd", {"c", "cpp", "objective-c", "objective-cpp"}, false},
        {SemanticServerId::Pyright, "Pyright", {"python"}, false},
        {SemanticServerId::TypeScriptLanguageServer,
         "TypeScript Language Server",
         {"javascript", "javascriptreact", "typescript", "typescriptreact"},
         false},
        {SemanticServerId::Gopls, "gopls", {"go"}, false},
    }};
    return registry;
}

namespace types {

std::optional<std::string_view> semantic_language_id_for_path(std::string_view path) {
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    if (!support::is_valid_utf8(extension)) return std::nullopt;
    static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
        {"c", "c"},
        {"h", "cpp"},
        {"cc", "cpp"},
        {"cpp", "cpp"},
        {"cxx", "cpp"},
        {"hpp", "cpp"},
        {"hxx", "cpp"},
        {"m", "objective-c"},
        {"mm", "objective-cpp"},
        {"rs", "rust"},
        {"py", "python"},
        {"pyi", "python"},
        {"js", "javascript"},
        {"mjs", "javascript"},
        {"cjs", "javascript"},
        {"jsx", "javascriptreact"},
        {"ts", "typescript"},
        {"mts", "typescript"},
        {"cts", "typescript"},
        {"tsx", "typescriptreact"},
        {"go", "go"},
        {"swift", "swift"},
    };
    const std::string lowered = support::lower_ascii(extension);
    for (const auto& [ext, id] : kTable) {
        if (ext == lowered) return id;
    }
    return std::nullopt;
}

std::optional<SemanticServerId> semantic_server_for_language(std::string_view language_id) {
    const std::string id = support::lower_ascii(language_id);
    if (id == "swift") return SemanticServerId::SourcekitLsp;
    if (id == "rust") return SemanticServerId::RustAnalyzer;
    if (id == "c" || id == "cpp" || id == "objective-c" || id == "objective-cpp") {
        return SemanticServerId::Clangd;
    }
    if (id == "python") return SemanticServerId::Pyright;
    if (id == "javascript" || id == "typescript" || id == "javascriptreact" ||
        id == "typescriptreact") {
        return SemanticServerId::TypeScriptLanguageServer;
    }
    if (id == "go") return SemanticServerId::Gopls;
    return std::nullopt;
}

}  // namespace types

}  // namespace kesto::lsp
