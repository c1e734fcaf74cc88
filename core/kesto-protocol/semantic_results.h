#pragma once

// The results of the `workspace/semantic.…` requests and of `workspace/developmentTrust.configure`,
// and the params of the `workspace/diagnostics` notification, each with its writer.
//
// Semantic records (navigation, symbols, hover, server status) write a missing optional as null.
// The Kap… records are twins of the application's contract records: a missing optional is left
// out, and the application refuses any key its definition does not list.
//
// Writers copy what the records hold; the producers apply the contract's bounds (lengths, item
// counts, session generations of at least 1, serverId of hover and symbol results being
// rust-analyzer or sourcekit-lsp, a safe profile for every other server's status, and no revision
// on an unversioned diagnostic).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/common.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/rpc.h"

namespace kesto::protocol {

// The built-in language servers, in registry order.
enum class SemanticServerId {
    SourcekitLsp,
    RustAnalyzer,
    Clangd,
    Pyright,
    TypescriptLanguageServer,
    Gopls
};

enum class SemanticServerState {
    Missing,
    Available,
    Starting,
    Connected,
    Ready,
    Degraded,
    Failed,
    Disabled,
};

// Semantic positions are the u32 text positions of common.h, with the same wire shape.
using SemanticPosition = Position;
using SemanticRange = SourceRange;

struct SemanticLocation {
    std::string path;
    SemanticRange range;

    nlohmann::json to_json_value() const;
};

struct SemanticSymbol {
    std::string name;
    std::string kind;                   // the symbol kind's name as the language service reports it
    std::optional<std::string> detail;  // null when absent
    SemanticLocation location;
    SemanticRange selection_range;

    nlohmann::json to_json_value() const;
};

struct SemanticDocumentSymbol {
    std::string name;
    std::string kind;
    std::optional<std::string> detail;  // null when absent
    SemanticRange range;
    SemanticRange selection_range;
    std::vector<SemanticDocumentSymbol> children;  // [] when none

    nlohmann::json to_json_value() const;
};

struct SemanticCall {
    SemanticSymbol symbol;
    std::vector<SemanticRange> call_sites;

    nlohmann::json to_json_value() const;
};

struct SemanticHoverContent {
    std::optional<std::string> language;  // null when absent
    std::string text;

    nlohmann::json to_json_value() const;
};

struct SemanticServerCapabilities {
    bool definition = false;
    bool references = false;
    bool implementations = false;
    bool call_hierarchy = false;
    bool document_symbols = false;
    bool hover = false;
    bool workspace_symbols = false;

    nlohmann::json to_json_value() const;
};

// The state of one language server for a file's project. Written flat; the two requests that
// answer it nest it as SemanticServerStatusResult.
struct SemanticServerStatus {
    SemanticServerId server_id = SemanticServerId::SourcekitLsp;
    SemanticServerState state = SemanticServerState::Missing;
    std::optional<std::string> source;   // null when absent
    std::optional<std::string> version;  // null when absent
    SemanticServerCapabilities capabilities;
    bool safe_profile = false;
    bool managed_install_supported = false;
    std::optional<std::string> message;  // null when absent

