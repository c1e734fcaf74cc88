// Stand-in until the local workspace is built: a backend that only opens its root folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kesto-support/posix.h"
#include "kesto-workspace/workspace_backend.h"
#include "kesto-workspace/workspace_backend_factory.h"

namespace kesto::workspace {

// Holds the workspace identifier and its canonical root, opened read-only. Every file, search,
// overlay, semantic and editor operation answers RootUnavailable: nothing beyond the root is
// reachable through it.
class RootOnlyWorkspaceBackend final : public WorkspaceBackend {
  public:
    // Resolves the root's links; it must be a folder that can be opened.
    static WorkspaceResult<std::shared_ptr<WorkspaceBackend>> open(
        std::string workspace_id, const std::filesystem::path& root);

    const std::string& workspace_id() const override { return workspace_id_; }
    const std::filesystem::path& canonical_root() const { return root_; }
    std::shared_ptr<WorkspaceMutationBackend> as_mutation_backend() override { return nullptr; }
    void shutdown_semantic_navigation() override {}

    WorkspaceResult<Listing> list(std::string_view path, std::uint64_t limit) override;
    WorkspaceResult<ReadResult> read(std::string_view path, std::optional<LineRange> range,
                                     std::uint64_t byte_budget) override;
    WorkspaceResult<StatResult> stat(std::string_view path) override;
    std::vector<std::string> index_files(std::uint64_t) override { return {}; }
    WorkspaceResult<std::vector<std::string>> index_files_in_scope(std::string_view scope,
                                                                   std::uint64_t limit) override;
    WorkspaceResult<ReadResult> git_read(std::optional<LineRange> range, std::string_view revision,
                                         std::string_view path, std::uint64_t byte_budget) override;
    WorkspaceResult<std::string> git_resolve_revision(std::string_view revision) override;
    WorkspaceResult<GitCommandResult> git_command(std::vector<std::string> arguments,
                                                  std::uint64_t max_bytes) override;

    std::uint64_t overlay_generation() const override { return 0; }
    WorkspaceResult<protocol::OverlayUpdateResult> update_overlay(
        const protocol::OverlayUpdateParams& params) override;
    WorkspaceResult<protocol::ReferenceResolveResult> resolve_reference(
        std::string_view reference, std::uint64_t limit) override;
    WorkspaceResult<protocol::FileSearchResult> search_files(
        std::string_view query, std::uint64_t limit, bool include_hidden, bool include_git_ignored,
        const support::CancellationToken& token) override;
    WorkspaceResult<protocol::WorkspaceContentSearchResult> search(
        const ContentSearchRequest& request, const support::CancellationToken& token) override;
    std::optional<EditorDiagnosticsUpdate> editor_diagnostics(protocol::SemanticServerId,
                                                              EditorDiagnosticsCursor) override {
        return std::nullopt;
    }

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
    RootOnlyWorkspaceBackend(std::string workspace_id, std::filesystem::path root,
                             support::UniqueFd descriptor)
        : workspace_id_(std::move(workspace_id)),
          root_(std::move(root)),
          descriptor_(std::move(descriptor)) {}

    std::string workspace_id_;
    std::filesystem::path root_;
    support::UniqueFd descriptor_;
};

// Opens local workspaces as RootOnlyWorkspaceBackend.
class RootOnlyWorkspaceBackendFactory final : public WorkspaceBackendFactory {
  public:
    WorkspaceResult<std::shared_ptr<WorkspaceBackend>> open_local(
        const protocol::WorkspaceOpenParams& params, const std::filesystem::path& root) override;
};

}  // namespace kesto::workspace
