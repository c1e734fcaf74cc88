#pragma once

// Small pieces every semantic operation of the local workspace shares: its error shapes, the
// server of a path, the revision rules and the documents handed to a language server.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-language-service/language_service_error.h"
#include "kesto-language-service/semantic_documents.h"
#include "kesto-language-service/server_registry.h"
#include "kesto-language-service/session.h"
#include "kesto-protocol/common.h"
#include "kesto-protocol/semantic_results.h"
#include "kesto-support/expected.h"
#include "kesto-workspace/workspace_error.h"

namespace kesto::workspace::semantic {

using LsKind = lsp::LanguageServiceError::Kind;

inline support::Unexpected<WorkspaceError> failure(lsp::LanguageServiceError error) {
    return support::unexpected(WorkspaceError::semantic_failure(std::move(error)));
}
inline support::Unexpected<WorkspaceError> failure(LsKind kind, std::string detail = {}) {
    return failure(lsp::LanguageServiceError{kind, std::move(detail)});
}
// Kind 9 is the workspace's own cancellation; every other kind a semantic failure.
inline WorkspaceError cancelled_or_semantic(lsp::LanguageServiceError error) {
    if (error.kind == LsKind::Cancelled)
        return WorkspaceError::bare(WorkspaceError::Kind::Cancelled);
    return WorkspaceError::semantic_failure(std::move(error));
}

std::optional<lsp::SemanticServerId> server_for_path(std::string_view path);
// Sourcekit-lsp and rust-analyzer: the servers that build or run project code.
bool development_server(lsp::SemanticServerId server);

inline lsp::SemanticServerId to_lsp(protocol::SemanticServerId id) {
    return static_cast<lsp::SemanticServerId>(static_cast<int>(id));
}
inline protocol::SemanticServerId to_protocol(lsp::SemanticServerId id) {
    return static_cast<protocol::SemanticServerId>(static_cast<int>(id));
}
contract::KAPSemanticResultServerId result_server(lsp::SemanticServerId id);

// {"kind": text, "value": any}, nothing else; none when the value is not of that shape.
std::optional<protocol::Revision> read_revision(const nlohmann::json& value);
// Equal kinds byte for byte and strictly equal values.
bool same_revision(const protocol::Revision& a, const protocol::Revision& b);
nlohmann::json revision_json(const protocol::Revision& revision);

std::vector<lsp::SyncDocument> sync_batch(const std::vector<lsp::SemanticDocument>& documents);

// Lines split at every line feed, a carriage return counted in its line: kind 7 with "position
// line is out of bounds" or "position character is out of bounds".
support::Expected<void, lsp::LanguageServiceError> validate_semantic_position(
    std::string_view text, std::uint64_t line, std::uint64_t character);
// The bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The identifier around a position, or none.
std::optional<std::string> identifier_at(std::string_view text, std::uint64_t line,
                                         std::uint64_t character);

// Kinds after which a navigation answers from the text search instead.
bool fallback_eligible(LsKind kind);

// The outcome of a scheduled request as the reading and navigation requests report it.
lsp::LanguageServiceError request_failure(const lsp::RequestFailure& failure,
                                          std::string_view method);

}  // namespace kesto::workspace::semantic
