// Between the workspace's unsaved buffers and a running language server: which buffers become
// documents of which server, which are too large to hand over, which lie in a server's project
// folder; and, coming back, duplicate locations dropped and diagnostics of refused paths
// withheld. Small, synchronous and stateless.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-language-service/server_registry.h"

namespace kesto::lsp {

inline constexpr std::size_t kMaxSyncableDocumentBytes = 2097152;

// A named revision: kind "bufferRevision" carries a number.
struct RevisionRecord {
    std::string kind;
    nlohmann::json value;
    friend bool operator==(const RevisionRecord&, const RevisionRecord&) = default;
};

struct SemanticDocument {
    std::string path;
    std::string language_id;
    std::string text;
    RevisionRecord revision;
    std::int32_t version = 1;  // the buffer revision, clamped to 1..2^31-1
};

// One unsaved buffer as the workspace holds it.
struct OverlayView {
    std::string_view path;
    std::string_view content;
    std::optional<std::string_view> language_id;
    std::uint64_t buffer_revision = 0;
};

// Whether the workspace's path rules let a path be used (excluded and sensitive paths are not).
using PathAllowed = std::function<bool(std::string_view path)>;

std::optional<SemanticDocument> semantic_document_from_overlay(const OverlayView& entry,
                                                               const PathAllowed& allowed,
                                                               SemanticServerId wanted);

// The documents of `wanted` among the overlay entries, in their order; `view` turns an entry
// into an OverlayView.
template <class Entries, class View>
std::vector<SemanticDocument> collect_semantic_documents(const Entries& entries, View view,
                                                         const PathAllowed& allowed,
                                                         SemanticServerId wanted) {
    std::vector<SemanticDocument> out;
    for (const auto& entry : entries) {
        if (auto document = semantic_document_from_overlay(view(entry), allowed, wanted)) {
            out.push_back(std::move(*document));
        }
    }
    return out;
}

// Equal JSON values of the same type: numbers also of the same kind (unsigned, signed or
// floating point), texts byte for byte, arrays element by element, objects key by key.
bool strict_json_equal(const nlohmann::json& a, const nlohmann::json& b);

// Drops the documents longer than 2 MiB; the others keep their order.
void retain_syncable_documents(std::vector<SemanticDocument>& documents);

// Whether a workspace path lies under a project folder (absent or empty: every path).
bool path_under_folder(std::string_view path, std::optional<std::string_view> folder);

// The documents under the folder, in input order; `path_of` gives a document's path.
template <class T, class PathOf>
std::vector<const T*> documents_under_folder(const std::vector<T>& documents,
                                             std::optional<std::string_view> folder,
                                             PathOf path_of) {
    std::vector<const T*> out;
    for (const auto& document : documents) {
        if (path_under_folder(path_of(document), folder)) out.push_back(&document);
    }
    return out;
}

// Removes every location whose path and range occurred earlier in the list.
void dedup_locations(std::vector<contract::KAPSemanticLocation>& locations);

// Removes the diagnostics entries whose path the workspace refuses; `path_of` gives an entry's
// path.
template <class T, class PathOf>
void retain_allowed_diagnostics(std::vector<T>& entries, const PathAllowed& allowed,
                                PathOf path_of) {
    std::erase_if(entries, [&](const T& entry) { return !allowed(path_of(entry)); });
}

}  // namespace kesto::lsp
