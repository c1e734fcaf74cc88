#pragma once

// The interface of one open workspace, as the core runtime registers it and the request server
// reaches it. Declares only the operations those callers use until the workspace backend is built.
//
// Every operation is a blocking call that any thread may make, concurrently with the others. An
// operation that takes a cancellation token checks it while it works and, once it fires, stops
// with the WorkspaceError of kind Cancelled. Whether a language feature is available shows in the
// result records (`state`, `message`, `truncated`, `fallbackUsed`, `incomplete`,
// `unavailableReason`), never as an error. Paths, revisions, overlay generations and editor session
// generations reach the backend as the request gave them; the backend checks them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-contract/kap_contract.h"
#include "kesto-protocol/common.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/semantic_results.h"
#include "kesto-protocol/workspace.h"
#include "kesto-protocol/workspace_results.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"
#include "kesto-workspace/workspace_error.h"
#include "kesto-workspace/workspace_records.h"

namespace kesto::workspace {

// The controlled writes of a workspace (reading for a mutation, replacing, creating and deleting
// text files); workspace_mutation_backend.h.
class WorkspaceMutationBackend;

// A content search's whole answer: matches with their context, source and revision, and the
// counts; content_search.h.
struct ContentSearchReport;

template <class T>
using WorkspaceResult = support::Expected<T, WorkspaceError>;

// What a content search asks of the backend.
struct ContentSearchRequest {
    std::string query;
    std::optional<contract::KAPWorkspaceSearchMode> mode;
    contract::KAPWorkspaceSearchCaseMode case_mode = contract::KAPWorkspaceSearchCaseMode::smart;
    bool whole_word = false;
    std::optional<std::string> path;  // the folder or file the search is limited to
    std::vector<std::string> include_globs;
    std::vector<std::string> exclude_globs;
    std::uint64_t context_lines = 0;
    std::uint64_t limit = 0;
    std::uint64_t output_bytes = 0;  // bound on the output the search may produce
    bool include_hidden = false;
    bool include_git_ignored = false;
};

// The place a semantic query starts from.
struct SemanticTarget {
    std::string path;
    protocol::Position position;
};

enum class SemanticLocationKind { Definition, References, Implementations };

// What a read-only Git command printed: its standard output (UTF-8) and exit code (0, or 1 when
// Git exited with 1).
struct GitCommandResult {
    std::string stdout_text;
    std::int32_t exit_code = 0;
};

// The revision text that makes `git_read` read the working tree.
inline constexpr std::string_view kWorktreeRevision = "WORKTREE";

// How far the diagnostics of one language server have been delivered.
struct EditorDiagnosticsCursor {
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;

    friend bool operator==(const EditorDiagnosticsCursor&,
                           const EditorDiagnosticsCursor&) = default;
};

// Diagnostics newer than a cursor, with the cursor that now covers them.
struct EditorDiagnosticsUpdate {
    contract::KAPEditorDiagnosticsEvent event;
    EditorDiagnosticsCursor cursor;
};

class WorkspaceBackend {
  public:
    virtual ~WorkspaceBackend() = default;

    // ---- Identity and registration.

    // The `workspaceId` the workspace was opened under, unchanged (not its root path).
    virtual const std::string& workspace_id() const = 0;
    // The write interface of the same workspace, or null for a backend without controlled writes.
    virtual std::shared_ptr<WorkspaceMutationBackend> as_mutation_backend() = 0;
    // Stops the workspace's language-server sessions.
    virtual void shutdown_semantic_navigation() = 0;

    // ---- Reading, listing and stat.

    // One directory; the empty path lists the root.
    virtual WorkspaceResult<Listing> list(std::string_view path, std::uint64_t limit) = 0;
    // The text of a file (or of the editor's unsaved buffer for it): whole lines [start, end) of
    // `range` (none: all of it) within `byte_budget`.
    virtual WorkspaceResult<ReadResult> read(std::string_view path, std::optional<LineRange> range,
                                             std::uint64_t byte_budget) = 0;
    virtual WorkspaceResult<StatResult> stat(std::string_view path) = 0;
    // Sorted workspace file paths, at most `limit`; empty on any error.
    virtual std::vector<std::string> index_files(std::uint64_t limit) = 0;
    // The empty scope is the whole workspace.
    virtual WorkspaceResult<std::vector<std::string>> index_files_in_scope(std::string_view scope,
                                                                           std::uint64_t limit) = 0;

    // ---- Read-only Git.

