#include <gtest/gtest.h>

#include <string>

#include "kesto-core/run/evidence_contract.h"

namespace kesto::core::runtime {
namespace {

protocol::RunScope git_comparison() {
    const auto tree = [](const char* kind, std::string oid) {
        return nlohmann::json{{"kind", kind}, {"label", "label"}, {"oid", std::move(oid)}};
    };
    protocol::RunScope scope;
    scope.type = protocol::ScopeKind::GitComparison;
    scope.revision = nlohmann::json{{"mode", "direct"},
                                    {"base", tree("commit", std::string(40, 'a'))},
                                    {"head", tree("commit", std::string(40, 'b'))}};
    return scope;
}

TEST(EvidenceContract, QueriesDecideTheGitTarget) {
    constexpr auto worktree = GitTarget::CurrentWorktree;
    constexpr auto history = GitTarget::LocalHistory;
    constexpr auto none = GitTarget::None;
    struct Case {
        const char* query;
        GitTarget target;
    };
    const Case cases[] = {
        {"Review the current changes", worktree},
        {"Show what changed against HEAD", worktree},
        {"REVIEW THE UNCOMMITTED CHANGES", worktree},
        {"审查当前改动", worktree},
        {"Don't review the current changes, explain the last commit", history},
        {"Don\u2019t review the current changes. Thanks", none},
        {"Explain commit 3f2a9c1", history},
        {"Explain commit 3f2a9c", none},
        {"Explain commit HEAD~2", history},
        {"review commit refs/heads/main", history},
        {"Explain commit `HEAD`)", history},
        {"Explain commit head^", history},
        {"Explain commit headx", none},
        {"Explain what diff(x) returns", none},
        {"Explain the last commit (see commit( above)", none},
        {"Explain the last commits(x) and their diff", history},
        {"Current changes", none},
        {"Review the code", none},
        {"", none},
        {"?!.,;。", none},
        {"Review HEAD~1", none},
        // A working-tree phrase wins over a history phrase in the same clause.
        {"Review the current changes and the last commit", worktree},
        // An earlier clause decides before a later one.
        {"Explain the last merge; review the current changes", history},
        {"解释最近提交的修改", history},
        {"Summarize the changes on this branch", history},
        {"no review needed; what changed in the patch since yesterday？", history},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const RunEvidenceContract contract = git_target_for_query(c.query, protocol::RunScope{});
        EXPECT_EQ(contract.target, c.target);
        const EvidenceContractReason reason =
            c.target == worktree  ? EvidenceContractReason::QueryCurrentChanges
            : c.target == history ? EvidenceContractReason::QueryLocalHistory
                                  : EvidenceContractReason::WorkspaceDefault;
        EXPECT_EQ(contract.reason, reason);
    }
}

TEST(EvidenceContract, AScopeComparisonWinsOverTheQuery) {
    const auto contract = git_target_for_query("Review the current changes", git_comparison());
    EXPECT_EQ(contract.target, GitTarget::ContextBoundComparison);
    EXPECT_EQ(contract.reason, EvidenceContractReason::ScopeGitComparison);

    protocol::RunScope set;
    set.type = protocol::ScopeKind::Set;
    protocol::RunScope nested;
    nested.type = protocol::ScopeKind::Set;
    nested.items.push_back(git_comparison());
    set.items.push_back(nested);
    EXPECT_EQ(git_target_for_query("", set).target, GitTarget::ContextBoundComparison);
}

TEST(EvidenceContract, NamesAndKinds) {
    const RunEvidenceContract none;
    EXPECT_EQ(none.kind(), "workspace");
    EXPECT_EQ(RunEvidenceContract::version, "3");
    EXPECT_EQ((RunEvidenceContract{GitTarget::LocalHistory, {}}).kind(), "gitChange");
    EXPECT_EQ(git_target_name(GitTarget::ContextBoundComparison), "contextBoundComparison");
    EXPECT_EQ(git_target_name(GitTarget::None), "none");
    EXPECT_EQ(evidence_contract_reason_name(EvidenceContractReason::QueryLocalHistory),
              "queryLocalHistory");
}

}  // namespace
}  // namespace kesto::core::runtime
