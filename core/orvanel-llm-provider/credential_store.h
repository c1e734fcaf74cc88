#pragma once

// The credential store of stored sign-ins: one Secret Service item per client identity and
// provider configuration, holding the stored session record, and beside it in the private
// credential directory one lock file per store. Every read, write and removal happens under an
// exclusive advisory lock on that file, shared by every agent process of the user. Credential
// files of earlier versions are read once, moved into the secret store and deleted.
//
// Everything here blocks; callers run it on their own thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kesto-protocol/provider.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/posix.h"
#include "orvanel-llm-provider/credential_files.h"
#include "orvanel-llm-provider/provider_error.h"
#include "orvanel-llm-provider/session_tokens.h"

namespace orvanel {

inline constexpr std::size_t kStoredRecordLimit = 65'536;

// An exclusive flock on one open descriptor of a lock file; released (unlocked, then closed) when
// it goes.
class FileLock {
  public:
    FileLock(FileLock&& other) noexcept = default;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    // Opens (creating it 0600) the lock file without following a link and polls for the lock
    // every 10 ms until it is held, the token fires (Cancelled) or a call fails
    // (CredentialStorage).
    static ProviderResult<FileLock> exclusive_cancellable(
        const std::filesystem::path& lock_path, const kesto::support::CancellationToken& token);

    void release() noexcept;

  private:
    explicit FileLock(kesto::support::UniqueFd fd) : fd_(std::move(fd)) {}
    kesto::support::UniqueFd fd_;
};

// Creates the folder with its parents, refuses anything but a real directory, and makes it 0700.
ProviderResult<void> secure_directory(const std::filesystem::path& path);
// Flushes the folder to stable storage.
ProviderResult<void> sync_directory(const std::filesystem::path& path);

class OrvanelCredentialStore {
  public:
    // The provider ID must be 1 to 200 bytes ("provider ID is invalid"); the directory is secured.
    static ProviderResult<OrvanelCredentialStore> create(
        const std::filesystem::path& directory, std::string_view provider_id,
        kesto::protocol::OrvanelClientIdentity identity);

    // The store of a file set that credential_file_path has checked and secured.
    static OrvanelCredentialStore from_files(const CredentialFileSet& files);

    // Deletes this store's temporaries of earlier versions; true when any was deleted.
    ProviderResult<bool> cleanup_orphan_temporaries() const;
    // The following three need this store's lock held by the caller.
    ProviderResult<std::optional<OrvanelSession>> read() const;
    ProviderResult<void> write(const OrvanelSession& session) const;
    ProviderResult<bool> remove() const;

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& credential_path() const { return credential_path_; }
    const std::filesystem::path& lock_path() const { return lock_path_; }
    const std::string& temporary_prefix() const { return temporary_prefix_; }
    const std::string& item_account() const { return item_account_; }

  private:
    ProviderResult<std::optional<OrvanelSession>> read_earlier_file() const;
    ProviderResult<void> store_item(const OrvanelSession& session) const;

    std::filesystem::path directory_;
    std::filesystem::path credential_path_;
    std::filesystem::path lock_path_;
    std::string temporary_prefix_;
    std::string item_account_;
};

namespace store {

ProviderResult<FileLock> lock_credentials(const OrvanelCredentialStore& store,
                                          const kesto::support::CancellationToken& token);

struct LoadedSession {
    FileLock lock;
    std::optional<OrvanelSession> session;
};

// Takes the lock and reads; a failed read gives the lock up before the error is returned.
ProviderResult<LoadedSession> load_session_blocking(const OrvanelCredentialStore& store,
                                                    const kesto::support::CancellationToken& token);

// Writes, then releases the lock whether the write succeeded or not.
ProviderResult<void> write_session_blocking(const OrvanelCredentialStore& store, FileLock lock,
                                            const OrvanelSession& session);

}  // namespace store

// Whether `text` is a UUID in one of its standard text forms (hyphenated, 32 digits, in braces,
// or "urn:uuid:"), in either letter case.
bool is_uuid_text(std::string_view text);

}  // namespace orvanel
