#include "orvanel-llm-provider/credential_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kesto-support/files.h"
#include "kesto-support/posix.h"
#include "kesto-support/sha256.h"

namespace orvanel {

namespace support = kesto::support;
namespace {

CredentialFileError storage_error(std::string what, const std::filesystem::path& directory,
                                  int error_number) {
    return CredentialFileError{
        CredentialFileError::Kind::Storage,
        what + " " + directory.string() + ": " + support::errno_text(error_number)};
}

}  // namespace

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
    if (provider_id.empty() || provider_id.size() > kesto::protocol::kMaxProviderIdBytes) {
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

}  // namespace orvanel
