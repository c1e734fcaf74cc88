// Launch descriptions of language servers, and the search for projects, toolchains and server
// executables from trusted places only. Every probe runs within its caller's deadline; a probe
// process is killed when its probe is abandoned.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto-language-service/language_service_error.h"
#include "kesto-language-service/server_registry.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/deadline.h"
#include "kesto-support/expected.h"

namespace kesto::lsp {

enum class ServerSource { Managed, XcodeToolchain, RustupToolchain, UserPath };

// "managed", "xcodeToolchain", "rustupToolchain", "userPath".
std::string_view server_source_name(ServerSource source);

// How one server is launched.
struct ServerProfile {
    std::filesystem::path binary;  // canonical
    std::vector<std::string> arguments;
    ServerSource source = ServerSource::UserPath;
    std::optional<std::string> version;  // managed installs
    std::optional<std::filesystem::path> runtime_directory;
    std::optional<std::string> python_path;
    std::optional<std::filesystem::path> cargo_registry_cache;
    std::optional<std::filesystem::path> cargo_git_cache;
};

enum class ProjectKind { Swift = 0, Cargo = 1 };

// A document's project as one server sees it.
struct ProjectContext {
    std::filesystem::path root;
    std::filesystem::path toolchain_bin;
    std::optional<std::filesystem::path> manifest;
    ProjectKind kind = ProjectKind::Cargo;

    friend bool operator==(const ProjectContext&, const ProjectContext&) = default;
};

struct ServerConfig {
    SemanticServerId id = SemanticServerId::Clangd;
    bool managed_install_supported = false;
};

// What the probes read of the agent core's environment, and what they pass on to the programs
// that inherit it.
struct ProbeEnvironment {
    std::vector<std::pair<std::string, std::string>> variables;

    static ProbeEnvironment current();
    std::optional<std::string> get(std::string_view name) const;
};

// Bounds every probe: its caller's deadline and cancellation.
struct ProbeLimits {
    support::Deadline deadline;
    const support::CancellationToken* token = &support::CancellationToken::none();
};

// The managed installation root ($XDG_DATA_HOME/Kesto/language-servers), or none without a home.
std::optional<std::filesystem::path> managed_root(const ProbeEnvironment& env);

// A managed install of the server, nothing when none may be used or none is there, or an error.
support::Expected<std::optional<ServerProfile>, LanguageServiceError> resolve_managed(
    const ServerConfig& config, const std::optional<std::string>& version,
    const std::filesystem::path& root);

// rust-analyzer in a Rust toolchain's bin folder.
support::Expected<ServerProfile, LanguageServiceError> resolve_rust_analyzer(
    const std::filesystem::path& toolchain_bin);

// The first of `names` found on PATH and the fixed user folders, with the folder of the first of
// `runtime_names` found the same way.
support::Expected<ServerProfile, LanguageServiceError> resolve_from_search_paths(
    SemanticServerId id, const std::vector<std::string>& names,
    const std::vector<std::string>& runtime_names, const ProbeEnvironment& env);

// The user's Cargo registry and git caches, when they are where they belong.
std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>>
resolve_cargo_cache(const ProbeEnvironment& env);

// The Cargo project of a document, with the toolchain rustup selects for it.
support::Expected<ProjectContext, LanguageServiceError> discover_rust_project(
    const std::filesystem::path& workspace_root, const std::string& relative_path,
    const std::filesystem::path& scratch, const ProbeEnvironment& env, ProbeLimits limits);

// The Swift discovery for sourcekit-lsp, the Rust discovery for any other server.
support::Expected<ProjectContext, LanguageServiceError> discover_project(
    const ServerConfig& config, const std::filesystem::path& workspace_root,
    const std::string& relative_path, const std::filesystem::path& scratch,
    const ProbeEnvironment& env, ProbeLimits limits);

// The server's launch profile, in the order toolchain, managed install, platform search, with a
// copy of the project context.
support::Expected<std::pair<ServerProfile, std::optional<ProjectContext>>, LanguageServiceError>
resolve_server_binary(const ServerConfig& config, const std::optional<std::string>& managed_version,
                      const std::optional<ProjectContext>& context, const ProbeEnvironment& env);

}  // namespace kesto::lsp
