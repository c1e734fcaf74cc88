#include "Agent/ConversationTurn.h"

#include <algorithm>

namespace kesto {

using nlohmann::json;
using support::unexpected;

double ContextUsageRecord::usedFraction() const {
    if (windowTokens < 1) return 0;
    return std::clamp(static_cast<double>(usedTokens) / static_cast<double>(windowTokens), 0.0,
                      1.0);
}

double ContextUsageRecord::compactionFraction() const {
    if (windowTokens < 1) return 0;
    return std::clamp(
        static_cast<double>(compactionThresholdTokens) / static_cast<double>(windowTokens), 0.0,
        1.0);
}

bool ContextUsageRecord::isNearlyFull() const {
    if (windowTokens <= 0) return false;
    return static_cast<double>(usedTokens) / static_cast<double>(windowTokens) > warningFraction;
}

json ContextUsageRecord::stored() const {
    return {{"usedTokens", usedTokens},
            {"windowTokens", windowTokens},
            {"compactionThresholdTokens", compactionThresholdTokens}};
}

Stored<ContextUsageRecord> ContextUsageRecord::fromStored(const json& value) {
    KESTO_READ(used, stored::integer(value, "usedTokens"));
    KESTO_READ(window, stored::integer(value, "windowTokens"));
    KESTO_READ(threshold, stored::integer(value, "compactionThresholdTokens"));
    return ContextUsageRecord{*used, *window, *threshold};
}

std::optional<double> UsageRecord::outputTokensPerSecond() const {
    if (!outputTokens || *outputTokens < 0 || !outputDurationMs || *outputDurationMs == 0)
        return std::nullopt;
    return static_cast<double>(*outputTokens) * 1000.0 / static_cast<double>(*outputDurationMs);
}

json UsageRecord::stored() const {
    json object = json::object();
    if (inputTokens) object["inputTokens"] = *inputTokens;
    if (outputTokens) object["outputTokens"] = *outputTokens;
    if (outputDurationMs) object["outputDurationMs"] = *outputDurationMs;
    if (cacheHitInputTokens) object["cacheHitInputTokens"] = *cacheHitInputTokens;
    if (cacheMissInputTokens) object["cacheMissInputTokens"] = *cacheMissInputTokens;
    if (cost) object["cost"] = *cost;
    if (context) object["context"] = context->stored();
    return object;
}

Stored<UsageRecord> UsageRecord::fromStored(const json& value) {
    if (!value.is_object()) return unexpected(StoredFormError{"expected an object"});
    KESTO_READ(input, stored::optionalInteger(value, "inputTokens"));
    KESTO_READ(output, stored::optionalInteger(value, "outputTokens"));
    KESTO_READ(duration, stored::optionalCount(value, "outputDurationMs"));
    KESTO_READ(hit, stored::optionalInteger(value, "cacheHitInputTokens"));
    KESTO_READ(miss, stored::optionalInteger(value, "cacheMissInputTokens"));
    std::optional<double> cost;
    if (const auto found = value.find("cost"); found != value.end() && !found->is_null()) {
        if (!found->is_number()) return unexpected(StoredFormError{"\"cost\" is not a number"});
        cost = found->get<double>();
    }
    KESTO_READ(context, stored::optionalRecord<ContextUsageRecord>(value, "context",
                                                                   ContextUsageRecord::fromStored));
    return UsageRecord{*input, *output, *duration, *hit, *miss, cost, *context};
}

std::optional<LiveRunStepState> liveRunStepStateFromRawValue(std::string_view raw) {
    if (raw == "started") return LiveRunStepState::started;
    if (raw == "completed") return LiveRunStepState::completed;
    if (raw == "info") return LiveRunStepState::info;
    if (raw == "failed") return LiveRunStepState::failed;
    return std::nullopt;
}

bool ConversationTurn::hasGitComparisonContext() const {
    return std::any_of(context.begin(), context.end(),
                       [](const TurnContext& c) { return c.kind == ScopeKind::gitComparison; });
}

bool ConversationTurn::allowsHTMLArtifactPresentation() const {
    return role == TurnRole::assistant && responseKind == TurnResponseKind::model && !runtimeNotice;
}

Stored<ConversationTurn> ConversationTurn::fromStored(const json& value) {
    ConversationTurn turn;
    KESTO_READ(id, stored::text(value, "id"));
    KESTO_READ(role, stored::oneOf(value, "role", {"user", "assistant"}));
    KESTO_READ(text, stored::text(value, "text"));
    KESTO_READ(created, stored::timestamp(value, "createdAt"));
    KESTO_READ(state, stored::oneOf(value, "state", {"complete"}));
    turn.id = *id;
    turn.role = static_cast<TurnRole>(*role);
    turn.text = *text;
    turn.createdAt = *created;
    turn.state = static_cast<TurnState>(*state);
    if (const auto kind = value.find("responseKind"); kind != value.end() && !kind->is_null()) {
        KESTO_READ(responseKind, stored::oneOf(value, "responseKind", {"model", "runtime"}));
        turn.responseKind = static_cast<TurnResponseKind>(*responseKind);
    }
    KESTO_READ(notice, stored::optionalRecord<RuntimeNoticeMetadata>(
                           value, "runtimeNotice", RuntimeNoticeMetadata::fromStored));
    turn.runtimeNotice = *notice;
    KESTO_READ(run, stored::optionalText(value, "runID"));
    turn.runID = *run;
    KESTO_READ(usage, stored::optionalRecord<UsageRecord>(value, "usage", UsageRecord::fromStored));
    turn.usage = *usage;
    if (const auto warnings = value.find("warnings");
        warnings != value.end() && !warnings->is_null()) {
        KESTO_READ(
            list, stored::list<std::string>(
                      value, "warnings", [](const json& item) -> Stored<std::string> {
                          if (!item.is_string())
                              return unexpected(StoredFormError{"\"warnings\" holds a non-string"});
                          return item.get<std::string>();
                      }));
        turn.warnings = std::move(*list);
    }
    KESTO_READ(contexts, stored::list<TurnContext>(value, "context", TurnContext::fromStored));
    turn.context = std::move(*contexts);
    KESTO_READ(images,
               stored::list<TurnImageAttachment>(value, "images", TurnImageAttachment::fromStored));
    turn.images = std::move(*images);
    if (const auto write = value.find("workspaceWriteEnabled");
        write != value.end() && !write->is_null()) {
        if (!write->is_boolean())
            return unexpected(StoredFormError{"\"workspaceWriteEnabled\" is not a Boolean"});
        turn.workspaceWriteEnabled = write->get<bool>();
    }
    KESTO_READ(mutations, stored::list<WorkspaceMutationReceipt>(
                              value, "workspaceMutations", WorkspaceMutationReceipt::fromStored));
    turn.workspaceMutations = std::move(*mutations);
    return turn;
}

std::optional<ContextUsageRecord> latestContextUsage(const std::optional<UsageRecord>& liveRun,
                                                     const std::vector<ConversationTurn>& turns) {
    if (liveRun && liveRun->context) return liveRun->context;
    for (auto turn = turns.rbegin(); turn != turns.rend(); ++turn) {
        if (turn->role != TurnRole::assistant) continue;
        if (turn->usage && turn->usage->context) return turn->usage->context;
    }
    return std::nullopt;
}

}  // namespace kesto
