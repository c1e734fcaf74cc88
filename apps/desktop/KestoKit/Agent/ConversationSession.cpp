#include "Agent/ConversationSession.h"

#include <limits>
#include <set>

namespace kesto {

using nlohmann::json;
using support::unexpected;

namespace {

const std::initializer_list<const char*> kStates{"empty", "idle", "running", "interrupted",
                                                 "failed"};

Stored<std::optional<support::UtcTime>> optionalTimestamp(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<support::UtcTime>();
    KESTO_READ(time, stored::timestamp(object, key));
    return std::optional<support::UtcTime>(*time);
}

}  // namespace

Stored<ConversationSessionSummary> ConversationSessionSummary::fromStored(const json& value) {
    ConversationSessionSummary record;
    KESTO_READ(id, stored::text(value, "id"));
    KESTO_READ(title, stored::text(value, "title"));
    KESTO_READ(created, stored::timestamp(value, "createdAt"));
    KESTO_READ(updated, stored::timestamp(value, "updatedAt"));
    KESTO_READ(pinned, optionalTimestamp(value, "pinnedAt"));
    KESTO_READ(archived, optionalTimestamp(value, "archivedAt"));
    KESTO_READ(activeRun, stored::optionalText(value, "activeRunID"));
    KESTO_READ(state, stored::oneOf(value, "state", kStates));
    KESTO_READ(lineage, stored::optionalRecord<ConversationSessionLineage>(
                            value, "lineage", ConversationSessionLineage::fromStored));
    record.id = *id;
    record.title = *title;
    record.createdAt = *created;
    record.updatedAt = *updated;
    record.pinnedAt = *pinned;
    record.archivedAt = *archived;
    record.activeRunID = *activeRun;
    record.state = static_cast<SessionState>(*state);
    record.lineage = *lineage;
    return record;
}

namespace {

Stored<ConversationSessionRecoveryIssue> readIssue(const json& value) {
    KESTO_READ(session, stored::text(value, "sessionId"));
    KESTO_READ(kind, stored::oneOf(value, "kind", {"corrupt"}));
    return ConversationSessionRecoveryIssue{*session, static_cast<SessionRecoveryIssueKind>(*kind)};
}

}  // namespace

Stored<ConversationSessionLineage> ConversationSessionLineage::fromStored(const json& value) {
    KESTO_READ(root, stored::text(value, "rootSessionId"));
    KESTO_READ(parent, stored::text(value, "parentSessionId"));
    KESTO_READ(turn, stored::text(value, "forkedFromTurnId"));
    KESTO_READ(forked, stored::timestamp(value, "forkedAt"));
    KESTO_READ(depthMember, stored::member(value, "depth"));
    const auto depth = jsonUInt64(**depthMember);
    if (!depth || *depth > std::numeric_limits<std::uint32_t>::max()) {
        return unexpected(StoredFormError{"\"depth\" is not an unsigned 32-bit integer"});
    }
    return ConversationSessionLineage{*root, *parent, *turn, *forked,
                                      static_cast<std::uint32_t>(*depth)};
}

ConversationSession ConversationSessionSummary::emptyProjection() const {
    return ConversationSession{{*this}, {}, ComposerDraft::empty()};
}

Stored<ConversationSession> ConversationSession::fromStored(const json& value) {
    KESTO_READ(summary, ConversationSessionSummary::fromStored(value));
    // Required, though it may be empty.
    KESTO_READ(turnsMember, stored::member(value, "turns"));
    (void)turnsMember;
    KESTO_READ(turns, stored::list<ConversationTurn>(value, "turns", ConversationTurn::fromStored));
    KESTO_READ(draft,
               stored::optionalRecord<ComposerDraft>(value, "draft", ComposerDraft::fromStored));
    return ConversationSession{
        {std::move(*summary)}, std::move(*turns), draft->value_or(ComposerDraft::empty())};
}

bool ConversationSession::runHasGitComparisonContext(const std::string& runID) const {
    for (const auto& turn : turns) {
        if (turn.role == TurnRole::user && turn.runID == runID && turn.hasGitComparisonContext())
            return true;
    }
    if (turns.empty() || !turns.back().runtimeNotice || turns.back().runtimeNotice->runID != runID)
        return false;
    for (auto turn = turns.rbegin(); turn != turns.rend(); ++turn) {
        if (turn->role == TurnRole::user) return turn->hasGitComparisonContext();
    }
    return false;
}

bool ConversationSessionListResult::isStructurallyValid() const {
    std::set<std::string> ids;
    for (const auto& session : sessions) {
        if (session.id.empty() || (session.pinnedAt && session.archivedAt)) return false;
        if (!ids.insert(session.id).second) return false;
    }
    std::set<std::string> damaged;
    for (const auto& issue : recoveryIssues) {
        if (issue.sessionID.empty() || ids.count(issue.sessionID)) return false;
        if (!damaged.insert(issue.sessionID).second) return false;
    }
    return true;
}

Stored<ConversationSessionListResult> ConversationSessionListResult::fromStored(const json& value) {
    KESTO_READ(sessionsMember, stored::member(value, "sessions"));
    KESTO_READ(issuesMember, stored::member(value, "recoveryIssues"));
    (void)sessionsMember;
    (void)issuesMember;
    KESTO_READ(sessions, stored::list<ConversationSessionSummary>(
                             value, "sessions", ConversationSessionSummary::fromStored));
    KESTO_READ(issues,
               stored::list<ConversationSessionRecoveryIssue>(value, "recoveryIssues", readIssue));
    return ConversationSessionListResult{std::move(*sessions), std::move(*issues)};
}

}  // namespace kesto
