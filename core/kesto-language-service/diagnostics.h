// The diagnostics store of one session: what a development server published for the workspace's
// documents, kept within fixed limits, marked stale as the documents change, and answered to
// the editor as snapshots only when something changed.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-language-service/router.h"
#include "kesto-language-service/server_registry.h"
#include "kesto-support/clock.h"

namespace kesto::lsp {

using EditorDiagnostic = contract::KAPEditorDiagnostic;
using EditorFileDiagnostics = contract::KAPEditorFileDiagnostics;
using DiagnosticsSnapshot = contract::KAPEditorDiagnosticsEvent;
using CheckState = contract::KAPEditorCheckState;

inline constexpr std::size_t kVersionsKept = 8;
inline constexpr std::size_t kDiagnosticsPerDocument = 500;
inline constexpr std::size_t kDiagnosticsPerStore = 5000;
inline constexpr std::size_t kDiagnosticsStoreBytes = 4186112;
inline constexpr std::size_t kDiagnosticMessageBytes = 8192;
inline constexpr std::size_t kPublicationPathBytes = 4096;

// Compact JSON, members in their fixed order; what the store's byte limits measure.
void write_json(const EditorDiagnostic& diagnostic, std::string& out);
void write_json(const EditorFileDiagnostics& file, std::string& out);
void write_json(const std::vector<EditorFileDiagnostics>& files, std::string& out);

// A document revision: {"kind": ..., "value": ...}.
nlohmann::json revision_value(std::string_view kind, nlohmann::json value);

// What the snapshot needs of the session that owns the store.
struct SnapshotSession {
    std::uint64_t generation = 0;
    std::optional<std::string> project_root;  // relative to the workspace root
    bool stopped = false;
};

struct SnapshotOutcome {
    std::optional<DiagnosticsSnapshot> snapshot;
    bool stop_session = false;  // the check watchdog gave up on the server
};

class Diagnostics final : public DiagnosticsSink {
  public:
    explicit Diagnostics(std::filesystem::path workspace_root,
                         std::shared_ptr<const support::Clock> clock = nullptr);

    // A sourcekit-lsp store: every diagnostic is "sourcekit" and the state is "analysis".
    void serve_sourcekit();

    // A document text handed to the server with its version.
    void synchronized(const std::string& path, std::string_view text,
                      const std::optional<nlohmann::json>& revision, std::int32_t version,
                      bool changed);
    void closed(const std::string& path);

    void publish(PublishDiagnosticsParams params) override;
    void progress(const nlohmann::json& params) override;
    void health_message(std::string_view text) override;

    // The store's half of a check cancellation; the caller then tells the server.
    void check_cancelled();

    SnapshotOutcome snapshot(const std::string& workspace_id, const SnapshotSession& session,
                             std::uint64_t seen_generation, std::uint64_t seen_sequence);

    std::uint64_t sequence() const;
    CheckState check_state() const;

  private:
    struct Entry {
        std::string path;
        std::vector<EditorDiagnostic> diagnostics;
        bool truncated = false;
        std::size_t bytes = 0;
    };
    struct Version {
        std::int32_t version = 0;
        nlohmann::json revision;
    };

    void refresh_staleness();        // under the lock
    void fail(std::string message);  // under the lock
    static std::size_t entry_bytes(const Entry& entry);

    mutable std::mutex mutex_;
    std::filesystem::path root_;
    std::shared_ptr<const support::Clock> clock_;
    SemanticServerId server_ = SemanticServerId::RustAnalyzer;
    CheckState state_ = CheckState::loading;
    std::optional<std::string> message_;
    std::optional<support::Clock::TimePoint> check_started_;
    std::optional<support::Clock::TimePoint> cancel_requested_;
    std::map<std::string, std::deque<Version>> versions_;
    std::map<std::string, nlohmann::json> current_;
    std::map<std::string, Entry> documents_;
    std::uint64_t sequence_ = 1;
    std::uint64_t edit_generation_ = 0;
    std::uint64_t check_edit_generation_ = 0;
    std::uint64_t check_generation_ = 0;
    std::uint64_t external_count_ = 0;
    std::size_t total_count_ = 0;
    std::size_t total_bytes_ = 0;
    bool truncated_ = false;
};

}  // namespace kesto::lsp
