#pragma once

// The params records of the workspace requests: `workspace/open` with its grant and policy,
// `workspace/overlay.update` with its documents, `workspace/reference.resolve` and the two
// searches; and their validation. `workspace/close` reads IdParams (common.h). Only
// WorkspaceOpenParams refuses keys it does not know; the others skip them.
//
// A handler reads with read::from_json_value<WorkspaceOpenParams>(std::move(params)) and then calls
// validate(); a failure text is one fixed message and never holds a value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kesto-protocol/common.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::protocol {

inline constexpr std::string_view kUnsupportedMutationSetMessage =
    "agentMutationCapabilities must declare the supported mutation set";

inline constexpr std::uint64_t kDefaultReferenceResolveLimit = 20;
inline constexpr std::uint64_t kDefaultSearchLimit = 100;

// How the application reached the folder. The bookmark is neither decoded nor checked here.
struct WorkspaceGrant {
    GrantKind kind = GrantKind::NativePath;
    std::optional<std::string> bookmark_base64;
};

// Which files the agent sees. The initialisers are the default policy.
struct WorkspacePolicy {
    bool respect_git_ignore = true;
    std::vector<std::string> exclude_globs;
    std::string symlinks = "withinRoot";

    friend bool operator==(const WorkspacePolicy&, const WorkspacePolicy&) = default;
};

// workspace/open. The grant and the root URI are checked by the handler, not here.
struct WorkspaceOpenParams {
    std::string workspace_id;
    std::string display_name;
    std::string root_uri;
    AgentAccessMode agent_access_mode = AgentAccessMode::ReadOnlyByDefault;
    std::vector<AgentMutationCapability> agent_mutation_capabilities;
    WorkspaceGrant grant;
    WorkspacePolicy policy;
    std::string case_sensitivity;
    std::string path_separator;

    // `workspaceId` a durable identifier; then the mutation set exactly replaceText, createFile,
    // deleteFile, in this order.
    ValidationMessage validate() const noexcept;
};

// One unsaved editor buffer.
struct OverlayDocument {
    std::string path;
    std::uint64_t buffer_revision = 0;
    std::optional<std::string> language_id;
    std::string content;
};

// workspace/overlay.update.
struct OverlayUpdateParams {
    std::string workspace_id;
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> base_generation;
    OverlayMode mode = OverlayMode::Replace;
    std::vector<OverlayDocument> upserts;
    std::vector<std::string> removes;  // paths of overlay documents to drop

    // `workspaceId` a durable identifier. The paths are the workspace backend's to refuse, so
    // that a path outside the workspace is answered as a workspace path error.
    ValidationMessage validate() const noexcept;
};

// workspace/reference.resolve. `reference` is the code reference as the user wrote it.
struct WorkspaceReferenceResolveParams {
    std::string workspace_id;
    std::string reference;
    std::uint64_t limit = kDefaultReferenceResolveLimit;

    // `workspaceId` a durable identifier.
    ValidationMessage validate() const noexcept;
};

// workspace/file.search. The query and limit bounds belong to the search request.
struct WorkspaceFileSearchParams {
    std::string workspace_id;
    std::string query;
    std::uint64_t limit = kDefaultSearchLimit;
    bool include_hidden = false;
    bool include_git_ignored = false;

    // `workspaceId` a durable identifier.
    ValidationMessage validate() const noexcept;
};

// workspace/content.search. The query, limit and glob bounds belong to the search request.
struct WorkspaceContentSearchParams {
    std::string workspace_id;
    std::string query;
    std::uint64_t limit = kDefaultSearchLimit;
    bool include_hidden = false;
    bool include_git_ignored = false;
    std::optional<contract::KAPWorkspaceSearchMode> mode;
    std::optional<contract::KAPWorkspaceSearchCaseMode> case_mode;
    bool whole_word = false;
    std::optional<std::string> path;  // the folder or file the search is limited to
    std::vector<std::string> include_globs;
    std::vector<std::string> exclude_globs;

    // `workspaceId` a durable identifier; then `path`, when given, a workspace-relative path.
    ValidationMessage validate() const noexcept;
};

}  // namespace kesto::protocol