    // A file as of a resolved commit, or of the working tree for kWorktreeRevision.
    virtual WorkspaceResult<ReadResult> git_read(std::optional<LineRange> range,
                                                 std::string_view revision, std::string_view path,
                                                 std::uint64_t byte_budget) = 0;
    // The commit id (40 or 64 hexadecimal digits) a revision text names.
    virtual WorkspaceResult<std::string> git_resolve_revision(std::string_view revision) = 0;
    // One read-only Git command (the subcommand first; no executable, no global options) whose
    // standard output may hold at most `max_bytes` bytes.
    virtual WorkspaceResult<GitCommandResult> git_command(std::vector<std::string> arguments,
                                                          std::uint64_t max_bytes) = 0;

    // ---- Overlay, references and search.

    virtual std::uint64_t overlay_generation() const = 0;
    virtual WorkspaceResult<protocol::OverlayUpdateResult> update_overlay(
        const protocol::OverlayUpdateParams& params) = 0;
    virtual WorkspaceResult<protocol::ReferenceResolveResult> resolve_reference(
        std::string_view reference, std::uint64_t limit) = 0;
    virtual WorkspaceResult<protocol::FileSearchResult> search_files(
        std::string_view query, std::uint64_t limit, bool include_hidden, bool include_git_ignored,
        const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<protocol::WorkspaceContentSearchResult> search(
        const ContentSearchRequest& request, const support::CancellationToken& token) = 0;
    // The same search with everything the model's search tool shows.
    virtual WorkspaceResult<ContentSearchReport> search_content(
        const ContentSearchRequest& request, const support::CancellationToken& token) = 0;

    // None when the server has nothing newer than `cursor`.
    virtual std::optional<EditorDiagnosticsUpdate> editor_diagnostics(
        protocol::SemanticServerId server, EditorDiagnosticsCursor cursor) = 0;

    // ---- Semantic navigation.

    virtual WorkspaceResult<contract::KAPSemanticServerStatus> semantic_status(
        std::string_view path, const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<contract::KAPSemanticServerStatus> prepare_semantic_server(
        std::string_view path, const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<contract::KAPRustDependencyRepairContext> rust_repair_context(
        std::string_view path, const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<void> configure_semantic_server(
        protocol::SemanticServerId server, bool enabled,
        std::optional<std::string> managed_version) = 0;
    virtual WorkspaceResult<protocol::SemanticLocationsResult> semantic_locations(
        SemanticTarget target, SemanticLocationKind kind, bool include_declaration,
        const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<protocol::CallHierarchyResult> semantic_call_hierarchy(
        SemanticTarget target, const support::CancellationToken& token) = 0;
    // The result carries the document identity (path, revision, overlay generation) it answers for.
    virtual WorkspaceResult<contract::KAPHoverResult> semantic_hover(
        SemanticTarget target, protocol::Revision expected_revision,
        std::uint64_t overlay_generation, bool automatic,
        const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<contract::KAPDocumentSymbolsResult> semantic_document_symbols(
        std::string_view path, protocol::Revision expected_revision,
        std::uint64_t overlay_generation, bool automatic,
        const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<contract::KAPWorkspaceSymbolsResult> semantic_workspace_symbols(
        std::string_view anchor_path, std::uint64_t overlay_generation, std::string_view query,
        std::uint64_t limit, const support::CancellationToken& token) = 0;

    // ---- Editor and development. The records are handed over whole, moved.

    virtual WorkspaceResult<contract::KAPEditorSyncResult> sync_editor_document(
        contract::KAPEditorDocumentParams&& params, const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<void> close_editor_document(
        contract::KAPEditorCloseParams&& params, const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<void> cancel_editor_check(std::string_view path,
                                                      const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<void> prepare_swift_project(
        std::string_view path, const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<contract::KAPDevelopmentContext> editor_development_context(
        std::string_view path, const support::CancellationToken& token) = 0;
    // The trust as applied: canonical root, workspace identity, trusted.
    virtual WorkspaceResult<contract::KAPWorkspaceDevelopmentTrustContext>
    configure_workspace_development_trust(
        contract::KAPWorkspaceDevelopmentTrustConfigureParams&& params,
        const support::CancellationToken& token) = 0;
    // Completion and signature help are bounded to 3.5 seconds inside the backend.
    virtual WorkspaceResult<contract::KAPEditorCompletionResult> editor_completion(
        contract::KAPEditorCompletionParams&& params, const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<contract::KAPEditorResolveResult> editor_resolve(
        contract::KAPEditorResolveParams&& params, const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<contract::KAPEditorSignatureResult> editor_signature(
        contract::KAPEditorSignatureParams&& params, const support::CancellationToken& token) = 0;
    virtual WorkspaceResult<contract::KAPEditorFormatResult> editor_format(
        contract::KAPEditorFormatParams&& params, const support::CancellationToken& token) = 0;
};

}  // namespace kesto::workspace
