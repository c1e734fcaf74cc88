#pragma once

// Where the agent core keeps its data: the session store root and its workspaces directory, the
// provider credential directory and the per-workspace scratch directories of the language
// service. Everything read from the process's surroundings comes through an Environment, so that
// tests can describe one without touching the real environment or home folder.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kesto-support/expected.h"
#include "kesto-support/files.h"

namespace kesto::agent {

inline constexpr std::string_view kApplicationSupportUnavailable =
    "application support directory is unavailable";

// The home folder of the current user's entry in the user database, or nothing when there is no
// entry or its home folder is empty.
std::optional<std::string> user_database_home();

struct Environment {
    // The value of an environment variable, or nothing when it is not set.
    std::function<std::optional<std::string>(std::string_view name)> variable;
    // The home folder from the user database (user_database_home for the real process).
    std::function<std::optional<std::string>()> account_home;

    // The process's own environment and user database.
    static Environment process();
    // Exactly `variables`; the home folder from the user database comes from `account_home`.
    static Environment fixed(
        std::map<std::string, std::string, std::less<>> variables,
        std::function<std::optional<std::string>()> account_home = user_database_home);

    // The variable's value when it is set and not empty.
    std::optional<std::string> non_empty(std::string_view name) const;
};

// `HOME` when set and not empty, else the user database's home folder when not empty.
std::optional<std::filesystem::path> home_folder(const Environment& environment);

// The application data folder: `XDG_DATA_HOME` (when set to an absolute path) joined with
// "Kesto", else the home folder joined with ".local/share/Kesto"; nothing without a home folder.
std::optional<std::filesystem::path> application_data_folder(const Environment& environment);

// The system's temporary folder: `TMPDIR` when set and not empty, else "/tmp".
std::filesystem::path temporary_folder(const Environment& environment);

// `KESTO_SESSION_DIR` unchanged when set and not empty, else the application data folder.
// Fails with kApplicationSupportUnavailable.
support::Expected<std::filesystem::path, std::string> session_store_root(
    const Environment& environment);

// The root joined with "SessionStore/v12/workspaces".
std::filesystem::path session_store_workspaces_directory(const std::filesystem::path& root);

struct SessionStoreLocation {
    std::filesystem::path root;
    std::filesystem::path workspaces_directory;
};

// Settles the session store root and prepares its workspaces directory as a private directory:
// created with its missing parents, required to be a real directory (not a symbolic link), its
// permission bits set to 0700. Fails with kApplicationSupportUnavailable or with
// "session repository initialization failed: " and the store error's display text. The session
// repository is then created over `root`.
support::Expected<SessionStoreLocation, std::string> open_session_store(
    const Environment& environment);

// The application data folder joined with "provider-credentials/orvanel"; `KESTO_SESSION_DIR`
// does not move it. Only computes the path: the credential store creates the directory. Fails with
// kApplicationSupportUnavailable.
support::Expected<std::filesystem::path, std::string> provider_credential_directory(
    const Environment& environment);

// The language service's scratch root: `XDG_CACHE_HOME` (when set to an absolute path) joined with
// "Kesto", else the home folder joined with ".cache/Kesto", then "language-service"; without a
// home folder the temporary folder joined with "Kesto-language-service". Creates nothing.
std::filesystem::path language_service_scratch_root(const Environment& environment);

struct WorkspaceScratch {
    std::filesystem::path canonical_root;  // the workspace root as the system resolves it
    std::filesystem::path directory;       // the workspace's scratch directory
};

// Resolves the workspace root (links, "." and ".."; it must exist) and names its scratch
// directory: `scratch_root` joined with the first 24 lowercase hexadecimal digits of the SHA-256
// of the canonical path's bytes. Creates nothing. A path holding a NUL byte fails with the message
// "file name contained an unexpected NUL byte"; any other failure carries the system's error.
support::Expected<WorkspaceScratch, support::FileError> workspace_scratch_directory(
    const std::filesystem::path& scratch_root, const std::filesystem::path& workspace_root);

}  // namespace kesto::agent
