// One running language-server session: the server process in its own process group, the
// protocol loop over its pipes, the process watch and the standard-error drain, all ended by one
// cancellation token.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto-language-service/capabilities.h"
#include "kesto-language-service/client.h"
#include "kesto-language-service/diagnostics.h"
#include "kesto-language-service/health.h"
#include "kesto-language-service/language_service_error.h"
#include "kesto-language-service/log.h"
#include "kesto-language-service/normalize.h"
#include "kesto-language-service/profile.h"
#include "kesto-language-service/router.h"
#include "kesto-language-service/scheduling.h"
#include "kesto-language-service/session_caches.h"
#include "kesto-protocol/semantic_results.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"
#include "kesto-support/task.h"

namespace kesto::lsp {

struct SessionLaunch {
    ServerLaunch server;
    // The child's working folder; empty: this process's.
    std::filesystem::path working_directory;
    // The per-server scratch folder: the server's HOME, temporary folder and caches live in it.
    std::filesystem::path scratch;
    std::optional<std::filesystem::path> developer_dir;
    bool editor = false;
    bool health_switch = false;
    std::shared_ptr<DiagnosticsSink> diagnostics;
    LogSink log;
};

// The server's whole environment: nothing of ours beyond these.
std::vector<std::pair<std::string, std::string>> server_environment(const SessionLaunch& launch);

inline constexpr std::size_t kStderrCountLimit = 65536;

// Makes sure the session's scratch layout exists: the folder itself, then home, tmp, cache,
// cargo-home, cargo-target, build and generated.
support::Expected<void, LanguageServiceError> create_scratch_folders(
    const std::filesystem::path& scratch);
// Makes `link` a symbolic link to `target`, or removes whatever stands there without a target.
support::Expected<void, LanguageServiceError> link_cache_folder(
    const std::filesystem::path& link, const std::optional<std::filesystem::path>& target);

// A gate that admits one holder at a time; waiters sleep until it is free or they give up.
class OperationGate {
  public:
    // False when the token fired first.
    bool acquire(const support::CancellationToken& token);
    bool try_acquire();
    void release();

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
};

inline constexpr std::chrono::seconds kInitializeLimit{20};
inline constexpr std::chrono::milliseconds kSyncSettle{150};
inline constexpr std::chrono::seconds kSessionWarmUp{3};
inline constexpr std::int32_t kMaxDocumentVersion = 2147483647;

// A document text the server should have open.
struct SyncDocument {
    std::string path;
    std::string language_id;
    std::string text;
    std::optional<nlohmann::json> revision;  // {"kind", "value"}; none: the text's digest
};

class ServerSession {
  public:
    // Starts the server process and the session's three tasks; nothing is sent to it yet.
    static support::Expected<std::shared_ptr<ServerSession>, LanguageServiceError> spawn(
        SessionLaunch launch);

    // A running, initialized language server for the launch record's project: scratch folders,
    // cleared environment, initialize handshake within 20 s, UTF-16 positions only.
    static support::Expected<std::shared_ptr<ServerSession>, LanguageServiceError> start(
        const std::filesystem::path& workspace_root, const std::filesystem::path& scratch,
        ServerLaunch launch, const support::CancellationToken& cancel, const ServerProfile& profile,
        LogSink log = {});

    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;
    // Stops the session and waits for its tasks, which reap the server.
    ~ServerSession();

    // Ends the session: its process group is killed and its requests wind down. Returns at once.
    void stop() const { token_.cancel(); }
    bool alive() const { return !token_.is_cancelled(); }
    const support::CancellationToken& token() const { return token_; }
    const ServerSocket& socket() const { return socket_; }
    const HealthChannel& health() const { return *health_; }
    bool health_switch() const { return health_switch_; }
    pid_t pid() const { return pid_; }

    // See wait_until_quiescent in health.h.
    support::Expected<void, LanguageServiceError> wait_until_quiescent(
        const support::CancellationToken& request) const {
        return lsp::wait_until_quiescent(*health_, health_switch_, request, token_);
    }

    const std::shared_ptr<RequestScheduler>& scheduler() const { return scheduler_; }

    // What the start fixed about the session.
    SemanticServerId server() const { return server_; }
    bool trusted() const { return trusted_; }
    ServerSource source() const { return source_; }
    const std::optional<std::string>& version() const { return version_; }
    const std::filesystem::path& workspace_root() const { return mapper_.workspace_root(); }
    const std::optional<ProjectContext>& project() const { return project_; }
    std::optional<std::filesystem::path> project_root() const {
        return project_ ? std::optional(project_->root) : std::nullopt;
    }
    std::uint64_t generation() const { return generation_; }
    support::Deadline::Clock::time_point started_at() const { return started_at_; }
    const SemanticCapabilities& semantic_capabilities() const { return semantic_capabilities_; }
    // The editor capabilities and whether the server is rust-analyzer.
    std::pair<Capabilities, bool> editor_capabilities() const {
        return {editor_capabilities_, server_ == SemanticServerId::RustAnalyzer};
    }
    bool incremental_sync() const { return incremental_sync_; }
    const std::shared_ptr<Diagnostics>& diagnostics() const { return diagnostics_; }
    const UriMapper& uris() const { return mapper_; }

