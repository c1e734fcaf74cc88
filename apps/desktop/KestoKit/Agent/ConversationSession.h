#pragma once

// Conversations as the agent core projects them: a whole conversation, its list entry, its fork
// ancestry, and the list result with the conversations that could not be read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Agent/ConversationTurn.h"

namespace kesto {

enum class SessionState { empty, idle, running, interrupted, failed };

struct ConversationSessionLineage {
    std::string rootSessionID;
    std::string parentSessionID;
    std::string forkedFromTurnID;
    support::UtcTime forkedAt{};
    std::uint32_t depth = 0;

    static Stored<ConversationSessionLineage> fromStored(const nlohmann::json& value);
    friend bool operator==(const ConversationSessionLineage&,
                           const ConversationSessionLineage&) = default;
};

struct ConversationSession;

struct ConversationSessionSummary {
    std::string id;
    std::string title;
    support::UtcTime createdAt{};
    support::UtcTime updatedAt{};
    std::optional<support::UtcTime> pinnedAt = std::nullopt;
    std::optional<support::UtcTime> archivedAt = std::nullopt;
    std::optional<std::string> activeRunID = std::nullopt;
    SessionState state = SessionState::empty;
    std::optional<ConversationSessionLineage> lineage = std::nullopt;

    // The conversation before any of its turns were read: no turns, the empty draft.
    ConversationSession emptyProjection() const;

    static Stored<ConversationSessionSummary> fromStored(const nlohmann::json& value);
    friend bool operator==(const ConversationSessionSummary&,
                           const ConversationSessionSummary&) = default;
};

// A whole conversation: every member of its list entry, plus the turns read so far (oldest first)
// and the unsent draft.
struct ConversationSession : ConversationSessionSummary {
    std::vector<ConversationTurn> turns;
    ComposerDraft draft;

    // Whether the run was started against a Git comparison.
    bool runHasGitComparisonContext(const std::string& runID) const;

    static Stored<ConversationSession> fromStored(const nlohmann::json& value);
    friend bool operator==(const ConversationSession&, const ConversationSession&) = default;
};

enum class SessionRecoveryIssueKind { corrupt };

struct ConversationSessionRecoveryIssue {
    std::string sessionID;  // "sessionId" on the wire
    SessionRecoveryIssueKind kind = SessionRecoveryIssueKind::corrupt;

    friend bool operator==(const ConversationSessionRecoveryIssue&,
                           const ConversationSessionRecoveryIssue&) = default;
};

struct ConversationSessionListResult {
    std::vector<ConversationSessionSummary> sessions;
    std::vector<ConversationSessionRecoveryIssue> recoveryIssues;

    // Identifiers present and unique, nothing both pinned and archived, nothing both readable and
    // damaged.
    bool isStructurallyValid() const;

    static Stored<ConversationSessionListResult> fromStored(const nlohmann::json& value);
    friend bool operator==(const ConversationSessionListResult&,
                           const ConversationSessionListResult&) = default;
};

}  // namespace kesto