    nlohmann::json to_json_value() const;
};

// workspace/semantic.status and workspace/semantic.prepare: {"status": {...}}.
struct SemanticServerStatusResult {
    SemanticServerStatus status;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.server.configure: always {"configured": true}.
struct SemanticServerConfigureResult {
    nlohmann::json to_json_value() const;
};

// workspace/semantic.swiftPrepare, workspace/semantic.closeDocument,
// workspace/semantic.checkCancel: always {}, never null.
struct EmptyResult {
    nlohmann::json to_json_value() const;
};

// workspace/semantic.definition, .references and .implementations.
struct SemanticLocationsResult {
    SemanticServerId server_id = SemanticServerId::SourcekitLsp;
    std::vector<SemanticLocation> locations;
    bool truncated = false;
    bool fallback_used = false;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.callHierarchy.
struct CallHierarchyResult {
    SemanticServerId server_id = SemanticServerId::SourcekitLsp;
    std::optional<SemanticSymbol> root;  // null when absent
    std::vector<SemanticCall> incoming;
    std::vector<SemanticCall> outgoing;
    bool incoming_supported = false;
    bool outgoing_supported = false;
    bool truncated = false;
    bool fallback_used = false;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.hover: the document identity (path, revision, overlay generation) and the
// hover, written as one flat object.
struct SemanticHoverResult {
    std::string path;
    Revision revision;
    std::uint64_t overlay_generation = 0;
    SemanticServerId server_id = SemanticServerId::RustAnalyzer;
    std::uint64_t session_generation = 0;
    std::vector<SemanticHoverContent> contents;
    std::optional<SemanticRange> range;  // null when absent
    bool truncated = false;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.documentSymbols, flat like the hover result.
struct DocumentSymbolsResult {
    std::string path;
    Revision revision;
    std::uint64_t overlay_generation = 0;
    SemanticServerId server_id = SemanticServerId::RustAnalyzer;
    std::uint64_t session_generation = 0;
    bool hierarchical = false;
    std::vector<SemanticDocumentSymbol> symbols;
    bool truncated = false;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.workspaceSymbols.
struct WorkspaceSymbolsResult {
    std::uint64_t overlay_generation = 0;
    SemanticServerId server_id = SemanticServerId::RustAnalyzer;
    std::uint64_t session_generation = 0;
    std::string project_root;
    std::vector<SemanticSymbol> symbols;
    bool truncated = false;
    bool incomplete = false;

    nlohmann::json to_json_value() const;
};

// Editor positions: u64 line and character.
struct KapPosition {
    std::uint64_t line = 0;
    std::uint64_t character = 0;

    nlohmann::json to_json_value() const;
};

struct KapRange {
    KapPosition start;
    KapPosition end;

    nlohmann::json to_json_value() const;
};

struct KapEditorTextEdit {
    KapRange range;
    std::string new_text;

    nlohmann::json to_json_value() const;
};

// The `document` of the editor results: the state the answer was computed for.
struct KapEditorResultContext {
    std::string path;
    nlohmann::json revision;  // the document revision, written as held
    std::uint64_t overlay_generation = 0;
    std::uint64_t session_generation = 0;  // the editor session generation

    nlohmann::json to_json_value() const;
};

enum class KapEditorInsertFormat { Snippet, Plain };

// Optional members are left out when absent.
struct KapEditorCompletionItem {
    std::string handle;  // the token that workspace/semantic.completionResolve takes back
    std::string label;
    std::optional<std::string> detail;
    std::optional<std::string> documentation;
    std::optional<std::string> sort_text;
    std::optional<std::string> filter_text;
    KapEditorInsertFormat insert_format = KapEditorInsertFormat::Plain;
    std::optional<KapEditorTextEdit> edit;
    std::vector<KapEditorTextEdit> additional_edits;  // [] when none
    bool resolved = false;
    std::optional<std::string> unavailable_reason;

    nlohmann::json to_json_value() const;
};

// Optional members are left out when absent. The active parameter's bounds lie within `label`.
struct KapEditorSignature {
    std::string label;
    std::optional<std::string> documentation;
    std::optional<std::uint64_t> active_parameter_start;
    std::optional<std::uint64_t> active_parameter_end;

