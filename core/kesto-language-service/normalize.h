// The boundary between a server's URIs and answers and the workspace's logical paths and
// semantic records: every URI out is built from a checked logical path, every URI back is
// mapped into the workspace or refused, and results are bounded, sorted and deduplicated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-language-service/language_service_error.h"
#include "kesto-language-service/lsp_types.h"
#include "kesto-language-service/server_registry.h"
#include "kesto-support/expected.h"

namespace kesto::lsp {

inline constexpr std::size_t kMaxLocations = 100;

struct SemanticCapabilities {
    bool definition = false;
    bool references = false;
    bool implementations = false;
    bool call_hierarchy = false;
    bool document_symbols = false;
    bool hover = false;
    bool workspace_symbols = false;
    friend bool operator==(const SemanticCapabilities&, const SemanticCapabilities&) = default;
};

struct SemanticLocationsResult {
    SemanticServerId server_id = SemanticServerId::Clangd;
    std::vector<contract::KAPSemanticLocation> locations;
    bool truncated = false;
    bool fallback_used = false;
    // The paths among `locations` whose workspace root + "/" + path was the canonical path of an
    // existing entry when the answer was mapped: a check just after need not resolve them again.
    std::set<std::string> resolved_paths;
};

// One symbol entry as a server gives it.
struct SymbolEntry {
    std::string name;
    std::int64_t kind = 0;
    std::string uri;
    Range range;
    Range selection_range;
    std::optional<std::string> container_name;
};

support::Expected<void, LanguageServiceError> validate_logical_path(std::string_view path);

// The decoded path of a "file" URI with an empty or "localhost" host and no query or fragment.
std::optional<std::string> file_uri_path(std::string_view uri);

// "file" URI of an absolute path (percent-encoding what a URI path may not hold).
std::string file_uri(const std::filesystem::path& absolute);
// The same, ending in "/": a folder's URI.
std::string directory_uri(const std::filesystem::path& absolute);

// The name of an LSP symbol kind; "unknown" outside 1..26.
std::string_view symbol_kind_name(std::int64_t kind);

Position document_end(std::string_view text);
SemanticCapabilities semantic_capabilities(const nlohmann::json& server_capabilities);

// Maps between one workspace's logical paths and a server's URIs.
class UriMapper {
  public:
    UriMapper(std::filesystem::path workspace_root, SemanticServerId server)
        : root_(std::move(workspace_root)), server_(server) {}

    const std::filesystem::path& workspace_root() const noexcept { return root_; }
    SemanticServerId server() const noexcept { return server_; }

    support::Expected<std::string, LanguageServiceError> uri_for_logical_path(
        std::string_view path) const;
    support::Expected<std::string, LanguageServiceError> logical_path_for_uri(
        std::string_view uri) const;
    support::Expected<contract::KAPSemanticSymbol, LanguageServiceError> normalize_symbol(
        const SymbolEntry& entry) const;
    support::Expected<SemanticLocationsResult, LanguageServiceError> normalize_locations(
        const std::vector<Location>& locations) const;
    support::Expected<SemanticLocationsResult, LanguageServiceError> normalize_definition_response(
        const std::optional<DefinitionResult>& response) const;

  private:
    // `resolved` (when given) tells whether the path is the canonical form of an existing entry.
    support::Expected<std::string, LanguageServiceError> logical_path(std::string_view uri,
                                                                      bool* resolved) const;

    std::filesystem::path root_;
    SemanticServerId server_;
};

}  // namespace kesto::lsp
