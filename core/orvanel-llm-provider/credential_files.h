#pragma once

// Where one provider identity's stored sign-in lives: the credential file set derived from the
// provider ID's digest, in a credential directory that is made owner-only before it is used.

#include <filesystem>
#include <string>
#include <string_view>

#include "kesto-protocol/provider.h"
#include "kesto-support/expected.h"

namespace orvanel {

using kesto::protocol::OrvanelClientIdentity;

// The files of one provider identity's stored sign-in, all in the credential directory.
struct CredentialFileSet {
    std::filesystem::path directory;
    std::string key;                        // identity name, "-", SHA-256 of the provider ID in hex
    std::filesystem::path credential_file;  // directory / key ".json"
    std::filesystem::path lock_file;        // directory / "." key ".lock"
    std::string temporary_prefix;           // "." key ".oauth-"
};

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
kesto::support::Expected<void, CredentialFileError> secure_credential_directory(
    const std::filesystem::path& directory);

// The credential file set of `provider_id` (1 to 200 bytes, its characters not examined) under
// `identity`. The provider ID is checked before anything on disk is touched; then the directory is
// secured. The provider ID's characters never reach a file name: only its digest does.
kesto::support::Expected<CredentialFileSet, CredentialFileError> credential_file_path(
    const std::filesystem::path& directory, std::string_view provider_id,
    OrvanelClientIdentity identity);

}  // namespace orvanel
