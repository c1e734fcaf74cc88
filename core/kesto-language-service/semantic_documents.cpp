#include "kesto-language-service/semantic_documents.h"

namespace kesto::lsp {

std::optional<SemanticDocument> semantic_document_from_overlay(const OverlayView& entry,
                                                               const PathAllowed& allowed,
                                                               SemanticServerId wanted) {
    if (!allowed(entry.path)) return std::nullopt;
    const auto derived = types::semantic_language_id_for_path(entry.path);
    if (!derived) return std::nullopt;
    const auto server = types::semantic_server_for_language(*derived);
    if (!server || *server != wanted) return std::nullopt;
    std::string_view language = *derived;
    if (entry.language_id && types::semantic_server_for_language(*entry.language_id) == wanted) {
        language = *entry.language_id;
    }
    const std::uint64_t clamped = std::clamp<std::uint64_t>(entry.buffer_revision, 1, 2147483647);
    return SemanticDocument{std::string(entry.path), std::string(language),
                            std::string(entry.content),
                            RevisionRecord{"bufferRevision", entry.buffer_revision},
                            static_cast<std::int32_t>(clamped)};
}

bool strict_json_equal(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!strict_json_equal(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !strict_json_equal(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

void retain_syncable_documents(std::vector<SemanticDocument>& documents) {
    std::erase_if(documents, [](const SemanticDocument& document) {
        return document.text.size() > kMaxSyncableDocumentBytes;
    });
}

bool path_under_folder(std::string_view path, std::optional<std::string_view> folder) {
    if (!folder || folder->empty()) return true;
    return path.size() > folder->size() + 1 && path.substr(0, folder->size()) == *folder &&
           path[folder->size()] == '/';
}

void dedup_locations(std::vector<contract::KAPSemanticLocation>& locations) {
    using Key = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
    std::set<Key> seen;
    std::erase_if(locations, [&](const contract::KAPSemanticLocation& location) {
        const auto& r = location.range;
        return !seen.emplace(location.path, r.start.line, r.start.character, r.end.line,
                             r.end.character)
                    .second;
    });
}

}  // namespace kesto::lsp
