// The language service of one open workspace: at most one running session per server, the
// per-server configuration and operation gates, project records, development trust bound to the
// root folder's identity, and the crash cool-down of servers that keep failing to start.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "kesto-language-service/language_service_error.h"
#include "kesto-language-service/log.h"
#include "kesto-language-service/profile.h"
#include "kesto-language-service/server_registry.h"
#include "kesto-language-service/session.h"
#include "kesto-protocol/semantic_results.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/clock.h"
#include "kesto-support/expected.h"

namespace kesto::lsp {

// Where the agent shell takes the editor diagnostics that language servers have published.
class EditorDiagnosticsSource {
  public:
    virtual ~EditorDiagnosticsSource() = default;

    // The `workspace/diagnostics` events to send now, in the order to send them; each is returned
    // once. Called by one consumer at a time, while the language servers go on publishing.
    virtual std::vector<contract::KAPEditorDiagnosticsEvent> take_editor_diagnostic_events() = 0;
};

// The application's choice for one server.
struct ServerConfiguration {
    std::optional<std::string> managed_version;
    bool enabled = true;
    friend bool operator==(const ServerConfiguration&, const ServerConfiguration&) = default;
};

// One permit of a server's gate; dropping it frees the gate.
class OperationPermit {
  public:
    explicit OperationPermit(std::shared_ptr<OperationGate> gate) : gate_(std::move(gate)) {}
    OperationPermit(OperationPermit&& other) noexcept = default;
    OperationPermit& operator=(OperationPermit&& other) noexcept {
        if (this != &other) {
            reset();
            gate_ = std::move(other.gate_);
        }
        return *this;
    }
    OperationPermit(const OperationPermit&) = delete;
    OperationPermit& operator=(const OperationPermit&) = delete;
    ~OperationPermit() { reset(); }

  private:
    void reset() {
        if (gate_) gate_->release();
        gate_.reset();
    }
    std::shared_ptr<OperationGate> gate_;
};

// The crash history of one server in this workspace.
struct StartRecord {
    std::string message;
    std::optional<ProjectContext> project;
    support::Clock::TimePoint last_failure{};
    std::uint32_t failures = 0;
};

inline constexpr std::uint32_t kCoolDownThreshold = 3;
inline constexpr std::chrono::seconds kCoolDownPeriod{30};
inline constexpr std::chrono::seconds kFailureWindow{30};
inline constexpr std::chrono::seconds kLaunchResolutionLimit{4};
inline constexpr std::chrono::seconds kProjectSearchLimit{4};

namespace development {

// "device:inode" of a canonical folder.
support::Expected<std::string, LanguageServiceError> directory_identity(
    const std::filesystem::path& folder);

}  // namespace development

struct DevelopmentContext {
    std::string project_root;
    std::string canonical_root;
    std::string project_identity;
    bool trusted = false;
    SemanticServerId server_id = SemanticServerId::RustAnalyzer;
    std::string language_id;
    std::string project_kind;
};

class LanguageService : public std::enable_shared_from_this<LanguageService> {
  public:
    struct Options {
        // What the service reads of the environment (PATH, HOME, XDG folders, DEVELOPER_DIR).
        ProbeEnvironment environment = ProbeEnvironment::current();
        std::shared_ptr<const support::Clock> clock;  // null: the steady clock
        LogSink log;
    };

    static support::Expected<std::shared_ptr<LanguageService>, LanguageServiceError> create(
        const std::filesystem::path& root, Options options);
    static support::Expected<std::shared_ptr<LanguageService>, LanguageServiceError> create(
        const std::filesystem::path& root) {
        return create(root, Options{});
    }

    LanguageService(const LanguageService&) = delete;
    LanguageService& operator=(const LanguageService&) = delete;
    // Shuts down first.
    ~LanguageService();

    const std::filesystem::path& root() const noexcept { return root_; }
    const std::filesystem::path& scratch() const noexcept { return scratch_; }
    bool shutting_down() const noexcept { return shutting_down_.load(); }
    // The trusted developer folder of the service's environment, when there is one.
    std::optional<std::filesystem::path> developer_dir() const {
        return trusted_developer_dir(options_.environment);
    }

    ServerConfiguration configuration(SemanticServerId server) const;
    // Replaces the configuration; the server's session, project records and start record go.
    void configure(SemanticServerId server, ServerConfiguration configuration);
    std::shared_ptr<OperationGate> operation_gate(SemanticServerId server) const;
    std::filesystem::path project_scratch(
        SemanticServerId server, const std::optional<std::filesystem::path>& project) const;
    // Stops every session and refuses new work from now on. Idempotent.
    void shutdown();

    std::optional<DiagnosticsSnapshot> editor_diagnostics(const std::string& workspace_id,
                                                          SemanticServerId server,
                                                          std::uint64_t seen_generation,
                                                          std::uint64_t seen_sequence);

