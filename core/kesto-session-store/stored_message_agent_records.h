#pragma once

// Stand-ins for the agent conversation's image and runtime notice records, which the stored
// messages nest. They carry only what the store's messages read and write; they give way to the
// models library's own records once those exist.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kesto-protocol/record_reader.h"

namespace kesto::store {

struct AgentImage {
    std::string attachment_id{};
    std::string media_type{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t byte_size = 0;
    std::string sha256{};

    friend bool operator==(const AgentImage&, const AgentImage&) = default;
};

enum class RuntimeRecoveryAction {
    Continue,
    Resume,
    OpenProviderSettings,
    RetryCore,
    ReopenWorkspace,
    AdjustSettings,
    StartOver,
};

struct RuntimeRecoveryProgress {
    std::optional<std::uint64_t> elapsed_ms{};
    std::optional<std::uint32_t> model_turns{};
    std::optional<std::uint32_t> completed_tool_calls{};

    friend bool operator==(const RuntimeRecoveryProgress&,
                           const RuntimeRecoveryProgress&) = default;
};

struct RuntimeRecoveryMetadata {
    bool resumable = false;
    bool durable = false;
    RuntimeRecoveryAction recommended_action = RuntimeRecoveryAction::Continue;
    std::optional<RuntimeRecoveryProgress> progress{};

    // The recovery advice for a notice: "resume" after a cancellation, else by category.
    static RuntimeRecoveryMetadata for_notice(std::string_view terminal, std::string_view category,
                                              bool durable);

    friend bool operator==(const RuntimeRecoveryMetadata&,
                           const RuntimeRecoveryMetadata&) = default;
};

struct RuntimeNoticeMetadata {
    std::string run_id{};
    std::string terminal{};
    std::string category{};
    std::string reason{};
    std::optional<RuntimeRecoveryMetadata> recovery{};

    friend bool operator==(const RuntimeNoticeMetadata&, const RuntimeNoticeMetadata&) = default;
};

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct RecordTraits<store::AgentImage> {
    using R = store::AgentImage;
    static constexpr std::string_view name = "AgentImage";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("attachmentId", &R::attachment_id), field("mediaType", &R::media_type),
        field("width", &R::width),                field("height", &R::height),
        field("byteSize", &R::byte_size),         field("sha256", &R::sha256),
    };
};

template <>
struct EnumTraits<store::RuntimeRecoveryAction> {
    static constexpr auto names = std::to_array<std::string_view>(
        {"continue", "resume", "openProviderSettings", "retryCore", "reopenWorkspace",
         "adjustSettings", "startOver"});
};

template <>
struct RecordTraits<store::RuntimeRecoveryProgress> {
    using R = store::RuntimeRecoveryProgress;
    static constexpr std::string_view name = "RuntimeRecoveryProgress";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        defaulted("elapsedMs", &R::elapsed_ms),
        defaulted("modelTurns", &R::model_turns),
        defaulted("completedToolCalls", &R::completed_tool_calls),
    };
};

template <>
struct RecordTraits<store::RuntimeRecoveryMetadata> {
    using R = store::RuntimeRecoveryMetadata;
    static constexpr std::string_view name = "RuntimeRecoveryMetadata";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("resumable", &R::resumable),
        field("durable", &R::durable),
        field("recommendedAction", &R::recommended_action),
        defaulted("progress", &R::progress),
    };
};

template <>
struct RecordTraits<store::RuntimeNoticeMetadata> {
    using R = store::RuntimeNoticeMetadata;
    static constexpr std::string_view name = "RuntimeNoticeMetadata";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("runId", &R::run_id),       field("terminal", &R::terminal),
        field("category", &R::category),  field("reason", &R::reason),
        defaulted("recovery", &R::recovery),
    };
};

}  // namespace kesto::protocol::read