namespace kesto::protocol::read {

template <>
struct RecordTraits<WorkspaceGrant> {
    using R = WorkspaceGrant;
    static constexpr std::string_view name = "WorkspaceGrant";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields =
        std::tuple{field("kind", &R::kind), defaulted("bookmarkBase64", &R::bookmark_base64)};
};

template <>
struct RecordTraits<WorkspacePolicy> {
    using R = WorkspacePolicy;
    static constexpr std::string_view name = "WorkspacePolicy";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        defaulted("respectGitIgnore", &R::respect_git_ignore),
        defaulted("excludeGlobs", &R::exclude_globs),
        defaulted("symlinks", &R::symlinks),
    };
};

template <>
struct RecordTraits<WorkspaceOpenParams> {
    using R = WorkspaceOpenParams;
    static constexpr std::string_view name = "WorkspaceOpenParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("displayName", &R::display_name),
        field("rootUri", &R::root_uri),
        field("agentAccessMode", &R::agent_access_mode),
        field("agentMutationCapabilities", &R::agent_mutation_capabilities),
        field("grant", &R::grant),
        defaulted("policy", &R::policy),
        field("caseSensitivity", &R::case_sensitivity),
        field("pathSeparator", &R::path_separator),
    };
};

template <>
struct RecordTraits<OverlayDocument> {
    using R = OverlayDocument;
    static constexpr std::string_view name = "OverlayDocument";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("path", &R::path),
        field("bufferRevision", &R::buffer_revision),
        defaulted("languageId", &R::language_id),
        field("content", &R::content),
    };
};

template <>
struct RecordTraits<OverlayUpdateParams> {
    using R = OverlayUpdateParams;
    static constexpr std::string_view name = "OverlayUpdateParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    // `baseGeneration` is optional without a default: the array form still needs its position.
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("generation", &R::generation),
        field("baseGeneration", &R::base_generation),
        field("mode", &R::mode),
        defaulted("upserts", &R::upserts),
        defaulted("removes", &R::removes),
    };
};

template <>
struct RecordTraits<WorkspaceReferenceResolveParams> {
    using R = WorkspaceReferenceResolveParams;
    static constexpr std::string_view name = "WorkspaceReferenceResolveParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("reference", &R::reference),
        defaulted("limit", &R::limit).named("usize"),
    };
};

template <>
struct RecordTraits<WorkspaceFileSearchParams> {
    using R = WorkspaceFileSearchParams;
    static constexpr std::string_view name = "WorkspaceFileSearchParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        defaulted("query", &R::query),
        defaulted("limit", &R::limit).named("usize"),
        defaulted("includeHidden", &R::include_hidden),
        defaulted("includeGitIgnored", &R::include_git_ignored),
    };
};

template <>
struct RecordTraits<WorkspaceContentSearchParams> {
    using R = WorkspaceContentSearchParams;
    static constexpr std::string_view name = "WorkspaceContentSearchParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        defaulted("query", &R::query),
        defaulted("limit", &R::limit).named("usize"),
        defaulted("includeHidden", &R::include_hidden),
        defaulted("includeGitIgnored", &R::include_git_ignored),
        defaulted("mode", &R::mode),
        defaulted("caseMode", &R::case_mode),
        defaulted("wholeWord", &R::whole_word),
        defaulted("path", &R::path),
        defaulted("includeGlobs", &R::include_globs),
        defaulted("excludeGlobs", &R::exclude_globs),
    };
};

// Defined in workspace.cpp.
extern template struct Reading<WorkspaceGrant>;
extern template struct Reading<WorkspacePolicy>;
extern template struct Reading<WorkspaceOpenParams>;
extern template struct Reading<OverlayDocument>;
extern template struct Reading<OverlayUpdateParams>;
extern template struct Reading<WorkspaceReferenceResolveParams>;
extern template struct Reading<WorkspaceFileSearchParams>;
extern template struct Reading<WorkspaceContentSearchParams>;

}  // namespace kesto::protocol::read