    nlohmann::json to_json_value() const;
};

struct KapEditorCapabilities {
    bool completion = false;
    bool completion_resolve = false;
    bool signature_help = false;
    bool formatting = false;
    bool check_cancellation = false;
    std::vector<std::string> trigger_characters;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.sync.
struct KapEditorSyncResult {
    std::uint64_t editor_session_generation = 0;
    std::uint64_t overlay_generation = 0;
    KapEditorCapabilities editor_capabilities;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.completion.
struct KapEditorCompletionResult {
    KapEditorResultContext document;
    std::vector<KapEditorCompletionItem> completion_items;
    bool is_incomplete = false;
    bool truncated = false;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.completionResolve.
struct KapEditorResolveResult {
    KapEditorResultContext document;
    KapEditorCompletionItem resolved_completion;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.signatureHelp.
struct KapEditorSignatureResult {
    KapEditorResultContext document;
    std::vector<KapEditorSignature> signatures;
    std::uint64_t active_signature = 0;
    bool truncated = false;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.formatting.
struct KapEditorFormatResult {
    KapEditorResultContext document;
    std::vector<KapEditorTextEdit> format_edits;

    nlohmann::json to_json_value() const;
};

enum class KapDevelopmentContextServerId { RustAnalyzer, SourcekitLsp };
enum class KapDevelopmentContextLanguageId { Rust, Swift };
enum class KapDevelopmentContextProjectKind { Cargo, SwiftPM, Standalone };

// Valid triples: rust-analyzer/rust/cargo, sourcekit-lsp/swift/swiftPM or standalone.
struct KapDevelopmentContext {
    std::string project_root;
    std::string canonical_root;
    std::string project_identity;  // the identity that development trust is recorded under
    bool trusted = false;
    KapDevelopmentContextServerId server_id = KapDevelopmentContextServerId::RustAnalyzer;
    KapDevelopmentContextLanguageId language_id = KapDevelopmentContextLanguageId::Rust;
    KapDevelopmentContextProjectKind project_kind = KapDevelopmentContextProjectKind::Cargo;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.developmentContext: {"developmentContext": {...}}.
struct KapDevelopmentContextResult {
    KapDevelopmentContext development_context;

    nlohmann::json to_json_value() const;
};

struct KapWorkspaceDevelopmentTrustContext {
    std::string canonical_root;
    std::string workspace_identity;
    bool trusted = false;

    nlohmann::json to_json_value() const;
};

// workspace/developmentTrust.configure: {"developmentTrust": {...}}.
struct KapWorkspaceDevelopmentTrustResult {
    KapWorkspaceDevelopmentTrustContext development_trust;

    nlohmann::json to_json_value() const;
};

struct KapRustDependencyRepairInput {
    std::string path;
    std::string digest;  // 64 lowercase hexadecimal digits

    nlohmann::json to_json_value() const;
};

enum class KapRustDependencyRepairIssue {
    MissingRustSource,
    MissingLockfile,
    UnsupportedSource,
    UnsafePath,
    InvalidManifest,
    LimitExceeded,
};

// Optional members are left out when absent.
struct KapRustDependencyRepairContext {
    std::string toolchain_bin;
    std::optional<std::string> project_manifest;
    std::optional<std::string> standard_library_manifest;
    std::vector<KapRustDependencyRepairInput> inputs;
    std::optional<KapRustDependencyRepairIssue> issue;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.rustRepairContext: {"context": {...}}.
struct RustRepairContextResult {
    KapRustDependencyRepairContext context;

    nlohmann::json to_json_value() const;
};

enum class KapEditorDiagnosticSource { Analyzer, Rustc, Unknown, Sourcekit };
enum class KapEditorDiagnosticSeverity { Error, Warning, Information, Hint };
enum class KapEditorDiagnosticProvenance { Buffer, Disk, Unversioned };
enum class KapEditorCheckState { Inactive, Loading, Checking, Recent, Failed, Cancelled, Analysis };
enum class KapEditorDiagnosticsEventServerId { RustAnalyzer, SourcekitLsp };

// Optional members are left out when absent; a held revision is written as it is, null included.
struct KapEditorDiagnostic {
    KapEditorDiagnosticSource source = KapEditorDiagnosticSource::Unknown;
    KapEditorDiagnosticSeverity severity = KapEditorDiagnosticSeverity::Error;
    KapEditorDiagnosticProvenance provenance = KapEditorDiagnosticProvenance::Disk;
    std::string message;
    std::optional<std::string> code;
    KapRange range;
    std::optional<nlohmann::json> revision;  // the revision the diagnostic was computed for
    std::optional<std::uint64_t> lsp_version;
    bool stale = false;
    std::uint64_t check_generation = 0;  // the check that produced the diagnostic