    // Development trust.
    bool project_is_trusted(const std::filesystem::path& project) const;
    support::Expected<DevelopmentContext, LanguageServiceError> development_context(
        const ProjectContext& project) const;
    std::optional<std::string> trusted_identity() const;
    std::uint64_t trust_generation() const;
    // A trust change: raises the generation, stores or clears the identity, and forgets what was
    // decided under the old trust (project records, development sessions and their crash records).
    void change_trust(std::optional<std::string> identity);
    // The steps of a trust change that must interleave with the operation gates: raising the
    // generation (clearing the identity at once when revoking), then storing the decision only
    // while that generation is still current.
    std::uint64_t begin_trust_change(bool trusted);
    bool store_trust_if_current(std::uint64_t generation, std::optional<std::string> identity);
    void forget_project_records();
    void forget_project_records(SemanticServerId server);
    void forget_start_record(SemanticServerId server);

    // The running development work (a Swift preparation): shutdown, configuring sourcekit-lsp
    // and revoking trust cancel it.
    void cancel_development_work();
    // False when another preparation holds the slot.
    bool install_development_work(const support::CancellationToken& token);
    void clear_development_work();
    // The Swift preparation permits, taken without waiting.
    bool try_take_swift_preparation();
    void release_swift_preparation();

    // Session acquisition.
    support::Expected<OperationPermit, LanguageServiceError> operation_permit(
        SemanticServerId server, const support::CancellationToken& token);
    support::Expected<std::shared_ptr<ServerSession>, LanguageServiceError> acquire_session(
        const std::string& path, const support::CancellationToken& token);
    support::Expected<ServerLaunch, LanguageServiceError> resolve_launch(
        const ServerProfile& profile, const std::optional<std::string>& managed_version,
        const std::optional<ProjectContext>& context, const support::CancellationToken& token);
    void record_start_failure(SemanticServerId server, const std::optional<ProjectContext>& context,
                              const LanguageServiceError& error);

    // Project resolution.
    support::Expected<std::optional<ProjectContext>, LanguageServiceError> project_context(
        const std::string& path, const ServerProfile& profile,
        const support::CancellationToken& token, bool record);
    support::Expected<ProjectContext, LanguageServiceError> development_project(
        const std::string& path, const support::CancellationToken& token, bool record);

    // Request sessions.
    support::Expected<std::set<std::string>, LanguageServiceError> sync_project_documents(
        ServerSession& session, const std::vector<SyncDocument>& batch,
        const support::CancellationToken& token);
    // The editor document's path and the session generation it was last synchronised into.
    struct EditorDocument {
        std::string path;
        std::uint64_t session_generation = 0;
    };
    support::Expected<std::pair<std::shared_ptr<ServerSession>, std::uint64_t>,
                      LanguageServiceError>
    editor_session(const EditorDocument& document, const std::vector<SyncDocument>& batch,
                   const support::CancellationToken& token);
    support::Expected<std::shared_ptr<ServerSession>, LanguageServiceError> reading_session(
        const std::string& path, const std::vector<SyncDocument>& batch, bool reuse_only,
        const support::CancellationToken& token);

    // What runs and what starts.
    std::shared_ptr<ServerSession> session(SemanticServerId server) const;
    // Present while a start of the server runs: its project context, or none.
    std::optional<std::optional<ProjectContext>> starting(SemanticServerId server) const;
    std::optional<StartRecord> start_record(SemanticServerId server) const;
    // Takes the server's session out of the registry and stops it.
    void remove_session(SemanticServerId server);
    // After a request failed with kind 11 or 12: stops the session, takes it out of the registry
    // when it is still the server's, and counts the failure towards the crash cool-down.
    void record_session_failure(const std::shared_ptr<ServerSession>& session,
                                const LanguageServiceError& error);

  private:
    LanguageService(std::filesystem::path root, std::filesystem::path scratch, Options options);

    std::shared_ptr<ServerSession> take_session(SemanticServerId server);
    void set_starting(SemanticServerId server, std::optional<std::optional<ProjectContext>> value);

    const std::filesystem::path root_;
    const std::filesystem::path scratch_;
    const Options options_;
    std::shared_ptr<const support::Clock> clock_;
    std::array<std::shared_ptr<OperationGate>, 6> gates_;

    mutable std::mutex sessions_mutex_;
    std::map<SemanticServerId, std::shared_ptr<ServerSession>> sessions_;
    mutable std::shared_mutex configurations_mutex_;
    std::map<SemanticServerId, ServerConfiguration> configurations_;
    mutable std::shared_mutex projects_mutex_;
    std::map<std::pair<SemanticServerId, std::string>, ProjectContext> project_records_;
    mutable std::shared_mutex trust_mutex_;
    std::optional<std::string> trusted_identity_;
    std::uint64_t trust_generation_ = 0;
    mutable std::shared_mutex starting_mutex_;
    std::map<SemanticServerId, std::optional<ProjectContext>> starting_;
    mutable std::mutex start_mutex_;
    std::map<SemanticServerId, StartRecord> start_records_;
    std::atomic<bool> shutting_down_{false};
    mutable std::mutex development_mutex_;
    std::optional<support::CancellationToken> development_work_;
    static constexpr int kSwiftPreparations = 1;
    std::atomic<int> swift_preparations_{0};
};

}  // namespace kesto::lsp
