#pragma once

// The results of the workspace requests (`workspace/open`, `workspace/overlay.update`, the two
// searches, `workspace/reference.resolve`) and of the provider-management requests of the maker's
// gateway, each with its writer; and the credential file set of one provider identity.
//
// Writers never fail and never change what they copy. A std::optional member is written as null
// when absent unless its comment says it is left out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/common.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-support/expected.h"

namespace kesto::protocol {

inline constexpr std::string_view kLocalFsBackend = "localFs";
inline constexpr std::uint64_t kOAuthAttemptLifetimeSeconds = 300;

enum class FileSearchLimitReason { Matches, Entries, WallTime };
enum class WorkspaceContentSearchLimitReason { Matches, OutputBytes, WallTime };
enum class CodeReferenceMatchKind { Exact, Suffix, FileName, Fuzzy };
enum class OrvanelOAuthLoginState { Pending, Authenticated };

// The two client identities of the maker's gateway: the Anthropic-style and the Responses-style
// client. Their names ("vclaude", "vcodex") begin the credential key.
enum class OrvanelClientIdentity { VClaude, VCodex };

// workspace/open. The request server accepts only the supported mutation set and a native-path
// grant, so the initialisers are what a successful open carries.
struct WorkspaceOpenResult {
    std::string workspace_id;
    std::string backend{kLocalFsBackend};
    AgentAccessMode agent_access_mode = AgentAccessMode::ReadOnlyByDefault;
    std::vector<AgentMutationCapability> agent_mutation_capabilities{
        AgentMutationCapability::ReplaceText, AgentMutationCapability::CreateFile,
        AgentMutationCapability::DeleteFile};
    GrantKind grant_kind = GrantKind::NativePath;
    std::uint64_t overlay_generation = 0;

    nlohmann::json to_json_value() const;
};

// workspace/overlay.update.
struct OverlayUpdateResult {
    std::uint64_t accepted_generation = 0;
    std::uint64_t document_count = 0;

    nlohmann::json to_json_value() const;
};

struct FileSearchMatch {
    std::string path;

    nlohmann::json to_json_value() const;
};

// workspace/file.search.
struct FileSearchResult {
    std::vector<FileSearchMatch> matches;
    std::uint64_t entries_scanned = 0;
    bool truncated = false;
    std::optional<FileSearchLimitReason> limit_reason;  // null when the search hit no limit

    nlohmann::json to_json_value() const;
};

struct WorkspaceContentSearchMatch {
    std::string path;
    SourceRange range;
    std::string line_text;
    bool line_text_truncated = false;

    nlohmann::json to_json_value() const;
};

// workspace/content.search.
struct WorkspaceContentSearchResult {
    std::vector<WorkspaceContentSearchMatch> matches;
    std::uint64_t files_scanned = 0;
    bool truncated = false;
    std::optional<WorkspaceContentSearchLimitReason> limit_reason;  // null when no limit was hit

    nlohmann::json to_json_value() const;
};

struct CodeReferenceCandidate {
    std::string path;
    CodeReferenceMatchKind match_kind = CodeReferenceMatchKind::Exact;

    nlohmann::json to_json_value() const;
};

// workspace/reference.resolve.
struct ReferenceResolveResult {
    std::vector<CodeReferenceCandidate> candidates;
    std::uint64_t files_scanned = 0;
    bool truncated = false;

    nlohmann::json to_json_value() const;
};

// One model of the gateway's catalog; `display_name` is the catalog model's name.
struct ModelCatalogEntry {
    std::string id;
    std::string display_name;

    nlohmann::json to_json_value() const;
};

// provider/orvanel/models: {"data": [...]}, in catalog order.
struct ModelCatalogResult {
    std::vector<ModelCatalogEntry> data;

    nlohmann::json to_json_value() const;
};

// provider/orvanel/oauth.start.
struct OrvanelOAuthLoginStart {
    std::string attempt_id;
    std::string authorization_url;
    std::uint64_t expires_in_seconds = kOAuthAttemptLifetimeSeconds;

    nlohmann::json to_json_value() const;
};

// provider/orvanel/oauth.poll.
struct OrvanelOAuthLoginPoll {
    OrvanelOAuthLoginState state = OrvanelOAuthLoginState::Pending;

    nlohmann::json to_json_value() const;
};

// provider/orvanel/oauth.status. With nothing stored the answer is {false, null}; a stored sign-in
// whose refresh token has expired is reported as not authenticated with its expiry.
struct OrvanelOAuthStatus {
    bool authenticated = false;
    std::optional<std::int64_t>
        expires_at_ms;  // milliseconds since the Unix epoch; null when absent

    nlohmann::json to_json_value() const;
};

// provider/orvanel/oauth.logout: {"removed": ...}.
struct OrvanelOAuthLogoutResult {
    bool removed = false;

    nlohmann::json to_json_value() const;
};

// The files of one provider identity's stored sign-in, all in the credential directory.
struct CredentialFileSet {
    std::filesystem::path directory;
    std::string key;                        // identity name, "-", SHA-256 of the provider ID in hex
    std::filesystem::path credential_file;  // directory / key ".json"
    std::filesystem::path lock_file;        // directory / "." key ".lock"
    std::string temporary_prefix;           // "." key ".oauth-"
};

inline constexpr std::size_t kMaxProviderIdBytes = 200;
inline constexpr std::string_view kInvalidProviderIdMessage = "provider ID is invalid";

struct CredentialFileError {
    enum class Kind {
        InvalidProviderId,  // the provider's invalidConfiguration; message
                            // kInvalidProviderIdMessage
        Storage,            // the provider's credentialStorage; message says what failed, for logs
    };

    Kind kind = Kind::Storage;
    std::string message;
};

// "vclaude" or "vcodex".
std::string_view credential_identity_name(OrvanelClientIdentity identity) noexcept;

// Creates the credential directory with its missing parents, refuses it unless it is a real
// directory (a symbolic link is refused even when it leads to one), and makes it owner-only (0700)
// through a descriptor opened without following links.
support::Expected<void, CredentialFileError> secure_credential_directory(
    const std::filesystem::path& directory);

// The credential file set of `provider_id` (1 to 200 bytes, its characters not examined) under
// `identity`. The provider ID is checked before anything on disk is touched; then the directory is
// secured. The provider ID's characters never reach a file name: only its digest does.
support::Expected<CredentialFileSet, CredentialFileError> credential_file_path(
    const std::filesystem::path& directory, std::string_view provider_id,
    OrvanelClientIdentity identity);

}  // namespace kesto::protocol

namespace kesto::protocol::read {

template <>
struct EnumTraits<FileSearchLimitReason> {
    static constexpr auto names =
        std::to_array<std::string_view>({"matches", "entries", "wallTime"});
};

template <>
struct EnumTraits<WorkspaceContentSearchLimitReason> {
    static constexpr auto names =
        std::to_array<std::string_view>({"matches", "outputBytes", "wallTime"});
};

template <>
struct EnumTraits<CodeReferenceMatchKind> {
    static constexpr auto names =
        std::to_array<std::string_view>({"exact", "suffix", "fileName", "fuzzy"});
};

template <>
struct EnumTraits<OrvanelOAuthLoginState> {
    static constexpr auto names = std::to_array<std::string_view>({"pending", "authenticated"});
};

}  // namespace kesto::protocol::read
