#include "orvanel-llm-provider/credential_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "kesto-models/secret.h"
#include "kesto-support/ascii.h"
#include "kesto-support/files.h"
#include "kesto-support/posix.h"
#include "kesto-support/utf8.h"
#include "orvanel-llm-provider/credential_files.h"
#include "orvanel-llm-provider/secret_service.h"
#include "orvanel-llm-provider/stored_session.h"

namespace orvanel {

namespace {

using kesto::support::unexpected;
using Kind = OrvanelError::Kind;

constexpr auto kLockPoll = std::chrono::milliseconds(10);

auto storage_failure() {
    return fail(Kind::CredentialStorage);
}

int retrying(auto call) {
    int result = 0;
    do {
        result = call();
    } while (result != 0 && errno == EINTR);
    return result;
}

bool is_hyphenated(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !kesto::support::is_hex_digit(text[i])) return false;
    }
    return true;
}

// The session a stored record holds, or nothing when it is no valid record.
std::optional<OrvanelSession> session_of_record(std::string_view bytes) {
    if (bytes.size() > kStoredRecordLimit) return std::nullopt;
    auto record = StoredOrvanelSession::read(bytes);
    if (!record) return std::nullopt;
    return record->to_session();
}

}  // namespace

bool is_uuid_text(std::string_view text) {
    if (is_hyphenated(text)) return true;
    if (text.size() == 32) {
        for (const char c : text) {
            if (!kesto::support::is_hex_digit(c)) return false;
        }
        return true;
    }
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return is_hyphenated(text.substr(1, 36));
    }
    if (kesto::support::starts_with_ignoring_ascii_case(text, "urn:uuid:"))
        return is_hyphenated(text.substr(9));
    return false;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void FileLock::release() noexcept {
    if (!fd_) return;
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

ProviderResult<FileLock> FileLock::exclusive_cancellable(
    const std::filesystem::path& lock_path, const kesto::support::CancellationToken& token) {
    kesto::support::UniqueFd fd(
        kesto::support::open_retrying(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return storage_failure();
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return storage_failure();
    if (retrying([&] { return ::fchmod(fd.get(), 0600); }) != 0) return storage_failure();
    while (true) {
        if (token.is_cancelled()) return fail(Kind::Cancelled);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return storage_failure();
        // Polling instead of a blocking flock notices cancellation without a second thread.
        std::this_thread::sleep_for(kLockPoll);
    }
}

ProviderResult<void> secure_directory(const std::filesystem::path& path) {
    if (!secure_credential_directory(path)) return storage_failure();
    return {};
}

ProviderResult<void> sync_directory(const std::filesystem::path& path) {
    const kesto::support::UniqueFd fd(
        kesto::support::open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || kesto::support::sync_retrying(fd.get()) != 0) return storage_failure();
    return {};
}

ProviderResult<OrvanelCredentialStore> OrvanelCredentialStore::create(
    const std::filesystem::path& directory, std::string_view provider_id,
    kesto::protocol::OrvanelClientIdentity identity) {
    auto files = credential_file_path(directory, provider_id, identity);
    if (!files) {
        if (files.error().kind == CredentialFileError::Kind::InvalidProviderId) {
            return unexpected(invalid_configuration(std::string(kInvalidProviderIdMessage)));
        }
        return storage_failure();
    }
    return from_files(*files);
}

OrvanelCredentialStore OrvanelCredentialStore::from_files(const CredentialFileSet& files) {
    OrvanelCredentialStore store;
    store.directory_ = files.directory;
    store.credential_path_ = files.credential_file;
    store.lock_path_ = files.lock_file;
    store.temporary_prefix_ = files.temporary_prefix;
    store.item_account_ = files.key;
    return store;
}

ProviderResult<bool> OrvanelCredentialStore::cleanup_orphan_temporaries() const {
    const auto names = kesto::support::list_directory(directory_);
    if (!names) return storage_failure();
    bool removed = false;
    for (const std::string& entry : *names) {
        const std::string_view name(entry);
        if (!kesto::support::is_valid_utf8(name)) continue;
        if (!name.starts_with(temporary_prefix_) || !name.ends_with(".tmp")) continue;
        const std::string_view rest = name.substr(temporary_prefix_.size());
        if (rest.size() < 4) continue;
        if (!is_uuid_text(rest.substr(0, rest.size() - 4))) continue;
        if (::unlink((directory_ / entry).c_str()) != 0) return storage_failure();
        removed = true;
    }
    if (removed) {
        if (auto synced = sync_directory(directory_); !synced) return unexpected(synced.error());
    }
    return removed;
}

ProviderResult<std::optional<OrvanelSession>> OrvanelCredentialStore::read_earlier_file() const {
    const kesto::support::UniqueFd fd(
        kesto::support::open_retrying(credential_path_, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<OrvanelSession>();
        return storage_failure();
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > static_cast<off_t>(kStoredRecordLimit) || (status.st_mode & 077) != 0) {
        return storage_failure();
    }
    std::string bytes;
    bytes.reserve(kStoredRecordLimit + 1);
    kesto::models::SecretString wiped;  // takes the bytes over at the end, so they are wiped
    while (bytes.size() <= kStoredRecordLimit) {
        char buffer[4096];
        const std::size_t want = std::min(sizeof buffer, kStoredRecordLimit + 1 - bytes.size());
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            wiped = kesto::models::SecretString(std::move(bytes));
            return storage_failure();
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        std::fill_n(buffer, got, '\0');
    }
    wiped = kesto::models::SecretString(std::move(bytes));
    if (wiped.expose().size() > kStoredRecordLimit) return storage_failure();
    auto session = session_of_record(wiped.expose());
    if (!session) return storage_failure();
    return std::optional<OrvanelSession>(std::move(session));
}

ProviderResult<void> OrvanelCredentialStore::store_item(const OrvanelSession& session) const {
    const kesto::models::SecretString bytes = StoredOrvanelSession::from_session(session).write();
    if (bytes.expose().size() > kStoredRecordLimit) return storage_failure();
    if (!secret_service::store(item_account_, bytes.expose())) return storage_failure();
    return {};
}

ProviderResult<std::optional<OrvanelSession>> OrvanelCredentialStore::read() const {
    if (auto cleaned = cleanup_orphan_temporaries(); !cleaned) return unexpected(cleaned.error());
    auto item = secret_service::find(item_account_);
    if (!item) return storage_failure();
    if (*item) {
        auto session = session_of_record((*item)->expose());
        if (!session) return storage_failure();
        return std::optional<OrvanelSession>(std::move(session));
    }
    auto earlier = read_earlier_file();
    if (!earlier || !*earlier) return earlier;
    // Moved into the secret store; the file stays when the item could not be written.
    if (auto stored = store_item(**earlier); !stored) return unexpected(stored.error());
    if (::unlink(credential_path_.c_str()) != 0) return storage_failure();
    if (auto synced = sync_directory(directory_); !synced) return unexpected(synced.error());
    return earlier;
}

ProviderResult<void> OrvanelCredentialStore::write(const OrvanelSession& session) const {
    if (auto secured = secure_directory(directory_); !secured) return secured;
    if (auto cleaned = cleanup_orphan_temporaries(); !cleaned) return unexpected(cleaned.error());
    if (auto stored = store_item(session); !stored) return stored;
    if (::unlink(credential_path_.c_str()) == 0) return sync_directory(directory_);
    if (errno != ENOENT) return storage_failure();
    return {};
}

ProviderResult<bool> OrvanelCredentialStore::remove() const {
    auto cleaned = cleanup_orphan_temporaries();
    if (!cleaned) return unexpected(cleaned.error());
    bool removed = *cleaned;
    auto deleted = secret_service::remove(item_account_);
    if (!deleted) return storage_failure();
    removed = removed || *deleted;
    if (::unlink(credential_path_.c_str()) == 0) {
        if (auto synced = sync_directory(directory_); !synced) return unexpected(synced.error());
        removed = true;
    } else if (errno != ENOENT) {
        return storage_failure();
    }
    return removed;
}

namespace store {

ProviderResult<FileLock> lock_credentials(const OrvanelCredentialStore& store,
                                          const kesto::support::CancellationToken& token) {
    return FileLock::exclusive_cancellable(store.lock_path(), token);
}

ProviderResult<LoadedSession> load_session_blocking(
    const OrvanelCredentialStore& store, const kesto::support::CancellationToken& token) {
    auto lock = lock_credentials(store, token);
    if (!lock) return unexpected(std::move(lock).error());
    auto session = store.read();
    if (!session) return unexpected(std::move(session).error());  // the lock goes with it
    return LoadedSession{std::move(lock).value(), std::move(session).value()};
}

ProviderResult<void> write_session_blocking(const OrvanelCredentialStore& store, FileLock lock,
                                            const OrvanelSession& session) {
    auto written = store.write(session);
    lock.release();
    return written;
}

}  // namespace store

}  // namespace orvanel