    support::Expected<std::string, LanguageServiceError> uri_for_logical_path(
        std::string_view path) const {
        return mapper_.uri_for_logical_path(path);
    }
    support::Expected<std::string, LanguageServiceError> logical_path_for_uri(
        std::string_view uri) const {
        return mapper_.logical_path_for_uri(uri);
    }
    support::Expected<SemanticLocationsResult, LanguageServiceError> normalize_locations(
        const std::vector<Location>& locations) const {
        return mapper_.normalize_locations(locations);
    }
    support::Expected<SemanticLocationsResult, LanguageServiceError> normalize_definition_response(
        const std::optional<DefinitionResult>& response) const {
        return mapper_.normalize_definition_response(response);
    }

    // Makes the server's open documents equal to the batch's documents of this session's
    // project; gives their paths.
    support::Expected<std::set<std::string>, LanguageServiceError> sync_documents(
        const support::CancellationToken& cancel, const std::vector<SyncDocument>& batch);
    std::uint64_t sync_generation() const { return sync_generation_.load(); }
    std::int32_t document_version() const { return document_version_.load(); }

    // The text the server was last given for a document, or none when it is not open; kind 9
    // when the session stops while waiting for its documents.
    support::Expected<std::optional<std::string>, LanguageServiceError> open_document_text(
        std::string_view path);
    // Closes the document when it is open with exactly `expected_revision` (strict JSON
    // equality): sends didClose, forgets it and its diagnostics, counts a document change.
    // Answers whether it closed; kind 9 when the session stops while waiting for its documents.
    support::Expected<bool, LanguageServiceError> close_document(
        std::string_view path, const nlohmann::json& expected_revision);
    // textDocument/didSave without text.
    support::Expected<void, LanguageServiceError> notify_saved(std::string_view path);

    enum class LocationRequest { Definition, References, Implementations };
    // Definitions, references or implementations at a position, repeated while the server reports
    // its content modified and, for rust-analyzer, while its project loads; 12 s in all.
    support::Expected<SemanticLocationsResult, LanguageServiceError> locations(
        LocationRequest request, std::string_view path, Position position, bool include_declaration,
        const support::CancellationToken& cancel);

    DocumentSymbolCache& document_symbol_cache() { return symbol_cache_; }
    CompletionCache& completion_cache() { return completion_cache_; }

    // Which functions call the item at a position and which it calls; bounded and
    // workspace-relative.
    support::Expected<protocol::CallHierarchyResult, LanguageServiceError> call_hierarchy(
        std::string_view path, Position position, const support::CancellationToken& cancel);

    // rust-analyzer only: marks the check cancelled and tells the server.
    support::Expected<void, LanguageServiceError> cancel_check() const;

    // The editor diagnostics snapshot; stops the session when the check watchdog gives up.
    std::optional<DiagnosticsSnapshot> editor_diagnostics_snapshot(
        const std::string& workspace_id, std::uint64_t seen_generation,
        std::uint64_t seen_sequence) const;

    // One scheduled request of method M with its class and limits (see scheduling.h).
    template <class M>
    ScheduledReply<M> request(const typename M::Params& params,
                              const support::CancellationToken& caller,
                              support::Deadline::Clock::time_point prepared_at,
                              RequestLimits limits = limits_of<M>()) {
        return scheduled_request<M>({scheduler_, socket_, token_, &request_tasks_}, params, caller,
                                    prepared_at, limits);
    }

    // Waits until the three tasks have ended (the server reaped); for orderly shutdown and tests.
    void join();

  private:
    ServerSession(ServerSocket socket, std::shared_ptr<HealthChannel> health, bool health_switch,
                  pid_t pid)
        : socket_(std::move(socket)),
          health_(std::move(health)),
          health_switch_(health_switch),
          pid_(pid) {}

    support::CancellationToken token_;
    SemanticServerId server_ = SemanticServerId::Clangd;
    bool trusted_ = false;
    ServerSource source_ = ServerSource::UserPath;
    std::optional<std::string> version_;
    std::optional<ProjectContext> project_;
    std::uint64_t generation_ = 0;
    support::Deadline::Clock::time_point started_at_{};
    SemanticCapabilities semantic_capabilities_;
    Capabilities editor_capabilities_;
    bool incremental_sync_ = false;
    std::shared_ptr<Diagnostics> diagnostics_;
    UriMapper mapper_{{}, SemanticServerId::Clangd};
    struct OpenDocument {
        std::string text;
        std::string digest;
        std::int32_t version = 0;
        std::optional<nlohmann::json> revision;  // as the last sync gave it
    };
    OperationGate sync_lock_;
    std::map<std::string, OpenDocument> documents_;  // under sync_lock_
    std::atomic<std::int32_t> document_version_{0};
    std::atomic<std::uint64_t> sync_generation_{0};
    ServerSocket socket_;
    std::shared_ptr<HealthChannel> health_;
    bool health_switch_ = false;
    pid_t pid_ = -1;
    std::shared_ptr<RequestScheduler> scheduler_ = RequestScheduler::create();
    RequestTasks request_tasks_;
    DocumentSymbolCache symbol_cache_;
    CompletionCache completion_cache_;
    support::TaskHandle loop_;
    support::TaskHandle watch_;
    support::TaskHandle drain_;
};

}  // namespace kesto::lsp
