#pragma once

// The starting context of a question: nothing, a selection, a file, a folder, the workspace or a
// Git comparison. Each has a wire form for the agent core, a stored form for the composer draft
// and short texts for chips.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Agent/StoredForm.h"
#include "Documents/JSONValue.h"

namespace kesto {

enum class ScopeKind { none, selection, file, directory, workspace, gitComparison };
enum class GitComparisonMode { commit, direct, mergeBase };
enum class GitTreeKind { commit, workingTree, emptyTree };

std::string_view rawValue(ScopeKind kind);
std::string_view rawValue(GitComparisonMode mode);
std::string_view rawValue(GitTreeKind kind);
std::optional<ScopeKind> scopeKindFromRawValue(std::string_view raw);
std::optional<GitComparisonMode> gitComparisonModeFromRawValue(std::string_view raw);
std::optional<GitTreeKind> gitTreeKindFromRawValue(std::string_view raw);

struct SourcePosition {
    std::int64_t line = 0;       // zero-based
    std::int64_t character = 0;  // UTF-16 code units
    nlohmann::json stored() const;
    static Stored<SourcePosition> fromStored(const nlohmann::json& value);
    friend bool operator==(const SourcePosition&, const SourcePosition&) = default;
};

struct SourceRange {
    SourcePosition start;
    SourcePosition end;  // exclusive
    nlohmann::json stored() const;
    static Stored<SourceRange> fromStored(const nlohmann::json& value);
    friend bool operator==(const SourceRange&, const SourceRange&) = default;
};

struct GitTreeDescriptor {
    GitTreeKind kind = GitTreeKind::commit;
    std::string label;
    std::optional<std::string> oid;

    std::optional<std::string> shortRevision() const;
    JSONValue rpcValue() const;
    static std::optional<GitTreeDescriptor> fromRPCValue(const nlohmann::json* value);
    nlohmann::json stored() const;
    static Stored<GitTreeDescriptor> fromStored(const nlohmann::json& value);
    friend bool operator==(const GitTreeDescriptor&, const GitTreeDescriptor&) = default;
};

struct GitComparisonDescriptor {
    GitComparisonMode mode = GitComparisonMode::direct;
    GitTreeDescriptor base;
    GitTreeDescriptor head;

    // "Git comparison\nBase: …\nHead: …", with " · " and the short revision of a side that has one.
    std::string detail() const;
    JSONValue rpcValue() const;
    static std::optional<GitComparisonDescriptor> fromRPCValue(
        const std::optional<JSONValue>& value);
    nlohmann::json stored() const;
    static Stored<GitComparisonDescriptor> fromStored(const nlohmann::json& value);
    friend bool operator==(const GitComparisonDescriptor&,
                           const GitComparisonDescriptor&) = default;
};

// The last piece of a path split at "/" (empty pieces dropped); absent for none or an empty path.
std::optional<std::string> shortPathOf(const std::optional<std::string>& path);
// "L4", or "L4–L9" with an en dash; only lines count.
std::optional<std::string> compactRangeLabelOf(const std::optional<SourceRange>& range);
// The wire form of a scope, shared by run scopes and the turn contexts saved from them.
nlohmann::json scopeWireForm(ScopeKind kind, const std::string& workspaceID,
                             const std::optional<std::string>& path,
                             const std::optional<SourceRange>& range,
                             const std::optional<JSONValue>& revision);

struct ScopeDescriptor {
    std::string id;  // upper-case UUID text
    ScopeKind kind = ScopeKind::none;
    std::string workspaceID;
    std::optional<std::string> path = std::nullopt;
    std::optional<SourceRange> range = std::nullopt;
    std::optional<JSONValue> revision = std::nullopt;
    std::optional<std::string> preview = std::nullopt;

    JSONValue rpcValue() const;
    std::optional<GitComparisonDescriptor> gitComparison() const;
    bool representsSameContext(const ScopeDescriptor& other) const;
    std::optional<std::string> shortPath() const { return shortPathOf(path); }
    std::optional<std::string> compactRangeLabel() const { return compactRangeLabelOf(range); }

    nlohmann::json stored() const;
    static Stored<ScopeDescriptor> fromStored(const nlohmann::json& value);

    friend bool operator==(const ScopeDescriptor&, const ScopeDescriptor&) = default;
};

}  // namespace kesto
