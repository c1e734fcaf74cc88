#pragma once

// The messages of a conversation as the agent core reports them, with the usage of the runs
// that answered them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Agent/ComposerDraft.h"
#include "Agent/RunRecords.h"

namespace kesto {

struct ContextUsageRecord {
    static constexpr double warningFraction = 0.7;

    std::int64_t usedTokens = 0;
    std::int64_t windowTokens = 0;
    std::int64_t compactionThresholdTokens = 0;

    double usedFraction() const;
    double compactionFraction() const;
    bool reachesCompactionThreshold() const { return usedTokens >= compactionThresholdTokens; }
    bool isNearlyFull() const;

    nlohmann::json stored() const;
    static Stored<ContextUsageRecord> fromStored(const nlohmann::json& value);
    friend bool operator==(const ContextUsageRecord&, const ContextUsageRecord&) = default;
};

struct UsageRecord {
    std::optional<std::int64_t> inputTokens = std::nullopt;
    std::optional<std::int64_t> outputTokens = std::nullopt;
    std::optional<std::uint64_t> outputDurationMs = std::nullopt;
    std::optional<std::int64_t> cacheHitInputTokens = std::nullopt;
    std::optional<std::int64_t> cacheMissInputTokens = std::nullopt;
    std::optional<double> cost = std::nullopt;
    std::optional<ContextUsageRecord> context = std::nullopt;

    std::optional<double> outputTokensPerSecond() const;

    nlohmann::json stored() const;
    static Stored<UsageRecord> fromStored(const nlohmann::json& value);
    friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};

enum class LiveRunStepState { started, completed, info, failed };
std::optional<LiveRunStepState> liveRunStepStateFromRawValue(std::string_view raw);

enum class TurnRole { user, assistant };
enum class TurnState { complete };
enum class TurnResponseKind { model, runtime };

struct ConversationTurn {
    std::string id;
    TurnRole role = TurnRole::user;
    std::string text;
    support::UtcTime createdAt{};
    TurnState state = TurnState::complete;
    std::optional<TurnResponseKind> responseKind = std::nullopt;
    std::optional<RuntimeNoticeMetadata> runtimeNotice = std::nullopt;
    std::optional<std::string> runID = std::nullopt;  // "runID" on the wire
    std::optional<UsageRecord> usage = std::nullopt;
    std::optional<std::vector<std::string>> warnings = std::nullopt;
    std::vector<TurnContext> context;
    std::vector<TurnImageAttachment> images;
    bool workspaceWriteEnabled = false;
    std::vector<WorkspaceMutationReceipt> workspaceMutations;

    bool hasGitComparisonContext() const;
    bool allowsHTMLArtifactPresentation() const;

    static Stored<ConversationTurn> fromStored(const nlohmann::json& value);
    friend bool operator==(const ConversationTurn&, const ConversationTurn&) = default;
};

// The context-window figures to show: the live run's, else the newest assistant turn's.
std::optional<ContextUsageRecord> latestContextUsage(const std::optional<UsageRecord>& liveRun,
                                                     const std::vector<ConversationTurn>& turns);

}  // namespace kesto
