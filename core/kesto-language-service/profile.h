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

#include <nlohmann/json.hpp>

namespace kesto::lsp {

enum class ServerSource { Managed, XcodeToolchain, RustupToolchain, UserPath };

// "managed", "xcodeToolchain", "rustupToolchain", "userPath".
std::string_view server_source_name(ServerSource source);

// A document's project as one development server sees it.
struct ProjectContext {
    std::filesystem::path root;
    std::filesystem::path toolchain_dir;
    std::optional<std::filesystem::path> manifest;
    SemanticServerId server = SemanticServerId::RustAnalyzer;
};

// Equal servers, roots, manifests and toolchain folders; paths compare byte for byte or
// component by component.
bool operator==(const ProjectContext& a, const ProjectContext& b);
bool same_project(const std::optional<ProjectContext>& a, const std::optional<ProjectContext>& b);

// How one server is launched: the resolved, pinned executable and what its environment needs.
struct ServerLaunch {
    std::filesystem::path program;  // canonical
    std::vector<std::string> args;
    ServerSource source = ServerSource::UserPath;
    std::optional<std::filesystem::path> runtime_dir;
    std::optional<std::filesystem::path> python_site_packages;
    std::optional<std::filesystem::path> cargo_registry;
    std::optional<std::filesystem::path> cargo_git;
    std::optional<ProjectContext> project;
    std::optional<std::string> version;  // managed installs
};

// What selects everything fixed about a session.
struct ServerProfile {
    bool managed_install_supported = false;
    bool trusted = false;
    SemanticServerId server = SemanticServerId::Clangd;

    // Appends the server's fixed arguments to `launch.args`.
    void append_safe_args(ServerLaunch& launch, const std::filesystem::path& scratch) const;
    // The `initializationOptions` of the server, or nothing to leave them out.
    std::optional<nlohmann::json> initialization_options(
        const std::optional<ProjectContext>& project) const;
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
// The scratch root ($XDG_CACHE_HOME/Kesto/language-service), or the temporary folder's
// Kesto-language-service without a home.
std::filesystem::path scratch_root(const ProbeEnvironment& env);
// DEVELOPER_DIR resolved, when it lies in a trusted developer folder.
std::optional<std::filesystem::path> trusted_developer_dir(const ProbeEnvironment& env);
// Refuses a Swift project whose folders, up to the workspace root, carry a language-server or
// build-server configuration of their own.
support::Expected<void, LanguageServiceError> validate_swift_configuration(
    const std::filesystem::path& workspace_root, const std::filesystem::path& start);

// A managed install of the server, nothing when none may be used or none is there, or an error.
support::Expected<std::optional<ServerLaunch>, LanguageServiceError> resolve_managed(
    const ServerProfile& config, const std::optional<std::string>& version,
    const std::filesystem::path& root);

// rust-analyzer in a Rust toolchain's bin folder.
support::Expected<ServerLaunch, LanguageServiceError> resolve_rust_analyzer(
    const std::filesystem::path& toolchain_dir);

// The first of `names` found on PATH and the fixed user folders, with the folder of the first of
// `runtime_names` found the same way.
support::Expected<ServerLaunch, LanguageServiceError> resolve_from_search_paths(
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
    const ServerProfile& config, const std::filesystem::path& workspace_root,
    const std::string& relative_path, const std::filesystem::path& scratch,
    const ProbeEnvironment& env, ProbeLimits limits);

// The server's launch record, in the order toolchain, managed install, platform search, with a
// copy of the project context.
support::Expected<ServerLaunch, LanguageServiceError> resolve_server_launch(
    const ServerProfile& config, const std::optional<std::string>& managed_version,
    const std::optional<ProjectContext>& context, const ProbeEnvironment& env);

}  // namespace kesto::lsp
