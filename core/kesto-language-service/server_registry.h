// The six language servers, their names, and which server serves a file.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The server whose wire id is exactly `text`, or "unsupported language server: " + text.
std::optional<SemanticServerId> server_from_str(std::string_view text);
std::string unsupported_server_text(std::string_view text);

// One registry entry as the handshake announces it.
struct SemanticServerDescriptor {
    SemanticServerId id;
    std::string_view display_name;
    std::vector<std::string_view> language_ids;
    bool managed_install_supported = false;
};

// The six servers in registry order.
const std::array<SemanticServerDescriptor, 6>& server_registry();

namespace types {

// The language identifier of a file from its extension (ASCII case ignored), or none.
std::optional<std::string_view> semantic_language_id_for_path(std::string_view path);
// The server of a language identifier (ASCII case ignored), or none.
std::optional<SemanticServerId> semantic_server_for_language(std::string_view language_id);

}  // namespace types

}  // namespace kesto::lsp
