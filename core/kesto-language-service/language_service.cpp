#include "kesto-language-service/language_service.h"

#include <sys/stat.h>

#include <system_error>

#include "kesto-language-service/normalize.h"
#include "kesto-language-service/path_within.h"
#include "kesto-support/sha256.h"

namespace kesto::lsp {

namespace fs = std::filesystem;
using support::Expected;
using support::unexpected;
using Kind = LanguageServiceError::Kind;

namespace {

LanguageServiceError io(const std::error_code& code) {
    return {Kind::Io, code.message()};
}

std::size_t index_of(SemanticServerId server) {
    return static_cast<std::size_t>(server);
}

constexpr std::array<SemanticServerId, 6> kServers = {SemanticServerId::SourcekitLsp,
                                                      SemanticServerId::RustAnalyzer,
                                                      SemanticServerId::Clangd,
                                                      SemanticServerId::Pyright,
                                                      SemanticServerId::TypeScriptLanguageServer,
                                                      SemanticServerId::Gopls};

bool development_server(SemanticServerId server) {
    return server == SemanticServerId::SourcekitLsp || server == SemanticServerId::RustAnalyzer;
}

// Stops a session outside any lock: its destructor may wait for its tasks.
void release(std::shared_ptr<ServerSession> session) {
    if (session) session->stop();
}

}  // namespace

bool OperationGate::acquire(const support::CancellationToken& token) {
    std::unique_lock lock(mutex_);
    const auto status = support::wait_until(
        freed_, lock, [&] { return !held_; }, support::Deadline::never(), token);
    if (status != support::WaitStatus::Ready) return false;
    held_ = true;
    return true;
}

bool OperationGate::try_acquire() {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
}

void OperationGate::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    freed_.notify_one();
}

namespace development {

Expected<std::string, LanguageServiceError> directory_identity(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return unexpected(io(std::error_code(errno, std::generic_category())));
    }
    if (!S_ISDIR(info.st_mode))
        return unexpected(LanguageServiceError{Kind::UriOutsideWorkspace, {}});
    std::error_code ec;
    const auto real = fs::canonical(folder, ec);
    if (ec) return unexpected(io(ec));
    if (!same_path(real, folder))
        return unexpected(LanguageServiceError{Kind::UriOutsideWorkspace, {}});
    return std::to_string(static_cast<std::uint64_t>(info.st_dev)) + ":" +
           std::to_string(static_cast<std::uint64_t>(info.st_ino));
}

}  // namespace development

Expected<std::shared_ptr<LanguageService>, LanguageServiceError> LanguageService::create(
    const fs::path& root, Options options) {
    std::error_code ec;
    auto canonical = fs::canonical(root, ec);
    if (ec) return unexpected(io(ec));
    const auto digest = support::sha256_hex(canonical.native());
    auto scratch = scratch_root(options.environment) / digest.substr(0, 24);
    return std::shared_ptr<LanguageService>(
        new LanguageService(std::move(canonical), std::move(scratch), std::move(options)));
}

LanguageService::LanguageService(fs::path root, fs::path scratch, Options options)
    : root_(std::move(root)),
      scratch_(std::move(scratch)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : support::steady_clock()) {
    for (const auto server : kServers) {
        gates_[index_of(server)] = std::make_shared<OperationGate>();
        configurations_[server] = ServerConfiguration{};
    }
}

LanguageService::~LanguageService() {
    shutdown();
}

ServerConfiguration LanguageService::configuration(SemanticServerId server) const {
    std::shared_lock lock(configurations_mutex_);
    const auto it = configurations_.find(server);
    return it == configurations_.end() ? ServerConfiguration{} : it->second;
}

void LanguageService::configure(SemanticServerId server, ServerConfiguration configuration) {
    {
        std::unique_lock lock(configurations_mutex_);
        configurations_[server] = std::move(configuration);
    }
    if (development_server(server)) {
        std::unique_lock lock(projects_mutex_);
        std::erase_if(project_records_,
                      [&](const auto& entry) { return entry.first.first == server; });
    }
    {
        std::lock_guard lock(start_mutex_);
        start_records_.erase(server);
    }
    remove_session(server);
}

