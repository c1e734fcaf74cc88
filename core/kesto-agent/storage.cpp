#include "kesto-agent/storage.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "kesto-support/posix.h"
#include "kesto-support/sha256.h"

namespace kesto::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kApplicationName = "Kesto";
constexpr std::size_t kScratchDigestLength = 24;

std::string store_io_error(const std::string& detail) {
    return "session store I/O failed: " + detail;
}

// The XDG base folder in `variable` when it is usable, else `fallback` below the home folder.
// Relative values are ignored, as the base-directory rules require.
std::optional<fs::path> xdg_base_folder(const Environment& environment, std::string_view variable,
                                        std::string_view fallback) {
    if (auto value = environment.non_empty(variable)) {
        fs::path folder(*value);
        if (folder.is_absolute()) return folder;
    }
    if (auto home = home_folder(environment)) return *home / fallback;
    return std::nullopt;
}

// The session store's preparation of a private directory. The error is the store error's display
// text.
std::optional<std::string> prepare_private_directory(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return store_io_error(error.message());
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return store_io_error(support::errno_text(errno));
    if (!S_ISDIR(info.st_mode)) {
        return std::string(
            "session event log is corrupt: private storage path is not a real "
            "directory");
    }
    if ((info.st_mode & 0777) != 0700) {
        int result;
        do {
            result = ::chmod(path.c_str(), 0700);
        } while (result != 0 && errno == EINTR);
        if (result != 0) return store_io_error(support::errno_text(errno));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> user_database_home() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
            return std::nullopt;
        }
        return std::string(found->pw_dir);
    }
}

Environment Environment::process() {
    return Environment{
        [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        user_database_home,
    };
}

Environment Environment::fixed(std::map<std::string, std::string, std::less<>> variables,
                               std::function<std::optional<std::string>()> account_home) {
    auto shared = std::make_shared<const std::map<std::string, std::string, std::less<>>>(
        std::move(variables));
    return Environment{
        [shared](std::string_view name) -> std::optional<std::string> {
            const auto found = shared->find(name);
            if (found == shared->end()) return std::nullopt;
            return found->second;
        },
        std::move(account_home),
    };
}

std::optional<std::string> Environment::non_empty(std::string_view name) const {
    auto value = variable ? variable(name) : std::nullopt;
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<fs::path> home_folder(const Environment& environment) {
    if (auto home = environment.non_empty("HOME")) return fs::path(*home);
    if (environment.account_home) {
        if (auto home = environment.account_home(); home && !home->empty()) return fs::path(*home);
    }
    return std::nullopt;
}

std::optional<fs::path> application_data_folder(const Environment& environment) {
    auto base = xdg_base_folder(environment, "XDG_DATA_HOME", ".local/share");
    if (!base) return std::nullopt;
    return *base / kApplicationName;
}

fs::path temporary_folder(const Environment& environment) {
    if (auto folder = environment.non_empty("TMPDIR")) return fs::path(*folder);
    return fs::path("/tmp");
}

support::Expected<fs::path, std::string> session_store_root(const Environment& environment) {
    if (auto root = environment.non_empty("KESTO_SESSION_DIR")) return fs::path(*root);
    if (auto folder = application_data_folder(environment)) return *folder;
    return support::unexpected(std::string(kApplicationSupportUnavailable));
}

fs::path session_store_workspaces_directory(const fs::path& root) {
    return root / "SessionStore" / "v12" / "workspaces";
}

support::Expected<SessionStoreLocation, std::string> open_session_store(
    const Environment& environment) {
    auto root = session_store_root(environment);
    if (!root) return support::unexpected(std::move(root).error());
    SessionStoreLocation location{*root, session_store_workspaces_directory(*root)};
    if (auto failure = prepare_private_directory(location.workspaces_directory)) {
        return support::unexpected("session repository initialization failed: " + *failure);
    }
    return location;
}

support::Expected<fs::path, std::string> provider_credential_directory(
    const Environment& environment) {
    auto folder = application_data_folder(environment);
    if (!folder) return support::unexpected(std::string(kApplicationSupportUnavailable));
    return *folder / "provider-credentials" / "orvanel";
}

fs::path language_service_scratch_root(const Environment& environment) {
    if (auto base = xdg_base_folder(environment, "XDG_CACHE_HOME", ".cache")) {
        return *base / kApplicationName / "language-service";
    }
    return temporary_folder(environment) / "Kesto-language-service";
}

support::Expected<WorkspaceScratch, support::FileError> workspace_scratch_directory(
    const fs::path& scratch_root, const fs::path& workspace_root) {
    const std::string& raw = workspace_root.native();
    if (raw.find('\0') != std::string::npos) {
        return support::unexpected(support::FileError{
            "realpath", workspace_root, "file name contained an unexpected NUL byte", EINVAL});
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(raw.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
        const int error = errno;
        return support::unexpected(
            support::FileError{"realpath", workspace_root, support::errno_text(error), error});
    }
    std::string canonical(resolved.get());
    const std::string digest = support::sha256_hex(canonical);
    return WorkspaceScratch{fs::path(canonical),
                            scratch_root / digest.substr(0, kScratchDigestLength)};
}

}  // namespace kesto::agent
