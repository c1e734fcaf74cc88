#pragma once

// What ended a run without a normal answer, and the advice that goes with it: the `notice` of a
// runtime-notice message, and the "recovery" of a run's terminal state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"

namespace kesto::models {

enum class RuntimeRecoveryAction : std::uint8_t {
    Continue,
    Resume,
    OpenProviderSettings,
    RetryCore,
    ReopenWorkspace,
    AdjustSettings,
    StartOver,
};

// A progress with no counter is still a progress, written as {}.
struct RuntimeRecoveryProgress {
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::uint32_t> model_turns;
    std::optional<std::uint32_t> completed_tool_calls;
    friend bool operator==(const RuntimeRecoveryProgress&,
                           const RuntimeRecoveryProgress&) = default;
};

struct RuntimeRecoveryMetadata {
    bool resumable = false;
    bool durable = false;
    RuntimeRecoveryAction recommended_action = RuntimeRecoveryAction::Continue;
    std::optional<RuntimeRecoveryProgress> progress;

    // "resume" after a cancellation, else by category; resumable only when durable and not a
    // session-store failure.
    static RuntimeRecoveryMetadata for_notice(std::string_view terminal, std::string_view category,
                                              bool durable);
    // The "recovery" value of a run's terminal state.
    nlohmann::json to_json_value() const;
    friend bool operator==(const RuntimeRecoveryMetadata&,
                           const RuntimeRecoveryMetadata&) = default;
};

// `terminal`, `category` and `reason` are the runtime's choice; to the record they are texts.
struct RuntimeNoticeMetadata {
    std::string run_id;
    std::string terminal;
    std::string category;
    std::string reason;
    std::optional<RuntimeRecoveryMetadata> recovery;

    void serialize(std::string& out) const;
    nlohmann::json to_json_value() const;
    static protocol::read::ReadResult<RuntimeNoticeMetadata> deserialize(nlohmann::json&& value);
    friend bool operator==(const RuntimeNoticeMetadata&, const RuntimeNoticeMetadata&) = default;
};

}  // namespace kesto::models

namespace kesto::protocol::read {

template <>
struct EnumTraits<models::RuntimeRecoveryAction> {
    static constexpr std::array<std::string_view, 7> names{
        "continue",       "resume",   "openProviderSettings", "retryCore", "reopenWorkspace",
        "adjustSettings", "startOver"};
};

// Optional fields are defaulted: absent, null, or cut off the end of the array form, they hold
// nothing.
template <>
struct RecordTraits<models::RuntimeRecoveryProgress> {
    using R = models::RuntimeRecoveryProgress;
    static constexpr std::string_view name = "RuntimeRecoveryProgress";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{defaulted("elapsedMs", &R::elapsed_ms), defaulted("modelTurns", &R::model_turns),
                   defaulted("completedToolCalls", &R::completed_tool_calls)};
};
template <>
struct RecordTraits<models::RuntimeRecoveryMetadata> {
    using R = models::RuntimeRecoveryMetadata;
    static constexpr std::string_view name = "RuntimeRecoveryMetadata";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("resumable", &R::resumable), field("durable", &R::durable),
        field("recommendedAction", &R::recommended_action), defaulted("progress", &R::progress)};
};
template <>
struct RecordTraits<models::RuntimeNoticeMetadata> {
    using R = models::RuntimeNoticeMetadata;
    static constexpr std::string_view name = "RuntimeNoticeMetadata";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("runId", &R::run_id), field("terminal", &R::terminal),
                   field("category", &R::category), field("reason", &R::reason),
                   defaulted("recovery", &R::recovery)};
};
extern template struct Reading<models::RuntimeRecoveryProgress>;
extern template struct Reading<models::RuntimeRecoveryMetadata>;
extern template struct Reading<models::RuntimeNoticeMetadata>;

}  // namespace kesto::protocol::read
