#pragma once

// The results of the `workspace/semantic.…` requests and of `workspace/developmentTrust.configure`,
// and the `workspace/diagnostics` notification.
//
// Where the contract defines the wire record, the answer is the generated contract record
// (contract::KAP…, written by its `to_json()`; a nullable member is written as null when absent,
// another optional member is left out). The records here are the answers the contract leaves as
// free JSON; they hold contract records where the shapes are shared, and write a missing optional
// as null.
//
// Writers copy what the records hold; the producers apply the contract's bounds (lengths, item
// counts, session generations of at least 1, a safe profile for every server's status but
// rust-analyzer's and sourcekit-lsp's, and no revision on an unversioned diagnostic).

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-protocol/enumerations.h"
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

struct SemanticCall {
    contract::KAPSemanticSymbol symbol;
    std::vector<contract::KAPRange> call_sites;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.status and workspace/semantic.prepare: {"status": {...}}.
struct SemanticServerStatusResult {
    contract::KAPSemanticServerStatus status;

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
    std::vector<contract::KAPSemanticLocation> locations;
    bool truncated = false;
    bool fallback_used = false;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.callHierarchy.
struct CallHierarchyResult {
    SemanticServerId server_id = SemanticServerId::SourcekitLsp;
    std::optional<contract::KAPSemanticSymbol> root;  // null when absent
    std::vector<SemanticCall> incoming;
    std::vector<SemanticCall> outgoing;
    bool incoming_supported = false;
    bool outgoing_supported = false;
    bool truncated = false;
    bool fallback_used = false;

    nlohmann::json to_json_value() const;
};

// workspace/semantic.rustRepairContext: {"context": {...}}.
struct RustRepairContextResult {
    contract::KAPRustDependencyRepairContext context;

    nlohmann::json to_json_value() const;
};

inline constexpr std::string_view kWorkspaceDiagnosticsMethod = "workspace/diagnostics";

// The whole `workspace/diagnostics` notification carrying `event` as its params.
RpcMessage workspace_diagnostics_notification(const contract::KAPEditorDiagnosticsEvent& event);

}  // namespace kesto::protocol

namespace kesto::protocol::read {

template <>
struct EnumTraits<SemanticServerId> {
    static constexpr auto names =
        std::to_array<std::string_view>({"sourcekit-lsp", "rust-analyzer", "clangd", "pyright",
                                         "typescript-language-server", "gopls"});
};

template <>
struct RecordTraits<SemanticCall> {
    using R = SemanticCall;
    static constexpr std::string_view name = "SemanticCall";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("symbol", &R::symbol), field("callSites", &R::call_sites)};
};

template <>
struct RecordTraits<SemanticServerStatusResult> {
    static constexpr std::string_view name = "SemanticServerStatusResult";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("status", &SemanticServerStatusResult::status)};
};

template <>
struct RecordTraits<SemanticLocationsResult> {
    using R = SemanticLocationsResult;
    static constexpr std::string_view name = "SemanticLocationsResult";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("serverId", &R::server_id),
        field("locations", &R::locations),
        field("truncated", &R::truncated),
        field("fallbackUsed", &R::fallback_used),
    };
};

template <>
struct RecordTraits<CallHierarchyResult> {
    using R = CallHierarchyResult;
    static constexpr std::string_view name = "CallHierarchyResult";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("serverId", &R::server_id),
        field("root", &R::root).null_when_absent(),
        field("incoming", &R::incoming),
        field("outgoing", &R::outgoing),
        field("incomingSupported", &R::incoming_supported),
        field("outgoingSupported", &R::outgoing_supported),
        field("truncated", &R::truncated),
        field("fallbackUsed", &R::fallback_used),
    };
};

template <>
struct RecordTraits<RustRepairContextResult> {
    static constexpr std::string_view name = "RustRepairContextResult";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("context", &RustRepairContextResult::context)};
};

}  // namespace kesto::protocol::read
