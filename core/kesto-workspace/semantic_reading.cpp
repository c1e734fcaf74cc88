// The documents a language server is given, the snapshots semantic requests read and check
// again, the revalidation of returned locations and the text search that stands in for a server.
#include <unicode/uchar.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "kesto-language-service/client_error.h"
#include "kesto-support/utf8.h"
#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/path_rules.h"
#include "kesto-workspace/semantic_common.h"

namespace kesto::workspace {

namespace semantic {

std::optional<lsp::SemanticServerId> server_for_path(std::string_view path) {
    const auto language = lsp::types::semantic_language_id_for_path(path);
    if (!language) return std::nullopt;
    return lsp::types::semantic_server_for_language(*language);
}

bool development_server(lsp::SemanticServerId server) {
    return server == lsp::SemanticServerId::SourcekitLsp ||
           server == lsp::SemanticServerId::RustAnalyzer;
}

contract::KAPSemanticResultServerId result_server(lsp::SemanticServerId id) {
    return id == lsp::SemanticServerId::SourcekitLsp
               ? contract::KAPSemanticResultServerId::sourcekitLsp
               : contract::KAPSemanticResultServerId::rustAnalyzer;
}

std::optional<protocol::Revision> read_revision(const nlohmann::json& value) {
    if (value.is_array()) {
        if (value.size() != 2 || !value[0].is_string()) return std::nullopt;
        return protocol::Revision{value[0].get<std::string>(), value[1]};
    }
    if (!value.is_object()) return std::nullopt;
    const auto kind = value.find("kind");
    const auto found = value.find("value");
    if (kind == value.end() || found == value.end() || !kind->is_string()) return std::nullopt;
    return protocol::Revision{kind->get<std::string>(), *found};
}

bool same_revision(const protocol::Revision& a, const protocol::Revision& b) {
    return a.kind == b.kind && lsp::strict_json_equal(a.value, b.value);
}

nlohmann::json revision_json(const protocol::Revision& revision) {
    return {{"kind", revision.kind}, {"value", revision.value}};
}

std::vector<lsp::SyncDocument> sync_batch(const std::vector<lsp::SemanticDocument>& documents) {
    std::vector<lsp::SyncDocument> batch;
    batch.reserve(documents.size());
    for (const auto& document : documents) {
        batch.push_back(
            {document.path, document.language_id, document.text,
             nlohmann::json{{"kind", document.revision.kind}, {"value", document.revision.value}}});
    }
    return batch;
}

namespace {

// The line's bytes, split at line feeds only.
std::optional<std::string_view> line_of(std::string_view text, std::uint64_t line) {
    std::size_t start = 0;
    for (std::uint64_t i = 0; i < line; ++i) {
        const auto feed = text.find('\n', start);
        if (feed == std::string_view::npos) return std::nullopt;
        start = feed + 1;
    }
    const auto feed = text.find('\n', start);
    return text.substr(start,
                       feed == std::string_view::npos ? std::string_view::npos : feed - start);
}

std::uint64_t utf16_length(std::string_view text) {
    std::uint64_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = support::decode_utf8_at(text, i);
        units += cp.value > 0xFFFF ? 2 : 1;
        i += cp.length;
    }
    return units;
}

// Invalid sequences become U+FFFD.
std::string lossy_utf8_text(std::string_view bytes) {
    if (support::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto cp = support::decode_utf8_at(bytes, i);
        const char32_t c = cp.value;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        i += cp.length;
    }
    return out;
}

bool identifier_character(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    return c == U'_' || u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_isdigit(u) ||
           u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

support::Expected<void, lsp::LanguageServiceError> validate_semantic_position(
    std::string_view text, std::uint64_t line, std::uint64_t character) {
    const auto found = line_of(text, line);
    if (!found) {
        return support::unexpected(lsp::LanguageServiceError{LsKind::InvalidWorkspacePath,
                                                             "position line is out of bounds"});
    }
    if (character > utf16_length(*found)) {
        return support::unexpected(lsp::LanguageServiceError{
            LsKind::InvalidWorkspacePath, "position character is out of bounds"});
    }
    return {};
}

std::string lossy_utf8(std::string_view bytes) {
    return lossy_utf8_text(bytes);
}

std::optional<std::string> identifier_at(std::string_view text, std::uint64_t line,
                                         std::uint64_t character) {
    const auto found = line_of(text, line);
    if (!found) return std::nullopt;
    const std::string_view row = *found;
    // The UTF-16 offset as a byte offset; none inside a surrogate pair or past the line.
    std::size_t offset = 0;
    std::uint64_t units = 0;
    while (units < character) {
        if (offset >= row.size()) return std::nullopt;
        const auto cp = support::decode_utf8_at(row, offset);
        units += cp.value > 0xFFFF ? 2 : 1;
        offset += cp.length;
    }
    if (units != character) return std::nullopt;
    // Code point starts before the offset, to walk backwards.
    std::vector<std::pair<std::size_t, char32_t>> before;
    for (std::size_t i = 0; i < offset;) {
        const auto cp = support::decode_utf8_at(row, i);
        before.emplace_back(i, cp.value);
        i += cp.length;
    }
    std::size_t start = offset;
    for (auto it = before.rbegin(); it != before.rend() && identifier_character(it->second); ++it) {
        start = it->first;
    }
    std::size_t end = offset;
    while (end < row.size()) {
        const auto cp = support::decode_utf8_at(row, end);
        if (!identifier_character(cp.value)) break;
        end += cp.length;
    }
    if (start == end) return std::nullopt;
    return std::string(row.substr(start, end - start));
}

bool fallback_eligible(LsKind kind) {
    switch (kind) {
        case LsKind::NotInstalled:
        case LsKind::Disabled:
        case LsKind::ToolchainUnavailable:
        case LsKind::ProjectLoading:
        case LsKind::CapabilityUnavailable:
        case LsKind::TimedOut:
        case LsKind::ProcessFailed:
        case LsKind::ProtocolFailed:
        case LsKind::CoolingDown:
            return true;
        default:
            return false;
    }
}

lsp::LanguageServiceError request_failure(const lsp::RequestFailure& failure,
                                          std::string_view method) {
    if (const auto* client = std::get_if<lsp::ClientError>(&failure)) {
        if (client->kind == lsp::ClientError::Kind::Server && client->code == -32801) {
            return {LsKind::ProjectLoading, {}};
        }
        return lsp::map_lsp_error(*client, method);
    }
    return std::get<lsp::LanguageServiceError>(failure);
}

}  // namespace semantic

using semantic::failure;
using semantic::LsKind;
using Kind = WorkspaceError::Kind;

WorkspaceResult<std::vector<lsp::SemanticDocument>> LocalWorkspace::semantic_documents_for_path(
    std::string_view path) {
    auto checked = paths_.check_overlay_path(path);
    if (!checked) return support::unexpected(std::move(checked).error());
    const auto language = lsp::types::semantic_language_id_for_path(path);
    const auto server =
        language ? lsp::types::semantic_server_for_language(*language) : std::nullopt;
    if (!server) return failure(LsKind::UnsupportedLanguage, std::string(path));
    const lsp::PathAllowed allowed = [this](std::string_view candidate) {
        return static_cast<bool>(paths_.ensure_overlay_path_allowed(candidate));
    };
    std::vector<lsp::SemanticDocument> documents;
    {
        std::shared_lock lock(overlay_lock_);
        documents = lsp::collect_semantic_documents(
            overlay_,
            [](const auto& entry) {
                std::optional<std::string_view> language_id;
                if (entry.second.language_id) language_id = *entry.second.language_id;
                return lsp::OverlayView{entry.first, entry.second.content, language_id,
                                        entry.second.buffer_revision};
            },
            allowed, *server);
    }
    const bool present = std::any_of(documents.begin(), documents.end(),
                                     [&](const auto& document) { return document.path == path; });
    if (present) return documents;
    auto read_back = read_checked(path, *checked, std::nullopt, kSemanticDocumentLimit);
    if (!read_back) return support::unexpected(std::move(read_back).error());
    if (read_back->truncated) {
        return support::unexpected(WorkspaceError::read_limit(
            std::string(path), read_back->content.size(), kSemanticDocumentLimit));
    }
    documents.push_back({std::string(path), std::string(*language), std::move(read_back->content),
                         lsp::RevisionRecord{read_back->revision.kind, read_back->revision.value},
                         1});
    return documents;
}

WorkspaceResult<std::vector<lsp::SemanticDocument>> LocalWorkspace::semantic_documents(
    const SemanticTarget& target) {
    auto documents = semantic_documents_for_path(target.path);
    if (!documents) return documents;
    const auto own = std::find_if(documents->begin(), documents->end(), [&](const auto& document) {
        return document.path == target.path;
    });
    if (own == documents->end()) return fail(Kind::NotFound, target.path);
    if (auto valid = semantic::validate_semantic_position(own->text, target.position.line,
                                                          target.position.character);
        !valid) {
        return failure(std::move(valid).error());
    }
    return documents;
}

WorkspaceResult<void> LocalWorkspace::revalidate_location(
    const contract::KAPSemanticLocation& location, bool resolved) {
    const auto& range = location.range;
    if (range.end.line < range.start.line ||
        (range.end.line == range.start.line && range.end.character < range.start.character)) {
        return failure(LsKind::ProtocolFailed, "invalid server range");
    }
    if (resolved) {
        // Every rule but the resolution, which the mapping of the answer has just done.
        if (auto allowed = paths_.check_canonical_overlay_path(location.path); !allowed) {
            return support::unexpected(std::move(allowed).error());
        }
        return {};
    }
    auto checked = paths_.check_overlay_path(location.path);
    if (!checked) return support::unexpected(std::move(checked).error());
    {
        std::shared_lock lock(overlay_lock_);
        if (overlay_.count(location.path) != 0) return {};
    }
    // Without an overlay the location must be on disk; the check resolved it already.
    if (!*checked) return fail(Kind::NotFound, location.path);
    return {};
}

WorkspaceResult<void> LocalWorkspace::revalidate_locations(
    std::vector<contract::KAPSemanticLocation>& list, const std::set<std::string>* resolved) {
    for (const auto& location : list) {
        const bool known = resolved != nullptr && resolved->contains(location.path);
        if (auto valid = revalidate_location(location, known); !valid) return valid;
    }
    lsp::dedup_locations(list);
    return {};
}

WorkspaceResult<protocol::SemanticLocationsResult> LocalWorkspace::semantic_text_fallback(
    const SemanticTarget& target, const support::CancellationToken& token) {
    auto text = read(target.path, std::nullopt, kSemanticDocumentLimit);
    if (!text) return support::unexpected(std::move(text).error());
    const auto identifier =
        semantic::identifier_at(text->content, target.position.line, target.position.character);
    if (!identifier) return fail(Kind::InvalidSearch, "no identifier at semantic target");
    ContentSearchRequest request;
    request.query = *identifier;
    request.mode = contract::KAPWorkspaceSearchMode::literal;
    request.whole_word = true;
    request.case_mode = contract::KAPWorkspaceSearchCaseMode::sensitive;
    request.context_lines = 0;
    request.limit = 100;
    request.output_bytes = 131'072;
    request.include_hidden = true;
    request.include_git_ignored = false;
    auto found = search(request, token);
    if (!found) return support::unexpected(std::move(found).error());
    protocol::SemanticLocationsResult result;
    for (const auto& match : found->matches) {
        result.locations.push_back({match.path,
                                    {{match.range.start.line, match.range.start.character},
                                     {match.range.end.line, match.range.end.character}}});
    }
    if (auto valid = revalidate_locations(result.locations); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    const auto server = semantic::server_for_path(target.path);
    if (!server) return failure(LsKind::UnsupportedLanguage, target.path);
    result.truncated = found->truncated;
    result.fallback_used = true;
    result.server_id = semantic::to_protocol(*server);
    return result;
}

WorkspaceFileFilter LocalWorkspace::workspace_file_filter() const {
    const std::filesystem::path root(paths_.root());
    return std::make_shared<const std::function<bool(const std::filesystem::path&)>>(
        [root, excludes = paths_.excludes()](const std::filesystem::path& absolute) {
            auto file = absolute.begin();
            for (auto part = root.begin(); part != root.end(); ++part, ++file) {
                if (file == absolute.end() || *file != *part) return true;
            }
            std::filesystem::path relative;
            for (; file != absolute.end(); ++file) relative /= *file;
            const auto text = semantic::lossy_utf8(relative.native());
            if (excludes.matches(text)) return false;
            return !is_sensitive_path(text);
        });
}

WorkspaceResult<DocumentSnapshot> LocalWorkspace::reading_snapshot(
    std::string_view path, const std::optional<protocol::Revision>& expected_revision,
    std::optional<std::uint64_t> expected_generation) {
    const std::uint64_t before = overlay_generation();
    if (expected_generation && *expected_generation != before) {
        return support::unexpected(
            WorkspaceError::generation_mismatch(before, *expected_generation, std::nullopt));
    }
    auto read_back = read(path, std::nullopt, kSemanticDocumentLimit);
    if (!read_back) return support::unexpected(std::move(read_back).error());
    if (read_back->truncated) {
        return support::unexpected(WorkspaceError::read_limit(
            std::string(path), read_back->content.size(), kSemanticDocumentLimit));
    }
    if (expected_revision && !semantic::same_revision(*expected_revision, read_back->revision)) {
        return fail(Kind::RevisionChanged, std::string(path));
    }
    if (overlay_generation() != before) return fail(Kind::RevisionChanged, std::string(path));
    return DocumentSnapshot{{std::string(path), std::move(read_back->revision), before},
                            std::move(read_back->content)};
}

WorkspaceResult<void> LocalWorkspace::check_reading_snapshot(const DocumentSnapshot& snapshot) {
    auto again = reading_snapshot(snapshot.identity.path, snapshot.identity.revision,
                                  snapshot.identity.overlay_generation);
    if (!again) return support::unexpected(std::move(again).error());
    return {};
}

WorkspaceResult<std::vector<lsp::SemanticDocument>> LocalWorkspace::snapshot_documents(
    const DocumentSnapshot& snapshot, bool drop_oversized) {
    auto documents = semantic_documents_for_path(snapshot.identity.path);
    if (!documents) return documents;
    const auto own = std::find_if(documents->begin(), documents->end(), [&](const auto& document) {
        return document.path == snapshot.identity.path;
    });
    if (own == documents->end()) return fail(Kind::NotFound, snapshot.identity.path);
    own->text = snapshot.text;
    if (drop_oversized) {
        lsp::retain_syncable_documents(*documents);
        return documents;
    }
    for (const auto& document : *documents) {
        if (document.text.size() > kSemanticDocumentLimit) {
            return support::unexpected(WorkspaceError::read_limit(
                document.path, document.text.size(), kSemanticDocumentLimit));
        }
    }
    return documents;
}

void LocalWorkspace::shutdown_semantic_navigation() {
    language_->shutdown();
}

}  // namespace kesto::workspace
