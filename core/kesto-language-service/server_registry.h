// The six language servers, their names, and which server serves a file.
#pragma once

#include <optional>
#include <string_view>

namespace kesto::lsp {

enum class SemanticServerId {
    SourcekitLsp,
    RustAnalyzer,
    Clangd,
    Pyright,
    TypeScriptLanguageServer,
    Gopls,
};

// The wire id: "sourcekit-lsp", "rust-analyzer", "clangd", "pyright",
// "typescript-language-server", "gopls".
std::string_view server_id_name(SemanticServerId id);
// The name inside error texts: the value's own name ("RustAnalyzer", "Clangd", ...).
std::string_view server_error_name(SemanticServerId id);

namespace types {

// The language identifier of a file from its extension (ASCII case ignored), or none.
std::optional<std::string_view> semantic_language_id_for_path(std::string_view path);
// The server of a language identifier (ASCII case ignored), or none.
std::optional<SemanticServerId> semantic_server_for_language(std::string_view language_id);

}  // namespace types

}  // namespace kesto::lsp
