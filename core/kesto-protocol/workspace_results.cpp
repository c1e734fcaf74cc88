#include "kesto-protocol/workspace_results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kesto-protocol/value.h"
#include "kesto-support/files.h"
#include "kesto-support/posix.h"
#include "kesto-support/sha256.h"

namespace kesto::protocol {
namespace {

CredentialFileError storage_error(std::string what, const std::filesystem::path& directory,
                                  int error_number) {
    return CredentialFileError{
        CredentialFileError::Kind::Storage,
        what + " " + directory.string() + ": " + support::errno_text(error_number)};
}

}  // namespace

nlohmann::json WorkspaceOpenResult::to_json_value() const {
    nlohmann::json capabilities = nlohmann::json::array();
    for (AgentMutationCapability capability : agent_mutation_capabilities) {
        capabilities.push_back(value::name_of(capability));
    }
    nlohmann::json object = nlohmann::json::object();
    object["workspaceId"] = workspace_id;
    object["backend"] = backend;
    object["agentAccessMode"] = value::name_of(agent_access_mode);
    object["agentMutationCapabilities"] = std::move(capabilities);
    object["grantKind"] = value::name_of(grant_kind);
    object["overlayGeneration"] = overlay_generation;
    return object;
}

nlohmann::json OverlayUpdateResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["acceptedGeneration"] = accepted_generation;
    object["documentCount"] = document_count;
    return object;
}

nlohmann::json FileSearchMatch::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = path;
    return object;
}

nlohmann::json FileSearchResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["matches"] = value::list_of(matches);
    object["entriesScanned"] = entries_scanned;
    object["truncated"] = truncated;
    object["limitReason"] = value::name_or_null(limit_reason);
    return object;
}

nlohmann::json WorkspaceContentSearchMatch::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = path;
    object["range"] = range.to_json_value();
    object["lineText"] = line_text;
    object["lineTextTruncated"] = line_text_truncated;
    return object;
}

nlohmann::json WorkspaceContentSearchResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["matches"] = value::list_of(matches);
    object["filesScanned"] = files_scanned;
    object["truncated"] = truncated;
    object["limitReason"] = value::name_or_null(limit_reason);
    return object;
}

nlohmann::json CodeReferenceCandidate::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = path;
    object["matchKind"] = value::name_of(match_kind);
    return object;
}

nlohmann::json ReferenceResolveResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["candidates"] = value::list_of(candidates);
    object["filesScanned"] = files_scanned;
    object["truncated"] = truncated;
    return object;
}

nlohmann::json ModelCatalogEntry::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["id"] = id;
    object["displayName"] = display_name;
    return object;
}

nlohmann::json ModelCatalogResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["data"] = value::list_of(data);
    return object;
}

nlohmann::json OrvanelOAuthLoginStart::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["attemptId"] = attempt_id;
    object["authorizationUrl"] = authorization_url;
    object["expiresInSeconds"] = expires_in_seconds;
    return object;
}

nlohmann::json OrvanelOAuthLoginPoll::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["state"] = value::name_of(state);
    return object;
}

nlohmann::json OrvanelOAuthStatus::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["authenticated"] = authenticated;
    object["expiresAtMs"] =
        expires_at_ms ? nlohmann::json(*expires_at_ms) : nlohmann::json(nullptr);
    return object;
}

nlohmann::json OrvanelOAuthLogoutResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["removed"] = removed;
    return object;
}

std::string_view credential_identity_name(OrvanelClientIdentity identity) noexcept {
    switch (identity) {
        case OrvanelClientIdentity::VClaude:
            return "vclaude";
        case OrvanelClientIdentity::VCodex:
            return "vcodex";
    }
    return "vclaude";  // unreachable for values of the enumeration
}

support::Expected<void, CredentialFileError> secure_credential_directory(
    const std::filesystem::path& directory) {
    if (auto created = support::create_private_directories(directory); !created) {
        return support::unexpected(
            CredentialFileError{CredentialFileError::Kind::Storage, created.error().describe()});
    }

    // A link is refused even when it leads to a directory: whoever can replace the link could
    // redirect the credentials elsewhere.
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0) {
        return support::unexpected(storage_error("lstat", directory, errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        return support::unexpected(CredentialFileError{
            CredentialFileError::Kind::Storage,
            "credential directory is not a real directory: " + directory.string()});
    }

    const support::UniqueFd descriptor(
        support::open_retrying(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor) return support::unexpected(storage_error("open", directory, errno));
    int result = 0;
    do {
        result = ::fchmod(descriptor.get(), 0700);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return support::unexpected(storage_error("fchmod", directory, errno));
    return {};
}

support::Expected<CredentialFileSet, CredentialFileError> credential_file_path(
    const std::filesystem::path& directory, std::string_view provider_id,
    OrvanelClientIdentity identity) {
    if (provider_id.empty() || provider_id.size() > kMaxProviderIdBytes) {
        return support::unexpected(CredentialFileError{CredentialFileError::Kind::InvalidProviderId,
                                                       std::string(kInvalidProviderIdMessage)});
    }
    if (auto secured = secure_credential_directory(directory); !secured) {
        return support::unexpected(std::move(secured).error());
    }

    CredentialFileSet set;
    set.directory = directory;
    set.key =
        std::string(credential_identity_name(identity)) + "-" + support::sha256_hex(provider_id);
    set.credential_file = directory / (set.key + ".json");
    set.lock_file = directory / ("." + set.key + ".lock");
    set.temporary_prefix = "." + set.key + ".oauth-";
    return set;
}

}  // namespace kesto::protocol