    nlohmann::json to_json_value() const;
};

struct KapEditorFileDiagnostics {
    std::string path;
    std::vector<KapEditorDiagnostic> diagnostics;
    bool truncated = false;

    nlohmann::json to_json_value() const;
};

inline constexpr std::string_view kWorkspaceDiagnosticsMethod = "workspace/diagnostics";

// The params of one `workspace/diagnostics` notification. `message` is left out when absent.
struct KapEditorDiagnosticsEvent {
    std::string workspace_id;
    std::string project_root;
    std::uint64_t session_generation = 0;
    std::uint64_t sequence = 0;          // the event's sequence number
    std::uint64_t check_generation = 0;  // the check the event reports on
    KapEditorCheckState check_state = KapEditorCheckState::Inactive;
    std::optional<std::string> message;
    std::vector<KapEditorFileDiagnostics> files;
    bool truncated = false;
    std::uint64_t external_count = 0;
    KapEditorDiagnosticsEventServerId server_id = KapEditorDiagnosticsEventServerId::RustAnalyzer;

    nlohmann::json to_json_value() const;
};

// The whole `workspace/diagnostics` notification carrying `event` as its params.
RpcMessage workspace_diagnostics_notification(const KapEditorDiagnosticsEvent& event);

}  // namespace kesto::protocol

namespace kesto::protocol::read {

#define KESTO_RESULT_ENUM_NAMES(Enum, ...)                                            \
    template <>                                                                       \
    struct EnumTraits<Enum> {                                                         \
        static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
    }

KESTO_RESULT_ENUM_NAMES(SemanticServerId, "sourcekit-lsp", "rust-analyzer", "clangd", "pyright",
                        "typescript-language-server", "gopls");
KESTO_RESULT_ENUM_NAMES(SemanticServerState, "missing", "available", "starting", "connected",
                        "ready", "degraded", "failed", "disabled");
KESTO_RESULT_ENUM_NAMES(KapEditorInsertFormat, "snippet", "plain");
KESTO_RESULT_ENUM_NAMES(KapDevelopmentContextServerId, "rust-analyzer", "sourcekit-lsp");
KESTO_RESULT_ENUM_NAMES(KapDevelopmentContextLanguageId, "rust", "swift");
KESTO_RESULT_ENUM_NAMES(KapDevelopmentContextProjectKind, "cargo", "swiftPM", "standalone");
KESTO_RESULT_ENUM_NAMES(KapRustDependencyRepairIssue, "missingRustSource", "missingLockfile",
                        "unsupportedSource", "unsafePath", "invalidManifest", "limitExceeded");
KESTO_RESULT_ENUM_NAMES(KapEditorDiagnosticSource, "analyzer", "rustc", "unknown", "sourcekit");
KESTO_RESULT_ENUM_NAMES(KapEditorDiagnosticSeverity, "error", "warning", "information", "hint");
KESTO_RESULT_ENUM_NAMES(KapEditorDiagnosticProvenance, "buffer", "disk", "unversioned");
KESTO_RESULT_ENUM_NAMES(KapEditorCheckState, "inactive", "loading", "checking", "recent", "failed",
                        "cancelled", "analysis");
KESTO_RESULT_ENUM_NAMES(KapEditorDiagnosticsEventServerId, "rust-analyzer", "sourcekit-lsp");

#undef KESTO_RESULT_ENUM_NAMES

}  // namespace kesto::protocol::read
