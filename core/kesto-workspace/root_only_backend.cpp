// Stand-in until the local workspace is built: opens the root folder and nothing else.
#include "kesto-workspace/root_only_backend.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace kesto::workspace {

namespace {

support::Unexpected<WorkspaceError> unavailable() {
    WorkspaceError error;
    error.kind = WorkspaceError::Kind::RootUnavailable;
    return support::unexpected(std::move(error));
}

}  // namespace

WorkspaceResult<std::shared_ptr<WorkspaceBackend>> RootOnlyWorkspaceBackend::open(
    std::string workspace_id, const std::filesystem::path& root) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(root.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return unavailable();
    struct stat info {};
    if (::stat(resolved.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return unavailable();
    support::UniqueFd descriptor(
        support::open_retrying(resolved.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor) return unavailable();
    return std::shared_ptr<WorkspaceBackend>(new RootOnlyWorkspaceBackend(
        std::move(workspace_id), std::filesystem::path(resolved.get()), std::move(descriptor)));
}

WorkspaceResult<std::shared_ptr<WorkspaceBackend>> RootOnlyWorkspaceBackendFactory::open_local(
    const protocol::WorkspaceOpenParams& params, const std::filesystem::path& root) {
    return RootOnlyWorkspaceBackend::open(params.workspace_id, root);
}

WorkspaceResult<Listing> RootOnlyWorkspaceBackend::list(std::string_view, std::uint64_t) {
    return unavailable();
}
WorkspaceResult<ReadResult> RootOnlyWorkspaceBackend::read(std::string_view,
                                                           std::optional<LineRange>,
                                                           std::uint64_t) {
    return unavailable();
}
WorkspaceResult<StatResult> RootOnlyWorkspaceBackend::stat(std::string_view) {
    return unavailable();
}
WorkspaceResult<std::vector<std::string>> RootOnlyWorkspaceBackend::index_files_in_scope(
    std::string_view, std::uint64_t) {
    return unavailable();
}
WorkspaceResult<ReadResult> RootOnlyWorkspaceBackend::git_read(std::optional<LineRange>,
                                                               std::string_view, std::string_view,
                                                               std::uint64_t) {
    return unavailable();
}
WorkspaceResult<std::string> RootOnlyWorkspaceBackend::git_resolve_revision(std::string_view) {
    return unavailable();
}
WorkspaceResult<GitCommandResult> RootOnlyWorkspaceBackend::git_command(std::vector<std::string>,
                                                                        std::uint64_t) {
    return unavailable();
}

WorkspaceResult<protocol::OverlayUpdateResult> RootOnlyWorkspaceBackend::update_overlay(
    const protocol::OverlayUpdateParams&) {
    return unavailable();
}
WorkspaceResult<protocol::ReferenceResolveResult> RootOnlyWorkspaceBackend::resolve_reference(
    std::string_view, std::uint64_t) {
    return unavailable();
}
WorkspaceResult<protocol::FileSearchResult> RootOnlyWorkspaceBackend::search_files(
    std::string_view, std::uint64_t, bool, bool, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<protocol::WorkspaceContentSearchResult> RootOnlyWorkspaceBackend::search(
    const ContentSearchRequest&, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPSemanticServerStatus> RootOnlyWorkspaceBackend::semantic_status(
    std::string_view, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPSemanticServerStatus>
RootOnlyWorkspaceBackend::prepare_semantic_server(std::string_view,
                                                  const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPRustDependencyRepairContext>
RootOnlyWorkspaceBackend::rust_repair_context(std::string_view, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<void> RootOnlyWorkspaceBackend::configure_semantic_server(
    protocol::SemanticServerId, bool, std::optional<std::string>) {
    return unavailable();
}
WorkspaceResult<protocol::SemanticLocationsResult> RootOnlyWorkspaceBackend::semantic_locations(
    SemanticTarget, SemanticLocationKind, bool, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<protocol::CallHierarchyResult> RootOnlyWorkspaceBackend::semantic_call_hierarchy(
    SemanticTarget, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPHoverResult> RootOnlyWorkspaceBackend::semantic_hover(
    SemanticTarget, protocol::Revision, std::uint64_t, bool, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPDocumentSymbolsResult>
RootOnlyWorkspaceBackend::semantic_document_symbols(std::string_view, protocol::Revision,
                                                    std::uint64_t, bool,
                                                    const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPWorkspaceSymbolsResult>
RootOnlyWorkspaceBackend::semantic_workspace_symbols(std::string_view, std::uint64_t,
                                                     std::string_view, std::uint64_t,
                                                     const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPEditorSyncResult> RootOnlyWorkspaceBackend::sync_editor_document(
    contract::KAPEditorDocumentParams&&, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<void> RootOnlyWorkspaceBackend::close_editor_document(
    contract::KAPEditorCloseParams&&, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<void> RootOnlyWorkspaceBackend::cancel_editor_check(
    std::string_view, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<void> RootOnlyWorkspaceBackend::prepare_swift_project(
    std::string_view, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPDevelopmentContext>
RootOnlyWorkspaceBackend::editor_development_context(std::string_view,
                                                     const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPWorkspaceDevelopmentTrustContext>
RootOnlyWorkspaceBackend::configure_workspace_development_trust(
    contract::KAPWorkspaceDevelopmentTrustConfigureParams&&, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPEditorCompletionResult> RootOnlyWorkspaceBackend::editor_completion(
    contract::KAPEditorCompletionParams&&, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPEditorResolveResult> RootOnlyWorkspaceBackend::editor_resolve(
    contract::KAPEditorResolveParams&&, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPEditorSignatureResult> RootOnlyWorkspaceBackend::editor_signature(
    contract::KAPEditorSignatureParams&&, const support::CancellationToken&) {
    return unavailable();
}
WorkspaceResult<contract::KAPEditorFormatResult> RootOnlyWorkspaceBackend::editor_format(
    contract::KAPEditorFormatParams&&, const support::CancellationToken&) {
    return unavailable();
}

}  // namespace kesto::workspace
