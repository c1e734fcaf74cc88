#pragma once

// One open workspace folder: its canonical root, policy, exclusion set and root descriptor, the
// editor's overlay behind one reader-writer lock, and every read, search and write of the
// folder. Shared between threads without outer locking.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-language-service/language_service.h"
#include "kesto-language-service/log.h"
#include "kesto-language-service/semantic_documents.h"
#include "kesto-protocol/workspace.h"
#include "kesto-workspace/content_search.h"
#include "kesto-workspace/git_profile.h"
#include "kesto-workspace/semantic_validation.h"
#include "kesto-workspace/walker.h"
#include "kesto-workspace/workspace_backend.h"
#include "kesto-workspace/workspace_mutation_backend.h"
#include "kesto-workspace/workspace_paths.h"
#include "kesto-workspace/workspace_records.h"

namespace kesto::workspace {

struct LocalWorkspaceOptions {
    // Receives the workspace's log events (an unreadable entry passed over by a search).
    lsp::LogSink log;
    // The user's Git excludes file; empty: the default location for this process's environment.
    std::string excludes_file;
    // What the language service reads of the environment; none: this process's.
    std::optional<lsp::ProbeEnvironment> language_environment;
};

// A document as one semantic request read it: its identity and whole text.
struct DocumentSnapshot {
    ReadingSnapshot identity;
    std::string text;
};

// Whether the language service may read a file, by absolute path; callable from any thread.
using WorkspaceFileFilter =
    std::shared_ptr<const std::function<bool(const std::filesystem::path&)>>;

class LocalWorkspace final : public WorkspaceBackend,
                             public WorkspaceMutationBackend,
                             public std::enable_shared_from_this<LocalWorkspace> {
  public:
    static WorkspaceResult<std::shared_ptr<LocalWorkspace>> open(
        std::string workspace_id, const std::filesystem::path& root,
        protocol::WorkspacePolicy policy, LocalWorkspaceOptions options = {});

    const std::string& root() const noexcept { return paths_.root(); }
    const protocol::WorkspacePolicy& policy() const noexcept { return policy_; }

    // ---- Identity.
    const std::string& workspace_id() const override { return workspace_id_; }
    std::shared_ptr<WorkspaceMutationBackend> as_mutation_backend() override;
    void shutdown_semantic_navigation() override;
    const std::shared_ptr<lsp::LanguageService>& language_service() const noexcept {
        return language_;
    }

    // ---- What every semantic request shares.

    // The overlays of the path's server, then the path itself read from disk unless it has one.
    WorkspaceResult<std::vector<lsp::SemanticDocument>> semantic_documents_for_path(
        std::string_view path);
    // The same, after checking the position against the path's text.
    WorkspaceResult<std::vector<lsp::SemanticDocument>> semantic_documents(
        const SemanticTarget& target);
    // `resolved`: the location's path was found canonical as the answer was mapped (see
    // lsp::SemanticLocationsResult::resolved_paths), so its check does not resolve it again.
    WorkspaceResult<void> revalidate_location(const contract::KAPSemanticLocation& location,
                                              bool resolved = false);
    // All or nothing; on success duplicates are removed in place.
    WorkspaceResult<void> revalidate_locations(std::vector<contract::KAPSemanticLocation>& list,
                                               const std::set<std::string>* resolved = nullptr);
    // A whole-word search for the identifier at the target.
    WorkspaceResult<protocol::SemanticLocationsResult> semantic_text_fallback(
        const SemanticTarget& target, const support::CancellationToken& token);
    WorkspaceFileFilter workspace_file_filter() const;
    WorkspaceResult<DocumentSnapshot> reading_snapshot(
        std::string_view path, const std::optional<protocol::Revision>& expected_revision,
        std::optional<std::uint64_t> expected_generation);
    WorkspaceResult<void> check_reading_snapshot(const DocumentSnapshot& snapshot);

    // ---- Overlay.
    std::uint64_t overlay_generation() const override;
    WorkspaceResult<protocol::OverlayUpdateResult> update_overlay(
        const protocol::OverlayUpdateParams& params) override;

    // ---- Listing, reading, stat, index.
    WorkspaceResult<Listing> list(std::string_view path, std::uint64_t limit) override;
    WorkspaceResult<ReadResult> read(std::string_view path, std::optional<LineRange> range,
                                     std::uint64_t byte_budget) override;
    WorkspaceResult<ReadResult> read_disk(std::string_view path, std::optional<LineRange> range,
                                          std::uint64_t byte_budget);
    // read() after the path passed check_overlay_path, given what that check resolved.
    WorkspaceResult<ReadResult> read_checked(std::string_view path,
                                             const std::optional<std::string>& resolved,
                                             std::optional<LineRange> range,
                                             std::uint64_t byte_budget);
    WorkspaceResult<StatResult> stat(std::string_view path) override;
    std::vector<std::string> index_files(std::uint64_t limit) override;
    WorkspaceResult<std::vector<std::string>> index_files_in_scope(std::string_view scope,
                                                                   std::uint64_t limit) override;

    // ---- Read-only Git.
    WorkspaceResult<ReadResult> git_read(std::optional<LineRange> range, std::string_view revision,
                                         std::string_view path, std::uint64_t byte_budget) override;
    WorkspaceResult<std::string> git_resolve_revision(std::string_view revision) override;
    WorkspaceResult<GitCommandResult> git_command(std::vector<std::string> arguments,
                                                  std::uint64_t max_bytes) override;

    // ---- References and searches.
    WorkspaceResult<protocol::ReferenceResolveResult> resolve_reference(
        std::string_view reference, std::uint64_t limit) override;
    WorkspaceResult<protocol::FileSearchResult> search_files(
        std::string_view query, std::uint64_t limit, bool include_hidden, bool include_git_ignored,
        const support::CancellationToken& token) override;
    WorkspaceResult<protocol::WorkspaceContentSearchResult> search(
        const ContentSearchRequest& request, const support::CancellationToken& token) override;
    WorkspaceResult<ContentSearchReport> search_content(
        const ContentSearchRequest& request, const support::CancellationToken& token) override;

    // ---- Mutations.
    WorkspaceResult<MutationTextSnapshot> read_text_for_mutation(std::string_view path) override;
    WorkspaceResult<MutationOutcome> replace_text(std::string_view path,
                                                  std::string_view expected_revision,
                                                  std::string_view text) override;
    WorkspaceResult<MutationOutcome> create_text(std::string_view path,
                                                 std::string_view text) override;
    WorkspaceResult<MutationOutcome> delete_text(std::string_view path,
                                                 std::string_view expected_revision) override;

    // ---- Language features, through the workspace's own language service.
    std::optional<EditorDiagnosticsUpdate> editor_diagnostics(
        protocol::SemanticServerId server, EditorDiagnosticsCursor cursor) override;
    WorkspaceResult<contract::KAPSemanticServerStatus> semantic_status(
        std::string_view path, const support::CancellationToken& token) override;
    WorkspaceResult<contract::KAPSemanticServerStatus> prepare_semantic_server(
        std::string_view path, const support::CancellationToken& token) override;
    WorkspaceResult<contract::KAPRustDependencyRepairContext> rust_repair_context(
        std::string_view path, const support::CancellationToken& token) override;
    WorkspaceResult<void> configure_semantic_server(
        protocol::SemanticServerId server, bool enabled,
        std::optional<std::string> managed_version) override;
    WorkspaceResult<protocol::SemanticLocationsResult> semantic_locations(
        SemanticTarget target, SemanticLocationKind kind, bool include_declaration,
        const support::CancellationToken& token) override;
    WorkspaceResult<protocol::CallHierarchyResult> semantic_call_hierarchy(
        SemanticTarget target, const support::CancellationToken& token) override;
    WorkspaceResult<contract::KAPHoverResult> semantic_hover(
        SemanticTarget target, protocol::Revision expected_revision,
        std::uint64_t overlay_generation, bool automatic,
        const support::CancellationToken& token) override;
    WorkspaceResult<contract::KAPDocumentSymbolsResult> semantic_document_symbols(
        std::string_view path, protocol::Revision expected_revision,
        std::uint64_t overlay_generation, bool automatic,
        const support::CancellationToken& token) override;
    WorkspaceResult<contract::KAPWorkspaceSymbolsResult> semantic_workspace_symbols(
        std::string_view anchor_path, std::uint64_t overlay_generation, std::string_view query,
        std::uint64_t limit, const support::CancellationToken& token) override;
    WorkspaceResult<contract::KAPEditorSyncResult> sync_editor_document(
        contract::KAPEditorDocumentParams&& params,
        const support::CancellationToken& token) override;
    WorkspaceResult<void> close_editor_document(contract::KAPEditorCloseParams&& params,
                                                const support::CancellationToken& token) override;
    WorkspaceResult<void> cancel_editor_check(std::string_view path,
                                              const support::CancellationToken& token) override;
    WorkspaceResult<void> prepare_swift_project(std::string_view path,
                                                const support::CancellationToken& token) override;
    WorkspaceResult<contract::KAPDevelopmentContext> editor_development_context(
        std::string_view path, const support::CancellationToken& token) override;
    WorkspaceResult<contract::KAPWorkspaceDevelopmentTrustContext>
    configure_workspace_development_trust(
        contract::KAPWorkspaceDevelopmentTrustConfigureParams&& params,
        const support::CancellationToken& token) override;
    WorkspaceResult<contract::KAPEditorCompletionResult> editor_completion(
        contract::KAPEditorCompletionParams&& params,
        const support::CancellationToken& token) override;
    WorkspaceResult<contract::KAPEditorResolveResult> editor_resolve(
        contract::KAPEditorResolveParams&& params,
        const support::CancellationToken& token) override;
    WorkspaceResult<contract::KAPEditorSignatureResult> editor_signature(
        contract::KAPEditorSignatureParams&& params,
        const support::CancellationToken& token) override;
    WorkspaceResult<contract::KAPEditorFormatResult> editor_format(
        contract::KAPEditorFormatParams&& params, const support::CancellationToken& token) override;

  private:
    struct OverlayEntry {
        std::uint64_t buffer_revision = 0;
        std::string content;
        std::optional<std::string> language_id;
    };

    LocalWorkspace(std::string workspace_id, protocol::WorkspacePolicy policy, WorkspacePaths paths,
                   LocalWorkspaceOptions options,
                   std::shared_ptr<const IgnoreSources> ignore_sources,
                   std::shared_ptr<lsp::LanguageService> language);

    // The snapshot, its semantic documents with the snapshot's text in the document of its path,
    // and the size rule: reading requests fail on a document over 2 MiB, editor requests drop it.
    WorkspaceResult<std::vector<lsp::SemanticDocument>> snapshot_documents(
        const DocumentSnapshot& snapshot, bool drop_oversized);
    struct EditorSnapshot;
    WorkspaceResult<EditorSnapshot> editor_snapshot(const contract::KAPEditorQueryContext& query);

    std::vector<std::string> overlay_paths() const;
    WalkOptions walk_options(bool include_hidden, bool git_ignore) const;
    void warn(std::string_view message, std::string_view path) const;

    const std::string workspace_id_;
    const protocol::WorkspacePolicy policy_;
    const WorkspacePaths paths_;
    const LocalWorkspaceOptions options_;
    const std::shared_ptr<const IgnoreSources> ignore_sources_;

    GitCommandRunner git_;
    const std::shared_ptr<lsp::LanguageService> language_;

    mutable std::shared_mutex overlay_lock_;
    std::map<std::string, OverlayEntry> overlay_;
    std::uint64_t generation_ = 0;
};

}  // namespace kesto::workspace
