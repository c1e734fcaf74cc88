#pragma once

// The log of one explorer subagent: `subagents/<childId>.jsonl` in the session, one
// SubagentEventV1 per line, the first carrying the SubagentStart record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/run.h"
#include "kesto-session-store/io.h"
#include "kesto-support/rfc3339.h"

namespace kesto::store {

inline constexpr std::uint32_t kSubagentSchemaVersion = 1;
inline constexpr std::string_view kSubagentStarted = "subagent.started";
inline constexpr std::string_view kSubagentFinished = "subagent.finished";

struct SubagentStart {
    std::string parent_run_id;
    std::string child_id;
    std::string tool_call_id;
    std::string question;
    std::vector<std::string> starting_paths;
    protocol::RunScope scope;
    std::string provider_id;
    std::string model_id;
    std::optional<std::string> reasoning_effort;  // written as null when absent
    protocol::ResponseLanguage response_language = protocol::ResponseLanguage::En;
    std::string prompt_version;
    std::string tool_schema_version;

    nlohmann::json to_value() const;

    friend bool operator==(const SubagentStart&, const SubagentStart&) = default;
};

struct SubagentEventV1 {
    std::uint32_t schema_version = kSubagentSchemaVersion;
    std::uint64_t sequence = 0;
    support::UtcTime timestamp{};
    std::string type;
    nlohmann::json payload;

    // The compact line and its line feed; a line longer than 16 MiB, line feed included, is
    // refused.
    StoreResult<std::string> serialize() const;

    friend bool operator==(const SubagentEventV1&, const SubagentEventV1&) = default;
};

// The log file of `child_id` in `subagents_directory`. The identifier comes from a request, so it
// must be a durable identifier before it names a file.
StoreResult<std::filesystem::path> subagent_log_path(
    const std::filesystem::path& subagents_directory, std::string_view child_id);

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct RecordTraits<store::SubagentStart> {
    using R = store::SubagentStart;
    static constexpr std::string_view name = "SubagentStart";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("parentRunId", &R::parent_run_id),
        field("childId", &R::child_id),
        field("toolCallId", &R::tool_call_id),
        field("question", &R::question),
        field("startingPaths", &R::starting_paths),
        field("scope", &R::scope),
        field("providerId", &R::provider_id),
        field("modelId", &R::model_id),
        field("reasoningEffort", &R::reasoning_effort).null_when_absent(),
        field("responseLanguage", &R::response_language),
        field("promptVersion", &R::prompt_version),
        field("toolSchemaVersion", &R::tool_schema_version),
    };
};

template <>
struct RecordTraits<store::SubagentEventV1> {
    using R = store::SubagentEventV1;
    static constexpr std::string_view name = "SubagentEventV1";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("schemaVersion", &R::schema_version),
        field("sequence", &R::sequence),
        field("timestamp", &R::timestamp),
        field("type", &R::type),
        field("payload", &R::payload),
    };
};

extern template struct Reading<store::SubagentStart>;
extern template struct Reading<store::SubagentEventV1>;
extern template struct TextReading<store::SubagentEventV1>;

}  // namespace kesto::protocol::read
