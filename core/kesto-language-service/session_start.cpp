// The start of a language-server session: scratch folders, the child in its cleared
// environment, and the initialize handshake.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "kesto-language-service/session.h"

namespace kesto::lsp {

namespace fs = std::filesystem;
using support::Expected;
using support::unexpected;
using Kind = LanguageServiceError::Kind;

namespace {

LanguageServiceError io(const std::error_code& code) {
    return {Kind::Io, code.message()};
}

// Session generations are process-wide; a failed start takes none.
std::atomic<std::uint64_t> next_generation{1};

std::uint64_t take_generation() {
    std::uint64_t current = next_generation.load();
    while (current != std::numeric_limits<std::uint64_t>::max() &&
           !next_generation.compare_exchange_weak(current, current + 1)) {
    }
    return current;
}

bool same_components(const fs::path& a, const fs::path& b) {
    return a.native() == b.native() || a.lexically_normal() == b.lexically_normal();
}

}  // namespace

Expected<void, LanguageServiceError> create_scratch_folders(const fs::path& scratch) {
    for (const char* sub :
         {"", "home", "tmp", "cache", "cargo-home", "cargo-target", "build", "generated"}) {
        std::error_code ec;
        const auto folder = *sub ? scratch / sub : scratch;
        fs::create_directories(folder, ec);
        if (ec) return unexpected(io(ec));
    }
    return {};
}

Expected<void, LanguageServiceError> link_cache_folder(const fs::path& link,
                                                       const std::optional<fs::path>& target) {
    std::error_code ec;
    const auto status = fs::symlink_status(link, ec);
    if (!ec && fs::exists(status)) {
        if (fs::is_symlink(status) && target) {
            const auto text = fs::read_symlink(link, ec);
            if (!ec && same_components(text, *target)) return {};
        }
        fs::remove_all(link, ec);
        if (ec) return unexpected(io(ec));
    }
    if (target) {
        fs::create_directory_symlink(*target, link, ec);
        if (ec) return unexpected(io(ec));
    }
    return {};
}

Expected<std::shared_ptr<ServerSession>, LanguageServiceError> ServerSession::start(
    const fs::path& workspace_root, const fs::path& scratch, ServerLaunch launch,
    const support::CancellationToken& cancel, const ServerProfile& profile, LogSink log) {
    if (cancel.is_cancelled()) return unexpected(LanguageServiceError::cancelled());
    if (auto made = create_scratch_folders(scratch); !made)
        return unexpected(std::move(made).error());
    if (auto linked = link_cache_folder(scratch / "cargo-home" / "registry", launch.cargo_registry);
        !linked) {
        return unexpected(std::move(linked).error());
    }
    if (auto linked = link_cache_folder(scratch / "cargo-home" / "git", launch.cargo_git);
        !linked) {
        return unexpected(std::move(linked).error());
    }
    if (cancel.is_cancelled()) return unexpected(LanguageServiceError::cancelled());
    profile.append_safe_args(launch, scratch);
    const fs::path working = launch.project ? launch.project->root : workspace_root;

    auto diagnostics = std::make_shared<Diagnostics>(workspace_root);
    if (profile.server == SemanticServerId::SourcekitLsp) diagnostics->serve_sourcekit();

    SessionLaunch spawn_launch;
    spawn_launch.server = launch;
    spawn_launch.working_directory = working;
    spawn_launch.scratch = scratch;
    spawn_launch.developer_dir = trusted_developer_dir(ProbeEnvironment::current());
    spawn_launch.editor = profile.trusted;
    spawn_launch.health_switch = profile.server == SemanticServerId::RustAnalyzer;
    spawn_launch.diagnostics = diagnostics;
    spawn_launch.log = log;
    auto spawned = spawn(std::move(spawn_launch));
    if (!spawned) return unexpected(std::move(spawned).error());
    std::shared_ptr<ServerSession> session = std::move(*spawned);
    // Every failure from here drops the session, whose destructor stops its tasks and kills the
    // server's process group.

    if (!working.is_absolute()) {
        return unexpected(LanguageServiceError{Kind::InvalidWorkspacePath, "workspace root URI"});
    }
    const auto root_uri = directory_uri(working);
    nlohmann::json params = {
        {"processId", static_cast<std::int64_t>(::getpid())},
        {"rootUri", root_uri},
        {"workspaceFolders", {{{"uri", root_uri}, {"name", "workspace"}}}},
        {"clientInfo", {{"name", "Kesto"}, {"version", "0.1.0"}}},
        {"capabilities", editor::client_capabilities(profile.server, profile.trusted)},
    };
    if (auto options = profile.initialization_options(launch.project)) {
        params["initializationOptions"] = std::move(*options);
    }
    auto initialize = session->socket().send_raw("initialize", std::move(params));
    initialize.wait(support::Deadline::after(kInitializeLimit), {&cancel, &session->token()});
    if (cancel.is_cancelled()) return unexpected(LanguageServiceError::cancelled());
    std::optional<support::Expected<nlohmann::json, ClientError>> answer;
    if (initialize.ready()) answer = initialize.take();
    if (!answer || !*answer) {
        // A framework failure other than an error reply means the connection ended.
        const bool ended = answer && answer->error().kind != ClientError::Kind::Server;
        if (ended || session->token().is_cancelled()) {
            return unexpected(LanguageServiceError::process_failed(
                "language server exited during initialization"));
        }
        if (!answer) return unexpected(LanguageServiceError::timed_out());
        return unexpected(map_lsp_error(answer->error(), "initialize"));
    }
    const nlohmann::json& result = **answer;
    const nlohmann::json capabilities = result.is_object() && result.contains("capabilities")
                                            ? result["capabilities"]
                                            : nlohmann::json::object();
    if (capabilities.is_object() && capabilities.contains("positionEncoding")) {
        const auto& encoding = capabilities["positionEncoding"];
        if (!encoding.is_string() || encoding.get<std::string>() != "utf-16") {
            return unexpected(LanguageServiceError{
                Kind::ProtocolFailed, "server selected a non-UTF-16 position encoding"});
        }
    }
    if (cancel.is_cancelled()) return unexpected(LanguageServiceError::cancelled());
    auto semantic = lsp::semantic_capabilities(capabilities);
    if (profile.server != SemanticServerId::SourcekitLsp &&
        profile.server != SemanticServerId::RustAnalyzer) {
        semantic.document_symbols = false;
        semantic.hover = false;
        semantic.workspace_symbols = false;
    }
    if (!session->socket().notify("initialized", nlohmann::json::object())) {
        return unexpected(map_lsp_error(ClientError::service_stopped(), "initialized"));
    }
    session->server_ = profile.server;
    session->trusted_ = profile.trusted;
    session->source_ = launch.source;
    session->version_ = launch.version;
    session->project_ = launch.project;
    session->mapper_ = UriMapper(workspace_root, profile.server);
    session->semantic_capabilities_ = semantic;
    session->editor_capabilities_ = Capabilities::from_server(capabilities);
    bool incremental = false;
    if (capabilities.is_object() && capabilities.contains("textDocumentSync")) {
        const auto& sync = capabilities["textDocumentSync"];
        if (sync.is_number_integer()) {
            incremental = sync.get<std::int64_t>() == 2;
        } else if (sync.is_object() && sync.contains("change") &&
                   sync["change"].is_number_integer()) {
            incremental = sync["change"].get<std::int64_t>() == 2;
        }
    }
    session->incremental_sync_ = incremental;
    session->diagnostics_ = std::move(diagnostics);
    session->generation_ = take_generation();
    session->started_at_ = support::Deadline::Clock::now();
    return session;
}

Expected<void, LanguageServiceError> ServerSession::cancel_check() const {
    if (server_ != SemanticServerId::RustAnalyzer) {
        return unexpected(LanguageServiceError{Kind::UnsupportedLanguage, "check cancellation"});
    }
    if (diagnostics_) diagnostics_->check_cancelled();
    if (!socket_.notify("rust-analyzer/cancelFlycheck", nullptr)) {
        return unexpected(
            map_lsp_error(ClientError::service_stopped(), "rust-analyzer/cancelFlycheck"));
    }
    return {};
}

std::optional<DiagnosticsSnapshot> ServerSession::editor_diagnostics_snapshot(
    const std::string& workspace_id, std::uint64_t seen_generation,
    std::uint64_t seen_sequence) const {
    if (!diagnostics_) return std::nullopt;
    SnapshotSession view;
    view.generation = generation_;
    view.stopped = !alive();
    if (project_) {
        const auto relative = project_->root.lexically_relative(workspace_root());
        view.project_root = relative == "." ? std::string() : relative.string();
    }
    auto outcome = diagnostics_->snapshot(workspace_id, view, seen_generation, seen_sequence);
    if (outcome.stop_session) stop();
    return std::move(outcome.snapshot);
}

}  // namespace kesto::lsp
