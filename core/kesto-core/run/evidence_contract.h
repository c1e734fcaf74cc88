#pragma once

// Which Git baseline, if any, a run's question is about: the comparison attached as scope, the
// uncommitted working tree, or the local history. Decided once per run from the scope and the words
// of the query (English or Chinese), without a model; the agent prompt steers the investigation by
// it and the run metrics report it.

#include <cstdint>
#include <string_view>

#include "kesto-protocol/run.h"

namespace kesto::core::runtime {

enum class GitTarget : std::uint8_t {
    CurrentWorktree = 0,
    LocalHistory = 1,
    ContextBoundComparison = 2,
    None = 3,
};

enum class EvidenceContractReason : std::uint8_t {
    WorkspaceDefault = 0,
    ScopeGitComparison = 1,
    QueryCurrentChanges = 2,
    QueryLocalHistory = 3,
};

struct RunEvidenceContract {
    static constexpr std::string_view version = "3";
    GitTarget target = GitTarget::None;
    EvidenceContractReason reason = EvidenceContractReason::WorkspaceDefault;

    // "workspace" without a Git target, else "gitChange".
    std::string_view kind() const noexcept;
    friend bool operator==(const RunEvidenceContract&, const RunEvidenceContract&) = default;
};

// "currentWorktree", "localHistory", "contextBoundComparison", "none".
std::string_view git_target_name(GitTarget target) noexcept;
// "workspaceDefault", "scopeGitComparison", "queryCurrentChanges", "queryLocalHistory".
std::string_view evidence_contract_reason_name(EvidenceContractReason reason) noexcept;

// Pure; never fails.
RunEvidenceContract git_target_for_query(std::string_view query, const protocol::RunScope& scope);

}  // namespace kesto::core::runtime

namespace kesto::core::run_evidence_contract {
using runtime::git_target_for_query;
}  // namespace kesto::core::run_evidence_contract
