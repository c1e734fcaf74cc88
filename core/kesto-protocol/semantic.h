#pragma once

// The params records of the semantic navigation and reading requests (`workspace/semantic.status`,
// `.prepare`, `.rustRepairContext`, `.server.configure`, `.definition`, `.references`,
// `.implementations`, `.callHierarchy`, `.hover`, `.documentSymbols`, `.workspaceSymbols`) and
// their validation. The editor requests of the same family read other records.
//
// A handler reads with read::from_json_value<WorkspaceSemanticQueryParams>(std::move(params)) and
// then calls validate(); a failure text is one of the fixed messages below and never holds a
// value. The hover params arrive as the record `Wire` and are regrouped after reading, so
// read::from_json_value<WorkspaceSemanticHoverParams> reports faults under the name "Wire".
//
// The document, hover and symbols records refuse keys they do not know; the others skip them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "kesto-protocol/common.h"
#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::protocol {

inline constexpr std::string_view kSemanticPathMessage =
    "semantic query requires a bounded workspace-relative path";
inline constexpr std::string_view kSemanticRevisionMessage =
    "semantic query requires a contentHash or bufferRevision";
inline constexpr std::string_view kSymbolQueryMessage =
    "symbol query requires 1-128 characters and a limit of 1-200";

inline constexpr std::size_t kMaxSemanticPathBytes = 4096;
inline constexpr std::size_t kMaxSymbolQueryCharacters = 128;
inline constexpr std::uint64_t kMaxSymbolLimit = 200;

// workspace/semantic.status, .prepare and .rustRepairContext.
struct WorkspaceSemanticStatusParams {
    std::string workspace_id;
    std::string path;

    // `workspaceId` a durable identifier; then a non-empty `path` a workspace-relative path. An
    // empty path passes here: the request's own length rule refuses it with its own message.
    ValidationMessage validate() const noexcept;
};

// workspace/semantic.server.configure. `serverId` stays text: the handler maps it onto the
// built-in registry and answers an unknown name itself.
struct WorkspaceSemanticServerConfigureParams {
    std::string workspace_id;
    std::string server_id;
    bool enabled = false;
    std::optional<std::string> managed_version;  // absent and null alike

    // `workspaceId` a durable identifier.
    ValidationMessage validate() const noexcept;
};

// workspace/semantic.definition, .references, .implementations and .callHierarchy.
struct WorkspaceSemanticQueryParams {
    std::string workspace_id;
    std::string path;
    Position position;
    bool include_declaration = false;  // absent gives false; null is refused

    // As WorkspaceSemanticStatusParams: `workspaceId`, then a non-empty `path`.
    ValidationMessage validate() const noexcept;
};

// workspace/semantic.documentSymbols, and the document part of a hover: a document at a known
// revision of the application's buffer overlay.
struct WorkspaceSemanticDocumentParams {
    std::string workspace_id;
    std::string path;
    Revision expected_revision;
    std::uint64_t overlay_generation = 0;
    bool automatic = false;  // asked for by the editor on its own, not by the user

    // In this order: `workspaceId` a durable identifier; `path` a bounded workspace-relative path
    // (kSemanticPathMessage); `expectedRevision` a content hash ("sha256:" and 64 lowercase
    // hexadecimal digits) or a non-negative integer buffer revision (kSemanticRevisionMessage).
    // The overlay generation and `automatic` are the backend's to judge.
    ValidationMessage validate() const noexcept;
};

// workspace/semantic.hover: a document request with a position.
struct WorkspaceSemanticHoverParams {
    // The record the params are read as, its fields in wire order.
    struct Wire {
        std::string workspace_id;
        std::string path;
        Revision expected_revision;
        std::uint64_t overlay_generation = 0;
        bool automatic = false;
        Position position;
    };

    WorkspaceSemanticDocumentParams document;
    Position position;

    // The document's validation; the position is not checked.
    ValidationMessage validate() const noexcept;
};

// workspace/semantic.workspaceSymbols: a symbol search over the project of an anchor document.
struct WorkspaceSemanticSymbolsParams {
    std::string workspace_id;
    std::string anchor_path;
    std::uint64_t overlay_generation = 0;
    std::string query;
    std::uint64_t limit = 0;

    // In this order: `workspaceId`; `anchorPath` a bounded workspace-relative path
    // (kSemanticPathMessage); `query` holding 1 to 128 characters once Unicode white space is
    // trimmed from both ends, and `limit` from 1 to 200 (kSymbolQueryMessage).
    ValidationMessage validate() const noexcept;
};

}  // namespace kesto::protocol

namespace kesto::protocol::read {

template <>
struct RecordTraits<WorkspaceSemanticStatusParams> {
    using R = WorkspaceSemanticStatusParams;
    static constexpr std::string_view name = "WorkspaceSemanticStatusParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields =
        std::tuple{field("workspaceId", &R::workspace_id), field("path", &R::path)};
};

template <>
struct RecordTraits<WorkspaceSemanticServerConfigureParams> {
    using R = WorkspaceSemanticServerConfigureParams;
    static constexpr std::string_view name = "WorkspaceSemanticServerConfigureParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("serverId", &R::server_id),
        field("enabled", &R::enabled),
        defaulted("managedVersion", &R::managed_version),
    };
};

template <>
struct RecordTraits<WorkspaceSemanticQueryParams> {
    using R = WorkspaceSemanticQueryParams;
    static constexpr std::string_view name = "WorkspaceSemanticQueryParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("path", &R::path),
        field("position", &R::position),
        defaulted("includeDeclaration", &R::include_declaration),
    };
};

template <>
struct RecordTraits<WorkspaceSemanticDocumentParams> {
    using R = WorkspaceSemanticDocumentParams;
    static constexpr std::string_view name = "WorkspaceSemanticDocumentParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("path", &R::path),
        field("expectedRevision", &R::expected_revision),
        field("overlayGeneration", &R::overlay_generation),
        field("automatic", &R::automatic),
    };
};

template <>
struct RecordTraits<WorkspaceSemanticHoverParams::Wire> {
    using R = WorkspaceSemanticHoverParams::Wire;
    static constexpr std::string_view name = "Wire";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("path", &R::path),
        field("expectedRevision", &R::expected_revision),
        field("overlayGeneration", &R::overlay_generation),
        field("automatic", &R::automatic),
        field("position", &R::position),
    };
};

template <>
struct RecordTraits<WorkspaceSemanticSymbolsParams> {
    using R = WorkspaceSemanticSymbolsParams;
    static constexpr std::string_view name = "WorkspaceSemanticSymbolsParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("anchorPath", &R::anchor_path),
        field("overlayGeneration", &R::overlay_generation),
        field("query", &R::query),
        field("limit", &R::limit).named("usize"),
    };
};

// Defined in semantic.cpp.
extern template struct Reading<WorkspaceSemanticStatusParams>;
extern template struct Reading<WorkspaceSemanticServerConfigureParams>;
extern template struct Reading<WorkspaceSemanticQueryParams>;
extern template struct Reading<WorkspaceSemanticDocumentParams>;
extern template struct Reading<WorkspaceSemanticHoverParams>;
extern template struct TextReading<WorkspaceSemanticHoverParams>;
extern template struct Reading<WorkspaceSemanticSymbolsParams>;

}  // namespace kesto::protocol::read
