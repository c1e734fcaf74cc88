#include "kesto-language-service/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kesto-language-service/path_within.h"
#include "kesto-support/posix.h"
#include "kesto-support/subprocess.h"

extern char** environ;

namespace kesto::lsp {

namespace fs = std::filesystem;
using support::Expected;
using support::unexpected;
using Kind = LanguageServiceError::Kind;

std::string_view server_source_name(ServerSource source) {
    switch (source) {
        case ServerSource::Managed:
            return "managed";
        case ServerSource::XcodeToolchain:
            return "xcodeToolchain";
        case ServerSource::RustupToolchain:
            return "rustupToolchain";
        case ServerSource::UserPath:
            break;
    }
    return "userPath";
}

ProbeEnvironment ProbeEnvironment::current() {
    ProbeEnvironment env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        env.variables.emplace_back(std::string(text.substr(0, equals)),
                                   std::string(text.substr(equals + 1)));
    }
    return env;
}

std::optional<std::string> ProbeEnvironment::get(std::string_view name) const {
    for (const auto& [key, value] : variables) {
        if (key == name) return value;
    }
    return std::nullopt;
}

namespace {

LanguageServiceError error(Kind kind, std::string detail = {}) {
    return {kind, std::move(detail)};
}
LanguageServiceError not_installed(SemanticServerId id) {
    return error(Kind::NotInstalled, std::string(server_error_name(id)));
}
LanguageServiceError toolchain_error() {
    return error(Kind::ToolchainUnavailable);
}
LanguageServiceError outside_error() {
    return error(Kind::UriOutsideWorkspace);
}
LanguageServiceError io_error(const std::error_code& code) {
    return error(Kind::Io, code.message());
}

std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

// A regular file (links followed) with an execute bit.
bool executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::vector<fs::path> search_folders(const ProbeEnvironment& env) {
    std::vector<fs::path> candidates;
    if (const auto path = env.get("PATH")) {
        std::string_view rest(*path);
        while (true) {
            const auto colon = rest.find(':');
            const auto entry = rest.substr(0, colon);
            if (!entry.empty()) candidates.emplace_back(entry);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
        candidates.emplace_back(fixed);
    }
    if (const auto home = env.get("HOME")) {
        for (const char* sub : {".local/bin", ".npm-global/bin", "go/bin"}) {
            candidates.push_back(fs::path(*home) / sub);
        }
    }
    std::vector<fs::path> out;
    for (auto& folder : candidates) {
        bool seen = false;
        for (const auto& kept : out) seen = seen || same_path(kept, folder);
        if (!seen) out.push_back(std::move(folder));
    }
    return out;
}

std::optional<fs::path> contained_child(const fs::path& folder, const std::string& name) {
    const auto child = resolved(folder / name);
    if (!child || !path_within(*child, folder) || child->filename() != name) return std::nullopt;
    return child;
}

bool valid_managed_version(const std::string& version) {
    if (version.empty() || version.size() > 64) return false;
    for (const char c : version) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string trimmed(std::string text) {
    const char* space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// One probe process: its output when it exits with status 0 and writes at most 4096 bytes.
enum class ProbeFailure { Start, Failed };
constexpr std::size_t kProbeOutputLimit = 4096;

Expected<std::string, std::variant<ProbeFailure, LanguageServiceError>> run_probe(
    support::SubprocessOptions options, const ProbeLimits& limits) {
    using Failure = std::variant<ProbeFailure, LanguageServiceError>;
    options.stdin_mode = support::StdioMode::Null;
    options.stderr_mode = support::StdioMode::Null;
    options.stdout_mode = support::StdioMode::Pipe;
    options.new_process_group = true;
    // Dropped (and so killed with its group) on every way out.
    auto child = support::Subprocess::start(options);
    if (!child) return unexpected(Failure(ProbeFailure::Start));
    const auto interrupted = [](const support::ProcessError& e) -> std::optional<Failure> {
        if (e.kind == support::ProcessError::Kind::TimedOut)
            return Failure(LanguageServiceError::timed_out());
        if (e.kind == support::ProcessError::Kind::Cancelled)
            return Failure(LanguageServiceError::cancelled());
        return std::nullopt;
    };
    auto output = child->read_all(limits.deadline, *limits.token, kProbeOutputLimit + 1);
    if (!output) {
        if (auto stop = interrupted(output.error())) return unexpected(std::move(*stop));
        return unexpected(Failure(ProbeFailure::Failed));
    }
    auto status = child->wait(limits.deadline, *limits.token);
    if (!status) {
        if (auto stop = interrupted(status.error())) return unexpected(std::move(*stop));
        return unexpected(Failure(ProbeFailure::Failed));
    }
    if (!status->success() || output->standard_output.size() > kProbeOutputLimit) {
        return unexpected(Failure(ProbeFailure::Failed));
    }
    return std::move(output->standard_output);
}

}  // namespace

bool operator==(const ProjectContext& a, const ProjectContext& b) {
    const auto equal = [](const fs::path& x, const fs::path& y) {
        return x.native() == y.native() || same_path(x, y);
    };
    if (a.server != b.server || !equal(a.root, b.root) ||
        !equal(a.toolchain_dir, b.toolchain_dir)) {
        return false;
    }
    if (a.manifest.has_value() != b.manifest.has_value()) return false;
    return !a.manifest || equal(*a.manifest, *b.manifest);
}

bool same_project(const std::optional<ProjectContext>& a, const std::optional<ProjectContext>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

void ServerProfile::append_safe_args(ServerLaunch& launch, const fs::path& scratch) const {
    auto& args = launch.args;
    switch (server) {
        case SemanticServerId::SourcekitLsp: {
            const bool package = trusted && launch.project && launch.project->manifest;
            args.insert(args.end(),
                        {"--scratch-path", (scratch / "build").string(), "--generated-files-path",
                         (scratch / "generated").string(), "--default-workspace-type",
                         package ? "swiftPM" : "compilationDatabase",
                         "--compilation-db-search-path", ".kesto-no-build-database"});
            break;
        }
        case SemanticServerId::RustAnalyzer:
            break;
        case SemanticServerId::Clangd:
            args.insert(args.end(),
                        {"--enable-config=false", "--background-index=false", "--clang-tidy=false",
                         "--pch-storage=memory", "--offset-encoding=utf-16",
                         "--limit-references=100", "--limit-results=100", "--log=error"});
            break;
        case SemanticServerId::Pyright:
        case SemanticServerId::TypeScriptLanguageServer:
            args.emplace_back("--stdio");
            break;
        case SemanticServerId::Gopls:
            args.emplace_back("serve");
            break;
    }
}

std::optional<nlohmann::json> ServerProfile::initialization_options(
    const std::optional<ProjectContext>& project) const {
    using nlohmann::json;
    if (server == SemanticServerId::SourcekitLsp) return json{{"backgroundIndexing", false}};
    if (server != SemanticServerId::RustAnalyzer) return std::nullopt;
    json options = {
        {"cargo",
         {{"autoreload", true},
          {"buildScripts", {{"enable", trusted}, {"overrideCommand", nullptr}}},
          {"extraArgs", trusted ? json{"--offline", "--locked"} : json{"--offline"}},
          {"extraEnv", {{"CARGO_NET_OFFLINE", "true"}}}}},
        {"checkOnSave", trusted},
        {"check", {{"overrideCommand", nullptr}}},
        {"diagnostics", {{"enable", trusted}}},
        {"files", {{"watcher", "server"}}},
        {"procMacro", {{"enable", trusted}, {"attributes", {{"enable", trusted}}}}},
        {"rustfmt", {{"overrideCommand", nullptr}}},
        {"workspace", {{"discoverConfig", nullptr}}},
    };
    if (project && project->manifest)
        options["linkedProjects"] = json::array({project->manifest->string()});
    return options;
}

fs::path scratch_root(const ProbeEnvironment& env) {
    if (const auto xdg = env.get("XDG_CACHE_HOME");
        xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
        return fs::path(*xdg) / "Kesto" / "language-service";
    }
    if (const auto home = env.get("HOME"); home && !home->empty()) {
        return fs::path(*home) / ".cache" / "Kesto" / "language-service";
    }
    std::error_code ec;
    auto temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return temp / "Kesto-language-service";
}

std::optional<fs::path> trusted_developer_dir(const ProbeEnvironment& env) {
    const auto text = env.get("DEVELOPER_DIR");
    if (!text) return std::nullopt;
    const auto real = resolved(*text);
    if (!real || !real->is_absolute()) return std::nullopt;
    for (const char* trusted : {"/Applications/", "/Library/Developer/CommandLineTools/"}) {
        if (path_within(*real, trusted)) return real;
    }
    return std::nullopt;
}

Expected<void, LanguageServiceError> validate_swift_configuration(const fs::path& workspace_root,
                                                                  const fs::path& start) {
    for (fs::path folder = start; path_within(folder, workspace_root);
         folder = folder.parent_path()) {
        for (const char* entry : {".sourcekit-lsp/config.json", "buildServer.json", ".bsp"}) {
            struct stat info {};
            if (::lstat((folder / entry).c_str(), &info) == 0) {
                return unexpected(error(Kind::InvalidWorkspacePath,
                                        "Swift project configuration overrides the fixed analysis "
                                        "profile; external build server configuration is not "
                                        "supported"));
            }
        }
        if (!folder.has_parent_path() || folder == folder.parent_path()) break;
    }
    return {};
}

std::optional<fs::path> managed_root(const ProbeEnvironment& env) {
    fs::path data;
    if (const auto xdg = env.get("XDG_DATA_HOME");
        xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
        data = *xdg;
    } else if (const auto home = env.get("HOME"); home && !home->empty()) {
        data = fs::path(*home) / ".local/share";
    } else {
        return std::nullopt;
    }
    return data / "Kesto" / "language-servers";
}

Expected<std::optional<ServerLaunch>, LanguageServiceError> resolve_managed(
    const ServerProfile& config, const std::optional<std::string>& version, const fs::path& root) {
    if (!config.managed_install_supported) return std::optional<ServerLaunch>();
    const std::string id(server_id_name(config.server));
    const fs::path folder = root / id;
    if (version && !valid_managed_version(*version)) {
        return unexpected(error(Kind::InvalidWorkspacePath, "invalid managed server version"));
    }
    const fs::path install = version ? folder / *version / "x86_64" : folder / "current";
    const fs::path candidate = install / "bin" / id;
    if (!regular_file(candidate)) return std::optional<ServerLaunch>();
    std::error_code ec;
    const auto real_folder = fs::canonical(folder, ec);
    if (ec) return unexpected(io_error(ec));
    const auto real_candidate = fs::canonical(candidate, ec);
    if (ec) return unexpected(io_error(ec));
    const auto below = path_below(real_candidate, real_folder);
    if (!below || below->empty() || real_candidate.filename() != id) {
        return unexpected(
            error(Kind::ProcessFailed, "managed language-server path failed validation"));
    }
    ServerLaunch profile;
    profile.program = real_candidate;
    profile.source = ServerSource::Managed;
    if (version) {
        profile.version = *version;
    } else {
        profile.version = below->begin()->string();
    }
    return std::optional<ServerLaunch>(std::move(profile));
}

Expected<ServerLaunch, LanguageServiceError> resolve_rust_analyzer(const fs::path& toolchain_dir) {
    const fs::path candidate = toolchain_dir / "rust-analyzer";
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) {
        if (errno == ENOENT) return unexpected(not_installed(SemanticServerId::RustAnalyzer));
        return unexpected(toolchain_error());
    }
    const auto real = resolved(candidate);
    if (!real || !same_path(real->parent_path(), toolchain_dir) || !executable_file(*real)) {
        return unexpected(toolchain_error());
    }
    ServerLaunch profile;
    profile.program = *real;
    profile.source = ServerSource::RustupToolchain;
    return profile;
}

Expected<ServerLaunch, LanguageServiceError> resolve_from_search_paths(
    SemanticServerId id, const std::vector<std::string>& names,
    const std::vector<std::string>& runtime_names, const ProbeEnvironment& env) {
    const auto folders = search_folders(env);
    const auto find = [](const fs::path& candidate) -> std::optional<fs::path> {
        if (!executable_file(candidate)) return std::nullopt;
        return resolved(candidate);
    };
    std::optional<fs::path> program;
    for (const auto& folder : folders) {
        for (const auto& name : names) {
            if ((program = find(folder / name))) break;
        }
        if (program) break;
    }
    if (!program) return unexpected(not_installed(id));
    ServerLaunch profile;
    profile.program = *program;
    profile.source = ServerSource::UserPath;
    for (const auto& name : runtime_names) {
        for (const auto& folder : folders) {
            if (const auto tool = find(folder / name)) {
                profile.runtime_dir = tool->parent_path();
                break;
            }
        }
        if (profile.runtime_dir) break;
    }
    return profile;
}

std::pair<std::optional<fs::path>, std::optional<fs::path>> resolve_cargo_cache(
    const ProbeEnvironment& env) {
    const auto home_text = env.get("HOME");
    if (!home_text) return {};
    const auto home = resolved(*home_text);
    if (!home) return {};
    const auto cargo = resolved(*home / ".cargo");
    if (!cargo || !path_within(*cargo, *home) || cargo->filename() != ".cargo") return {};
    return {contained_child(*cargo, "registry"), contained_child(*cargo, "git")};
}

Expected<ProjectContext, LanguageServiceError> discover_rust_project(
    const fs::path& workspace_root, const std::string& relative_path, const fs::path& scratch,
    const ProbeEnvironment& env, ProbeLimits limits) {
    const auto home_text = env.get("HOME");
    if (!home_text) return unexpected(toolchain_error());
    const fs::path home(*home_text);
    if (!plain_relative_path(relative_path)) {
        return unexpected(error(Kind::InvalidWorkspacePath, relative_path));
    }
    std::error_code ec;
    const auto root = fs::canonical(workspace_root, ec);
    if (ec) return unexpected(io_error(ec));
    const auto start = fs::canonical((workspace_root / relative_path).parent_path(), ec);
    if (ec) return unexpected(io_error(ec));
    if (!path_within(start, root)) return unexpected(outside_error());

    // The toolchain rustup selects for the document's folder.
    support::SubprocessOptions rustup;
    rustup.program = (home / ".cargo/bin/rustup").string();
    rustup.arguments = {"which", "cargo"};
    rustup.working_directory = start.string();
    std::vector<std::pair<std::string, std::string>> inherited;
    for (const auto& [key, value] : env.variables) {
        if (key != "RUSTUP_TOOLCHAIN" && key != "RUSTUP_AUTO_INSTALL" && key != "RUSTUP_HOME") {
            inherited.emplace_back(key, value);
        }
    }
    inherited.emplace_back("RUSTUP_AUTO_INSTALL", "0");
    inherited.emplace_back("RUSTUP_HOME", (home / ".rustup").string());
    rustup.environment = std::move(inherited);
    auto which = run_probe(rustup, limits);
    if (!which) {
        if (const auto* stop = std::get_if<LanguageServiceError>(&which.error()))
            return unexpected(*stop);
        return unexpected(toolchain_error());
    }
    const auto toolchains = resolved(home / ".rustup/toolchains");
    const auto cargo = resolved(trimmed(std::move(*which)));
    if (!toolchains || !cargo || !path_within(*cargo, *toolchains) ||
        cargo->filename() != "cargo" || !cargo->has_parent_path()) {
        return unexpected(toolchain_error());
    }
    const fs::path bin = cargo->parent_path();
    const auto rustc = resolved(bin / "rustc");
    if (!rustc || !same_path(rustc->parent_path(), bin)) return unexpected(toolchain_error());

    bool has_manifest = false;
    for (fs::path folder = start;; folder = folder.parent_path()) {
        if (regular_file(folder / "Cargo.toml")) {
            has_manifest = true;
            break;
        }
        if (same_path(folder, root) || !folder.has_parent_path() || folder == folder.parent_path())
            break;
    }
    if (!has_manifest)
        return ProjectContext{start, bin, std::nullopt, SemanticServerId::RustAnalyzer};

    support::SubprocessOptions locate;
    locate.program = (bin / "cargo").string();
    locate.arguments = {"locate-project", "--workspace", "--message-format", "plain"};
    locate.working_directory = start.string();
    locate.environment = std::vector<std::pair<std::string, std::string>>{
        {"PATH", bin.string() + ":/usr/bin:/bin"},
        {"HOME", (scratch / "home").string()},
        {"CARGO_HOME", (scratch / "cargo-home").string()},
        {"CARGO_NET_OFFLINE", "true"},
    };
    auto located = run_probe(locate, limits);
    if (!located) {
        if (const auto* stop = std::get_if<LanguageServiceError>(&located.error()))
            return unexpected(*stop);
        if (std::get<ProbeFailure>(located.error()) == ProbeFailure::Start) {
            return unexpected(toolchain_error());
        }
        return unexpected(error(Kind::ProcessFailed, "Rust project discovery failed"));
    }
    const auto manifest = resolved(trimmed(std::move(*located)));
    if (!manifest) return unexpected(error(Kind::ProcessFailed, "Rust project discovery failed"));
    if (!path_within(*manifest, root) || manifest->filename() != "Cargo.toml" ||
        !manifest->has_parent_path()) {
        return unexpected(outside_error());
    }
    return ProjectContext{manifest->parent_path(), bin, *manifest, SemanticServerId::RustAnalyzer};
}

namespace {

// The platform's lookup of sourcekit-lsp and clangd: by name on the search path.
Expected<ServerLaunch, LanguageServiceError> locate_platform_tool(SemanticServerId id,
                                                                  const ProbeEnvironment& env) {
    return resolve_from_search_paths(id, {std::string(server_id_name(id))}, {}, env);
}

Expected<ProjectContext, LanguageServiceError> discover_swift_project(
    const fs::path& workspace_root, const std::string& relative_path, const ProbeEnvironment& env) {
    const fs::path joined = workspace_root / relative_path;
    if (!joined.has_parent_path()) return unexpected(outside_error());
    std::error_code ec;
    const auto root = fs::canonical(workspace_root, ec);
    if (ec) return unexpected(io_error(ec));
    const auto start = fs::canonical(joined.parent_path(), ec);
    if (ec) return unexpected(io_error(ec));
    if (!path_within(start, root)) return unexpected(outside_error());
    auto tool = locate_platform_tool(SemanticServerId::SourcekitLsp, env);
    if (!tool) return unexpected(std::move(tool).error());
    ProjectContext context{start, {}, std::nullopt, SemanticServerId::SourcekitLsp};
    for (fs::path folder = start; path_within(folder, root); folder = folder.parent_path()) {
        if (regular_file(folder / "Package.swift")) {
            const auto manifest = fs::canonical(folder / "Package.swift", ec);
            if (ec) return unexpected(io_error(ec));
            if (!path_within(manifest, folder)) return unexpected(outside_error());
            context.root = folder;
            context.manifest = manifest;
            break;
        }
        if (folder == folder.parent_path()) break;
    }
    if (!tool->program.has_parent_path()) return unexpected(toolchain_error());
    context.toolchain_dir = tool->program.parent_path();
    return context;
}

}  // namespace

Expected<ProjectContext, LanguageServiceError> discover_project(
    const ServerProfile& config, const fs::path& workspace_root, const std::string& relative_path,
    const fs::path& scratch, const ProbeEnvironment& env, ProbeLimits limits) {
    if (config.server == SemanticServerId::SourcekitLsp) {
        return discover_swift_project(workspace_root, relative_path, env);
    }
    return discover_rust_project(workspace_root, relative_path, scratch, env, limits);
}

Expected<ServerLaunch, LanguageServiceError> resolve_server_launch(
    const ServerProfile& config, const std::optional<std::string>& managed_version,
    const std::optional<ProjectContext>& context, const ProbeEnvironment& env) {
    const auto root = managed_root(env);
    std::optional<ServerLaunch> found;
    if (config.server == SemanticServerId::RustAnalyzer) {
        if (!context) return unexpected(toolchain_error());
        auto toolchain = resolve_rust_analyzer(context->toolchain_dir);
        if (toolchain) {
            found = std::move(*toolchain);
        } else if (toolchain.error().kind != Kind::NotInstalled) {
            return unexpected(std::move(toolchain).error());
        }
    }
    if (!found && root) {
        auto managed = resolve_managed(config, managed_version, *root);
        if (!managed) return unexpected(std::move(managed).error());
        found = std::move(*managed);
    }
    if (!found) {
        Expected<ServerLaunch, LanguageServiceError> searched =
            unexpected(not_installed(config.server));
        switch (config.server) {
            case SemanticServerId::RustAnalyzer:
                break;
            case SemanticServerId::SourcekitLsp:
            case SemanticServerId::Clangd:
                searched = locate_platform_tool(config.server, env);
                break;
            case SemanticServerId::Pyright:
                searched = resolve_from_search_paths(
                    config.server, {"pyright-langserver", "basedpyright-langserver"},
                    {"node", "python3"}, env);
                break;
            case SemanticServerId::TypeScriptLanguageServer:
                searched = resolve_from_search_paths(config.server, {"typescript-language-server"},
                                                     {"node"}, env);
                break;
            case SemanticServerId::Gopls:
                searched = resolve_from_search_paths(config.server, {"gopls"}, {"go"}, env);
                break;
        }
        if (!searched) return unexpected(std::move(searched).error());
        found = std::move(*searched);
    }
    if (config.server == SemanticServerId::RustAnalyzer) {
        found->runtime_dir = context->toolchain_dir;
        std::tie(found->cargo_registry, found->cargo_git) = resolve_cargo_cache(env);
    }
    if (config.server == SemanticServerId::SourcekitLsp && context &&
        !same_path(found->program.parent_path(), context->toolchain_dir)) {
        return unexpected(toolchain_error());
    }
    found->project = context;
    return std::move(*found);
}

}  // namespace kesto::lsp
