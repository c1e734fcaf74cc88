#pragma once

// The results of the workspace requests (`workspace/open`, `workspace/overlay.update`, the two
// searches, `workspace/reference.resolve`), each with its writer.
//
// Writers never fail and never change what they copy. A std::optional member is written as null
// when absent unless its comment says it is left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/common.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::protocol {

inline constexpr std::string_view kLocalFsBackend = "localFs";

enum class FileSearchLimitReason { Matches, Entries, WallTime };
enum class WorkspaceContentSearchLimitReason { Matches, OutputBytes, WallTime };
enum class CodeReferenceMatchKind { Exact, Suffix, FileName, Fuzzy };

// workspace/open. The request server accepts only the supported mutation set and a native-path
// grant, so the initialisers are what a successful open carries.
struct WorkspaceOpenResult {
    std::string workspace_id;
    std::string backend{kLocalFsBackend};
    AgentAccessMode agent_access_mode = AgentAccessMode::ReadOnlyByDefault;
    std::vector<AgentMutationCapability> agent_mutation_capabilities{
        AgentMutationCapability::ReplaceText, AgentMutationCapability::CreateFile,
        AgentMutationCapability::DeleteFile};
    GrantKind grant_kind = GrantKind::NativePath;
    std::uint64_t overlay_generation = 0;

    nlohmann::json to_json_value() const;
};

// workspace/overlay.update.
struct OverlayUpdateResult {
    std::uint64_t accepted_generation = 0;
    std::uint64_t document_count = 0;

    nlohmann::json to_json_value() const;
};

struct FileSearchMatch {
    std::string path;

    nlohmann::json to_json_value() const;
};

// workspace/file.search.
struct FileSearchResult {
    std::vector<FileSearchMatch> matches;
    std::uint64_t entries_scanned = 0;
    bool truncated = false;
    std::optional<FileSearchLimitReason> limit_reason;  // null when the search hit no limit

    nlohmann::json to_json_value() const;
};

struct WorkspaceContentSearchMatch {
    std::string path;
    SourceRange range;
    std::string line_text;
    bool line_text_truncated = false;

    nlohmann::json to_json_value() const;
};

// workspace/content.search.
struct WorkspaceContentSearchResult {
    std::vector<WorkspaceContentSearchMatch> matches;
    std::uint64_t files_scanned = 0;
    bool truncated = false;
    std::optional<WorkspaceContentSearchLimitReason> limit_reason;  // null when no limit was hit

    nlohmann::json to_json_value() const;
};

struct CodeReferenceCandidate {
    std::string path;
    CodeReferenceMatchKind match_kind = CodeReferenceMatchKind::Exact;

    nlohmann::json to_json_value() const;
};

// workspace/reference.resolve.
struct ReferenceResolveResult {
    std::vector<CodeReferenceCandidate> candidates;
    std::uint64_t files_scanned = 0;
    bool truncated = false;

    nlohmann::json to_json_value() const;
};

}  // namespace kesto::protocol

namespace kesto::protocol::read {

template <>
struct EnumTraits<FileSearchLimitReason> {
    static constexpr auto names =
        std::to_array<std::string_view>({"matches", "entries", "wallTime"});
};

template <>
struct EnumTraits<WorkspaceContentSearchLimitReason> {
    static constexpr auto names =
        std::to_array<std::string_view>({"matches", "outputBytes", "wallTime"});
};

template <>
struct EnumTraits<CodeReferenceMatchKind> {
    static constexpr auto names =
        std::to_array<std::string_view>({"exact", "suffix", "fileName", "fuzzy"});
};

template <>
struct RecordTraits<WorkspaceOpenResult> {
    using R = WorkspaceOpenResult;
    static constexpr std::string_view name = "WorkspaceOpenResult";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("backend", &R::backend),
        field("agentAccessMode", &R::agent_access_mode),
        field("agentMutationCapabilities", &R::agent_mutation_capabilities),
        field("grantKind", &R::grant_kind),
        field("overlayGeneration", &R::overlay_generation),
    };
};

template <>
struct RecordTraits<OverlayUpdateResult> {
    using R = OverlayUpdateResult;
    static constexpr std::string_view name = "OverlayUpdateResult";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("acceptedGeneration", &R::accepted_generation),
                                              field("documentCount", &R::document_count)};
};

template <>
struct RecordTraits<FileSearchMatch> {
    static constexpr std::string_view name = "FileSearchMatch";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("path", &FileSearchMatch::path)};
};

template <>
struct RecordTraits<FileSearchResult> {
    using R = FileSearchResult;
    static constexpr std::string_view name = "FileSearchResult";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("matches", &R::matches),
        field("entriesScanned", &R::entries_scanned),
        field("truncated", &R::truncated),
        field("limitReason", &R::limit_reason).null_when_absent(),
    };
};

template <>
struct RecordTraits<WorkspaceContentSearchMatch> {
    using R = WorkspaceContentSearchMatch;
    static constexpr std::string_view name = "WorkspaceContentSearchMatch";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("path", &R::path),
        field("range", &R::range),
        field("lineText", &R::line_text),
        field("lineTextTruncated", &R::line_text_truncated),
    };
};

template <>
struct RecordTraits<WorkspaceContentSearchResult> {
    using R = WorkspaceContentSearchResult;
    static constexpr std::string_view name = "WorkspaceContentSearchResult";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("matches", &R::matches),
        field("filesScanned", &R::files_scanned),
        field("truncated", &R::truncated),
        field("limitReason", &R::limit_reason).null_when_absent(),
    };
};

template <>
struct RecordTraits<CodeReferenceCandidate> {
    using R = CodeReferenceCandidate;
    static constexpr std::string_view name = "CodeReferenceCandidate";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("path", &R::path), field("matchKind", &R::match_kind)};
};

template <>
struct RecordTraits<ReferenceResolveResult> {
    using R = ReferenceResolveResult;
    static constexpr std::string_view name = "ReferenceResolveResult";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("candidates", &R::candidates),
        field("filesScanned", &R::files_scanned),
        field("truncated", &R::truncated),
    };
};

}  // namespace kesto::protocol::read