std::shared_ptr<OperationGate> LanguageService::operation_gate(SemanticServerId server) const {
    return gates_[index_of(server)];
}

fs::path LanguageService::project_scratch(SemanticServerId server,
                                          const std::optional<fs::path>& project) const {
    const auto folder = scratch_ / std::string(server_id_name(server));
    if (server != SemanticServerId::SourcekitLsp) return folder;
    return folder / (project ? support::sha256_hex(project->native()) : std::string());
}

void LanguageService::shutdown() {
    shutting_down_.store(true);
    cancel_development_work();
    std::vector<std::shared_ptr<ServerSession>> stopped;
    {
        std::lock_guard lock(sessions_mutex_);
        for (auto& [server, session] : sessions_) {
            session->stop();
            stopped.push_back(std::move(session));
        }
        sessions_.clear();
    }
    // The handles go here, outside the lock.
}

std::shared_ptr<ServerSession> LanguageService::session(SemanticServerId server) const {
    std::lock_guard lock(sessions_mutex_);
    const auto it = sessions_.find(server);
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<ServerSession> LanguageService::take_session(SemanticServerId server) {
    std::lock_guard lock(sessions_mutex_);
    const auto it = sessions_.find(server);
    if (it == sessions_.end()) return nullptr;
    auto session = std::move(it->second);
    sessions_.erase(it);
    session->stop();
    return session;
}

void LanguageService::remove_session(SemanticServerId server) {
    release(take_session(server));
}

void LanguageService::record_session_failure(const std::shared_ptr<ServerSession>& session,
                                             const LanguageServiceError& error) {
    if (!session) return;
    session->stop();
    std::shared_ptr<ServerSession> removed;
    {
        std::lock_guard lock(sessions_mutex_);
        const auto it = sessions_.find(session->server());
        if (it != sessions_.end() && it->second == session) {
            removed = std::move(it->second);
            sessions_.erase(it);
        }
    }
    release(std::move(removed));
    record_start_failure(session->server(), session->project(), error);
}

std::uint64_t LanguageService::begin_trust_change(bool trusted) {
    std::unique_lock lock(trust_mutex_);
    if (trust_generation_ != std::numeric_limits<std::uint64_t>::max()) ++trust_generation_;
    if (!trusted) trusted_identity_.reset();
    return trust_generation_;
}

bool LanguageService::store_trust_if_current(std::uint64_t generation,
                                             std::optional<std::string> identity) {
    std::unique_lock lock(trust_mutex_);
    if (trust_generation_ != generation) return false;
    trusted_identity_ = std::move(identity);
    return true;
}

void LanguageService::forget_project_records() {
    std::unique_lock lock(projects_mutex_);
    project_records_.clear();
}

void LanguageService::forget_project_records(SemanticServerId server) {
    std::unique_lock lock(projects_mutex_);
    std::erase_if(project_records_, [&](const auto& entry) { return entry.first.first == server; });
}

void LanguageService::forget_start_record(SemanticServerId server) {
    std::lock_guard lock(start_mutex_);
    start_records_.erase(server);
}

void LanguageService::cancel_development_work() {
    std::lock_guard lock(development_mutex_);
    if (development_work_) development_work_->cancel();
}

bool LanguageService::install_development_work(const support::CancellationToken& token) {
    std::lock_guard lock(development_mutex_);
    if (development_work_) return false;
    development_work_ = token;
    return true;
}

void LanguageService::clear_development_work() {
    std::lock_guard lock(development_mutex_);
    development_work_.reset();
}

bool LanguageService::try_take_swift_preparation() {
    int current = swift_preparations_.load();
    do {
        if (current >= kSwiftPreparations || shutting_down()) return false;
    } while (!swift_preparations_.compare_exchange_weak(current, current + 1));
    return true;
}

void LanguageService::release_swift_preparation() {
    swift_preparations_.fetch_sub(1);
}

std::optional<std::optional<ProjectContext>> LanguageService::starting(
    SemanticServerId server) const {
    std::shared_lock lock(starting_mutex_);
    const auto it = starting_.find(server);
    if (it == starting_.end()) return std::nullopt;
    return it->second;
}

void LanguageService::set_starting(SemanticServerId server,
                                   std::optional<std::optional<ProjectContext>> value) {
    std::unique_lock lock(starting_mutex_);
    if (value) {
        starting_[server] = std::move(*value);
    } else {
        starting_.erase(server);
    }
}

std::optional<StartRecord> LanguageService::start_record(SemanticServerId server) const {
    std::lock_guard lock(start_mutex_);
    const auto it = start_records_.find(server);
    if (it == start_records_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> LanguageService::trusted_identity() const {
    std::shared_lock lock(trust_mutex_);
    return trusted_identity_;
}

std::uint64_t LanguageService::trust_generation() const {
    std::shared_lock lock(trust_mutex_);
    return trust_generation_;
}

void LanguageService::change_trust(std::optional<std::string> identity) {
    {
        std::unique_lock lock(trust_mutex_);
        trusted_identity_ = std::move(identity);
        if (trust_generation_ != std::numeric_limits<std::uint64_t>::max()) ++trust_generation_;
    }
    {
        std::unique_lock lock(projects_mutex_);
        project_records_.clear();
    }
    {
        std::lock_guard lock(start_mutex_);
        start_records_.erase(SemanticServerId::RustAnalyzer);
        start_records_.erase(SemanticServerId::SourcekitLsp);
    }
    remove_session(SemanticServerId::RustAnalyzer);
    remove_session(SemanticServerId::SourcekitLsp);
}

bool LanguageService::project_is_trusted(const fs::path& project) const {
    if (!path_within(project, root_)) return false;
    std::error_code ec;
    const auto real = fs::canonical(project, ec);
    if (ec || !same_path(real, project)) return false;
    const auto identity = development::directory_identity(root_);
    if (!identity) return false;
    std::shared_lock lock(trust_mutex_);
    return trusted_identity_ && *trusted_identity_ == *identity;
}

Expected<DevelopmentContext, LanguageServiceError> LanguageService::development_context(
    const ProjectContext& project) const {
    const auto relative = path_below(project.root, root_);
    if (!relative) return unexpected(LanguageServiceError{Kind::UriOutsideWorkspace, {}});
    DevelopmentContext context;
    context.project_root = relative->string();
    context.canonical_root = project.root.string();
    auto identity = development::directory_identity(project.root);
    if (!identity) return unexpected(std::move(identity).error());
    context.project_identity = std::move(*identity);
    context.trusted = project_is_trusted(project.root);
    const bool swift = project.server == SemanticServerId::SourcekitLsp;
    context.server_id = swift ? SemanticServerId::SourcekitLsp : SemanticServerId::RustAnalyzer;
    context.language_id = swift ? "swift" : "rust";
    context.project_kind = !project.manifest ? "standalone" : swift ? "swiftPM" : "cargo";
    return context;
}

std::optional<DiagnosticsSnapshot> LanguageService::editor_diagnostics(
    const std::string& workspace_id, SemanticServerId server, std::uint64_t seen_generation,
    std::uint64_t seen_sequence) {
    for (;;) {
        auto current = session(server);
        if (current && !current->trusted()) current.reset();
        if (current && current->project_root() && !project_is_trusted(*current->project_root())) {
            std::shared_ptr<ServerSession> removed;
            {
                std::lock_guard lock(sessions_mutex_);
                const auto it = sessions_.find(server);
                if (it != sessions_.end() && it->second == current) {
                    removed = std::move(it->second);
                    sessions_.erase(it);
                }
            }
            release(std::move(removed));
            current->stop();
            continue;
        }
        if (current) {
            auto snapshot =
                current->editor_diagnostics_snapshot(workspace_id, seen_generation, seen_sequence);
            std::lock_guard lock(sessions_mutex_);
            const auto it = sessions_.find(server);
            if (it == sessions_.end() || it->second != current) return std::nullopt;
            return snapshot;
        }
        if (seen_generation == 0 && seen_sequence == 0) return std::nullopt;
        if (!development_server(server)) return std::nullopt;
        DiagnosticsSnapshot empty;
        empty.workspaceId = workspace_id;
        empty.checkState = CheckState::inactive;
        empty.serverId = server == SemanticServerId::SourcekitLsp
                             ? contract::KAPEditorDiagnosticsEventServerId::sourcekitLsp
                             : contract::KAPEditorDiagnosticsEventServerId::rustAnalyzer;
        return empty;
    }
}

Expected<OperationPermit, LanguageServiceError> LanguageService::operation_permit(
    SemanticServerId server, const support::CancellationToken& token) {
    if (shutting_down()) return unexpected(LanguageServiceError::cancelled());
    auto gate = operation_gate(server);
    if (!gate->acquire(token)) return unexpected(LanguageServiceError::cancelled());
    OperationPermit permit(gate);
    if (shutting_down()) return unexpected(LanguageServiceError::cancelled());
    return permit;
}

Expected<ServerLaunch, LanguageServiceError> LanguageService::resolve_launch(
    const ServerProfile& profile, const std::optional<std::string>& managed_version,
    const std::optional<ProjectContext>& context, const support::CancellationToken& token) {
    if (token.is_cancelled()) return unexpected(LanguageServiceError::cancelled());
    const auto deadline = support::Deadline::after(kLaunchResolutionLimit);
    // The lookups are file-system checks only; what runs past the limit is not used.
    auto launch = resolve_server_launch(profile, managed_version, context, options_.environment);
    if (token.is_cancelled()) return unexpected(LanguageServiceError::cancelled());
    if (deadline.expired()) return unexpected(LanguageServiceError::timed_out());
    return launch;
}

void LanguageService::record_start_failure(SemanticServerId server,
                                           const std::optional<ProjectContext>& context,
                                           const LanguageServiceError& error) {
    std::lock_guard lock(start_mutex_);
    const auto now = clock_->now();
    auto [it, created] = start_records_.try_emplace(server);
    auto& record = it->second;
    if (created) {
        record.project = context;
        record.last_failure = now;
        record.failures = 0;
    }
    if (!same_project(record.project, context)) {
        record.failures = 0;
        record.project = context;
    }
    if (clock_->now() - record.last_failure > kFailureWindow) record.failures = 0;
    if (record.failures != std::numeric_limits<std::uint32_t>::max()) ++record.failures;
    record.last_failure = now;
    record.message = safe_error_message(error);
}

Expected<std::shared_ptr<ServerSession>, LanguageServiceError> LanguageService::acquire_session(
    const std::string& path, const support::CancellationToken& token) {
    if (shutting_down()) return unexpected(LanguageServiceError::cancelled());
    const auto language = types::semantic_language_id_for_path(path);
    const auto server = language ? types::semantic_server_for_language(*language) : std::nullopt;
    if (!server) return unexpected(LanguageServiceError{Kind::UnsupportedLanguage, path});
    ServerProfile profile{*server == SemanticServerId::RustAnalyzer, false, *server};
    const auto config = configuration(*server);
    if (!config.enabled) return unexpected(LanguageServiceError::disabled(*server));
    if (token.is_cancelled()) return unexpected(LanguageServiceError::cancelled());
    auto context = project_context(path, profile, token, true);
    if (!context) return unexpected(std::move(context).error());
    const std::uint64_t seen_trust = trust_generation();
    profile.trusted = context->has_value() && project_is_trusted((*context)->root);

    {
        std::lock_guard lock(start_mutex_);
        const auto it = start_records_.find(*server);
        if (it != start_records_.end()) {
            const auto elapsed = clock_->now() - it->second.last_failure;
            const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
            if (!same_project(it->second.project, *context)) {
                start_records_.erase(it);
            } else if (it->second.failures >= kCoolDownThreshold) {
                if (whole < kCoolDownPeriod) {
                    return unexpected(LanguageServiceError{Kind::CoolingDown, {}});
                }
                start_records_.erase(it);
            } else if (whole >= kCoolDownPeriod) {
                start_records_.erase(it);
            }
        }
    }

    if (auto running = session(*server)) {
        if (running->alive() && running->trusted() == profile.trusted &&
            same_project(running->project(), *context)) {
            return running;
        }
    }
    remove_session(*server);
    set_starting(*server, std::optional<std::optional<ProjectContext>>(*context));

    const auto trust_still_holds = [&] {
        return trust_generation() == seen_trust && project_is_trusted((*context)->root);
    };
    auto started = [&]() -> Expected<std::shared_ptr<ServerSession>, LanguageServiceError> {
        auto launch = resolve_launch(profile, config.managed_version, *context, token);
        if (!launch) return unexpected(std::move(launch).error());
        if (profile.trusted && !trust_still_holds()) {
            return unexpected(LanguageServiceError{Kind::NotTrusted, {}});
        }
        const auto project_root = *context ? std::optional((*context)->root) : std::nullopt;
        const auto scratch = project_scratch(*server, project_root);
        if (*server == SemanticServerId::SourcekitLsp && *context) {
            if (auto valid = validate_swift_configuration(root_, (*context)->root); !valid) {
                return unexpected(std::move(valid).error());
            }
        }
        return ServerSession::start(root_, scratch, std::move(*launch), token, profile,
                                    options_.log);
    }();

    if (!started) {
        set_starting(*server, std::nullopt);
        if (started.error().kind != Kind::Cancelled) {
            record_start_failure(*server, *context, started.error());
        }
        return unexpected(std::move(started).error());
    }
    auto fresh = std::move(*started);
    if (profile.trusted && !trust_still_holds()) {
        fresh->stop();
        set_starting(*server, std::nullopt);
        return unexpected(LanguageServiceError{Kind::NotTrusted, {}});
    }
    if (shutting_down()) {
        fresh->stop();
        set_starting(*server, std::nullopt);
        return unexpected(LanguageServiceError::cancelled());
    }
    {
        std::lock_guard lock(start_mutex_);
        start_records_.erase(*server);
    }
    std::shared_ptr<ServerSession> replaced;
    {
        std::lock_guard lock(sessions_mutex_);
        auto& slot = sessions_[*server];
        replaced = std::move(slot);
        slot = fresh;
    }
    replaced.reset();
    set_starting(*server, std::nullopt);
    return fresh;
}

Expected<std::optional<ProjectContext>, LanguageServiceError> LanguageService::project_context(
    const std::string& path, const ServerProfile& profile, const support::CancellationToken& token,
    bool record) {
    if (!development_server(profile.server)) return std::optional<ProjectContext>();
    if (!plain_relative_path(path))
        return unexpected(LanguageServiceError{Kind::InvalidWorkspacePath, path});
    std::error_code ec;
    const auto folder = fs::canonical((root_ / path).parent_path(), ec);
    if (ec) return unexpected(io(ec));
    if (!path_within(folder, root_))
        return unexpected(LanguageServiceError{Kind::UriOutsideWorkspace, {}});
    const auto key = std::make_pair(profile.server, folder.string());
    {
        std::shared_lock lock(projects_mutex_);
        const auto it = project_records_.find(key);
        if (it != project_records_.end()) return std::optional(it->second);
    }
    if (token.is_cancelled()) return unexpected(LanguageServiceError::cancelled());
    auto found = discover_project(profile, root_, path, scratch_, options_.environment,
                                  {support::Deadline::after(kProjectSearchLimit), &token});
    if (!found) return unexpected(std::move(found).error());
    if (record) {
        std::unique_lock lock(projects_mutex_);
        project_records_[key] = *found;
    }
    return std::optional(std::move(*found));
}

Expected<ProjectContext, LanguageServiceError> LanguageService::development_project(
    const std::string& path, const support::CancellationToken& token, bool record) {
    if (shutting_down()) return unexpected(LanguageServiceError::cancelled());
    const auto language = types::semantic_language_id_for_path(path);
    const auto server = language ? types::semantic_server_for_language(*language) : std::nullopt;
    if (!server || !development_server(*server)) {
        return unexpected(LanguageServiceError{Kind::UnsupportedLanguage, path});
    }
    auto context = project_context(
        path, {*server == SemanticServerId::RustAnalyzer, false, *server}, token, record);
    if (!context) return unexpected(std::move(context).error());
    if (!context->has_value())
        return unexpected(LanguageServiceError{Kind::UnsupportedLanguage, path});
    if (!(*context)->manifest && *server == SemanticServerId::RustAnalyzer) {
        return unexpected(LanguageServiceError{Kind::InvalidWorkspacePath,
                                               "Rust development requires a Cargo project"});
    }
    return std::move(**context);
}

namespace {

std::optional<SemanticServerId> server_of(const std::string& path) {
    const auto language = types::semantic_language_id_for_path(path);
    return language ? types::semantic_server_for_language(*language) : std::nullopt;
}

ServerProfile search_profile(SemanticServerId server) {
    return {server == SemanticServerId::RustAnalyzer, false, server};
}

}  // namespace

Expected<std::set<std::string>, LanguageServiceError> LanguageService::sync_project_documents(
    ServerSession& session, const std::vector<SyncDocument>& batch,
    const support::CancellationToken& token) {
    if (!session.trusted()) return session.sync_documents(token, batch);
    std::vector<SyncDocument> kept;
    for (const auto& document : batch) {
        if (token.is_cancelled()) return unexpected(LanguageServiceError::cancelled());
        const auto server = server_of(document.path);
        if (!server)
            return unexpected(LanguageServiceError{Kind::UnsupportedLanguage, document.path});
        const auto context = project_context(document.path, search_profile(*server), token, true);
        if (!context || !context->has_value()) continue;
        if (same_project(*context, session.project())) kept.push_back(document);
    }
    return session.sync_documents(token, kept);
}

Expected<std::pair<std::shared_ptr<ServerSession>, std::uint64_t>, LanguageServiceError>
LanguageService::editor_session(const EditorDocument& document,
                                const std::vector<SyncDocument>& batch,
                                const support::CancellationToken& token) {
    const auto server = server_of(document.path);
    if (!server) return unexpected(LanguageServiceError{Kind::UnsupportedLanguage, document.path});
    auto permit = operation_permit(*server, token);
    if (!permit) return unexpected(std::move(permit).error());
    if (!development_server(*server)) {
        return unexpected(LanguageServiceError{Kind::UnsupportedLanguage, document.path});
    }
    if (!configuration(*server).enabled) return unexpected(LanguageServiceError::disabled(*server));
    auto context = project_context(document.path, search_profile(*server), token, true);
    if (!context) return unexpected(std::move(context).error());
    if (!context->has_value() || !project_is_trusted((*context)->root)) {
        remove_session(*server);
        return unexpected(LanguageServiceError{Kind::NotTrusted, {}});
    }
    auto current = session(*server);
    if (!current || !current->alive() || !current->trusted() ||
        current->generation() != document.session_generation || !current->project() ||
        !(*current->project() == **context)) {
        return unexpected(LanguageServiceError{Kind::ProjectLoading, {}});
    }
    auto synced = sync_project_documents(*current, batch, token);
    if (!synced) return unexpected(std::move(synced).error());
    const auto generation = current->sync_generation();
    return std::make_pair(std::move(current), generation);
}

Expected<std::shared_ptr<ServerSession>, LanguageServiceError> LanguageService::reading_session(
    const std::string& path, const std::vector<SyncDocument>& batch, bool reuse_only,
    const support::CancellationToken& token) {
    if (shutting_down()) return unexpected(LanguageServiceError::cancelled());
    const auto server = server_of(path);
    if (!server || !development_server(*server)) {
        return unexpected(LanguageServiceError{Kind::UnsupportedLanguage, path});
    }
    std::optional<OperationPermit> permit;
    std::shared_ptr<ServerSession> current;
    if (!reuse_only) {
        auto taken = operation_permit(*server, token);
        if (!taken) return unexpected(std::move(taken).error());
        permit.emplace(std::move(*taken));
        auto acquired = acquire_session(path, token);
        if (!acquired) return unexpected(std::move(acquired).error());
        current = std::move(*acquired);
    } else {
        auto gate = operation_gate(*server);
        if (!gate->try_acquire()) return unexpected(LanguageServiceError{Kind::ProjectLoading, {}});
        permit.emplace(gate);
        if (!configuration(*server).enabled)
            return unexpected(LanguageServiceError::disabled(*server));
        auto context = project_context(path, search_profile(*server), token, true);
        if (!context) return unexpected(std::move(context).error());
        current = session(*server);
        if (!current || !current->alive() || !same_project(current->project(), *context)) {
            return unexpected(LanguageServiceError{Kind::ProjectLoading, {}});
        }
    }
    auto synced = sync_project_documents(*current, batch, token);
    if (!synced) return unexpected(std::move(synced).error());
    return current;
}

}  // namespace kesto::lsp
