#pragma once

// The parameters of the run and aside requests (start, continue, revise, cancel), the records that
// every run carries, and their validators. Reading checks shape and types only; every value rule
// is a validator's, which returns the fixed text of its first failing check.
//
// Reading: read::from_json_value<RunStartParams>(std::move(params)) and likewise for each record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-protocol/common.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-support/expected.h"

namespace kesto::protocol {

// The built-in base URL of the maker's gateway, shared with the application through the contract.
// An endpoint equal to it, or to it with one trailing slash, selects the built-in provider, the
// only one that signs in with OAuth.
using contract::kOrvanelGatewayBaseUrl;

// The endpoint, trimmed, is the gateway's base URL, bare or with one trailing "/".
bool is_gateway_endpoint(std::string_view endpoint) noexcept;

enum class GitTreeKind { Commit, WorkingTree, EmptyTree };
enum class GitComparisonMode { Commit, Direct, MergeBase };

// Prices in millionths of a US dollar per million tokens.
struct TokenPricing {
    std::uint64_t input_microusd_per_million = 0;
    std::uint64_t cache_read_microusd_per_million = 0;
    std::uint64_t cache_write_microusd_per_million = 0;
    std::uint64_t output_microusd_per_million = 0;

    friend bool operator==(const TokenPricing&, const TokenPricing&) = default;
};

struct ModelSelection {
    std::string provider_id;
    std::string provider_name;
    ModelApiType api_type = ModelApiType::OpenAi;
    std::string endpoint;
    std::string model_id;
    std::uint64_t context_window_tokens = 0;
    std::optional<TokenPricing> token_pricing;
    ModelThinkingMode thinking_mode = ModelThinkingMode::ProviderDefault;
    ModelReasoningEffort reasoning_effort = ModelReasoningEffort::ProviderDefault;
    ModelAuthenticationMode authentication_mode = ModelAuthenticationMode::ApiKey;
    bool image_input_enabled = false;

    friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};

struct ModelRequestPolicy {
    std::uint64_t request_timeout_ms = 0;
    std::uint64_t stream_idle_timeout_ms = 0;
    std::uint32_t max_request_retries = 0;

    friend bool operator==(const ModelRequestPolicy&, const ModelRequestPolicy&) = default;
};

struct ExplorationConfig {
    std::uint8_t max_concurrent = 0;  // explorer subagents working at once

    friend bool operator==(const ExplorationConfig&, const ExplorationConfig&) = default;
};

struct AnswerPreferences {
    AnswerEvidenceDepth evidence_depth = AnswerEvidenceDepth::Balanced;
    AnswerVerbosity verbosity = AnswerVerbosity::Balanced;
    AnswerRegister answer_register = AnswerRegister::Adaptive;  // wire key "register"
    AnswerVisualization visualization = AnswerVisualization::Automatic;

    friend bool operator==(const AnswerPreferences&, const AnswerPreferences&) = default;
};

// The initialisers are the default run budget, which an absent budget or member takes.
struct RunBudget {
    std::uint64_t max_wall_time_ms = 1'200'000;
    std::uint32_t max_model_turns = 120;
    std::uint64_t max_input_tokens = 1'000'000;

    friend bool operator==(const RunBudget&, const RunBudget&) = default;
};

struct ImageInput {
    std::string attachment_id;
    std::string media_type;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t byte_size = 0;
    std::string sha256;
    std::string data_base64;

    // Checks the metadata only: the data is neither decoded nor hashed.
    ValidationMessage validate_metadata() const noexcept;

    friend bool operator==(const ImageInput&, const ImageInput&) = default;
};

struct GitTreeDescriptor {
    GitTreeKind kind = GitTreeKind::Commit;
    std::string label;
    std::optional<std::string> oid;  // object name of a commit

    friend bool operator==(const GitTreeDescriptor&, const GitTreeDescriptor&) = default;
};

struct GitComparisonDescriptor {
    GitComparisonMode mode = GitComparisonMode::Commit;
    GitTreeDescriptor base;
    GitTreeDescriptor head;

    ValidationMessage validate() const noexcept;

    friend bool operator==(const GitComparisonDescriptor&,
                           const GitComparisonDescriptor&) = default;
};

struct RunScope {
    ScopeKind type = ScopeKind::None;
    std::string workspace_id;
    std::optional<std::string> path;
    std::optional<SourceRange> range;
    // Kept as decoded; read as a GitComparisonDescriptor only for a gitComparison scope.
    std::optional<nlohmann::json> revision;
    std::vector<RunScope> items;

    enum class Level { TopLevel, Nested };

    // The shape rules of the node and, for a set, of its items. Paths are not looked at: the
    // workspace backend refuses one outside the workspace when the run reads it.
    ValidationMessage validate(Level level = Level::TopLevel) const;

    // No value: the node is no comparison (another kind, or no revision). An error: the revision
    // does not read as a descriptor or the descriptor fails its check. Else the valid descriptor.
    using GitComparisonOutcome =
        std::optional<support::Expected<GitComparisonDescriptor, ValidationMessage>>;
    GitComparisonOutcome git_comparison() const;

    // The first valid comparison of the tree, depth first in item order.
    std::optional<GitComparisonDescriptor> find_git_comparison() const;

    friend bool operator==(const RunScope&, const RunScope&) = default;
};

// The settings that every run start carries after its own fields; on the wire they stand in the
// start's own object, not nested.
struct RunSettings {
    std::uint64_t overlay_generation = 0;
    ModelSelection model;
    AnswerPreferences answer_preferences;
    bool workspace_write_enabled = false;
    ResponseLanguage response_language = ResponseLanguage::En;
    bool record_llm_log = false;
    ModelRequestPolicy request_policy;
    ExplorationConfig exploration;
    RunBudget budget;

    friend bool operator==(const RunSettings&, const RunSettings&) = default;
};

struct RunStartParams {
    std::string session_id;
    std::string run_id;
    std::string query_message_id;
    std::string prompt;
    std::vector<ImageInput> image_inputs;
    RunScope scope;
    RunSettings settings;

    // The budget and the overlay generation are not checked.
    ValidationMessage validate() const;

    friend bool operator==(const RunStartParams&, const RunStartParams&) = default;
};

struct QueryRevisionStartParams {
    std::string session_id;
    std::string run_id;
    std::string query_message_id;   // the new query message
    std::string target_message_id;  // the earlier user message that the revision replaces
    std::string prompt;
    RunSettings settings;

    ValidationMessage validate() const noexcept;

    friend bool operator==(const QueryRevisionStartParams&,
                           const QueryRevisionStartParams&) = default;
};

struct RunContinuationStartParams {
    std::string session_id;
    std::string run_id;
    std::string control_id;  // stands where a query message identifier would
    std::string interrupted_run_id;
    RunSettings settings;

    ValidationMessage validate() const noexcept;

    friend bool operator==(const RunContinuationStartParams&,
                           const RunContinuationStartParams&) = default;
};

struct RunCancelParams {
    std::string session_id;
    std::string run_id;
    std::string reason;  // free text, not checked

    ValidationMessage validate() const noexcept;

    friend bool operator==(const RunCancelParams&, const RunCancelParams&) = default;
};

struct AsideStartParams {
    std::string workspace_id;
    std::string session_id;
    std::string aside_id;
    std::string prompt;

    ValidationMessage validate() const noexcept;

    friend bool operator==(const AsideStartParams&, const AsideStartParams&) = default;
};

struct AsideCancelParams {
    std::string session_id;
    std::string aside_id;

    ValidationMessage validate() const noexcept;

    friend bool operator==(const AsideCancelParams&, const AsideCancelParams&) = default;
};

namespace run {

// The checks that the three run starts share: identifiers, prompt and model. A continuation passes
// its control identifier as `query_message_id` and the fixed prompt "continue".
ValidationMessage validate_run_common(std::string_view session_id, std::string_view run_id,
                                      std::string_view query_message_id, std::string_view prompt,
                                      const ModelSelection& model) noexcept;

}  // namespace run

}  // namespace kesto::protocol

namespace kesto::protocol::read {

template <>
struct EnumTraits<GitTreeKind> {
    static constexpr auto names =
        std::to_array<std::string_view>({"commit", "workingTree", "emptyTree"});
};
template <>
struct EnumTraits<GitComparisonMode> {
    static constexpr auto names =
        std::to_array<std::string_view>({"commit", "direct", "mergeBase"});
};

template <>
struct RecordTraits<TokenPricing> {
    static constexpr std::string_view name = "TokenPricing";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("inputMicrousdPerMillion", &TokenPricing::input_microusd_per_million),
        field("cacheReadMicrousdPerMillion", &TokenPricing::cache_read_microusd_per_million),
        field("cacheWriteMicrousdPerMillion", &TokenPricing::cache_write_microusd_per_million),
        field("outputMicrousdPerMillion", &TokenPricing::output_microusd_per_million),
    };
};

template <>
struct RecordTraits<ModelSelection> {
    static constexpr std::string_view name = "ModelSelection";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // tokenPricing is defaulted, not optional: an array that ends before it fails at the next
    // required position rather than at its own.
    static constexpr auto fields = std::tuple{
        field("providerId", &ModelSelection::provider_id),
        field("providerName", &ModelSelection::provider_name),
        field("apiType", &ModelSelection::api_type),
        field("endpoint", &ModelSelection::endpoint),
        field("modelId", &ModelSelection::model_id),
        field("contextWindowTokens", &ModelSelection::context_window_tokens),
        defaulted("tokenPricing", &ModelSelection::token_pricing),
        field("thinkingMode", &ModelSelection::thinking_mode),
        field("reasoningEffort", &ModelSelection::reasoning_effort),
        field("authenticationMode", &ModelSelection::authentication_mode),
        field("imageInputEnabled", &ModelSelection::image_input_enabled),
    };
};

template <>
struct RecordTraits<ModelRequestPolicy> {
    static constexpr std::string_view name = "ModelRequestPolicy";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("requestTimeoutMs", &ModelRequestPolicy::request_timeout_ms),
        field("streamIdleTimeoutMs", &ModelRequestPolicy::stream_idle_timeout_ms),
        field("maxRequestRetries", &ModelRequestPolicy::max_request_retries),
    };
};

template <>
struct RecordTraits<ExplorationConfig> {
    static constexpr std::string_view name = "ExplorationConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("maxConcurrent", &ExplorationConfig::max_concurrent)};
};

template <>
struct RecordTraits<AnswerPreferences> {
    static constexpr std::string_view name = "AnswerPreferences";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("evidenceDepth", &AnswerPreferences::evidence_depth),
        field("verbosity", &AnswerPreferences::verbosity),
        field("register", &AnswerPreferences::answer_register),
        field("visualization", &AnswerPreferences::visualization),
    };
};

template <>
struct RecordTraits<RunBudget> {
    static constexpr std::string_view name = "RunBudget";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        defaulted("maxWallTimeMs", &RunBudget::max_wall_time_ms),
        defaulted("maxModelTurns", &RunBudget::max_model_turns),
        defaulted("maxInputTokens", &RunBudget::max_input_tokens),
    };
};

template <>
struct RecordTraits<ImageInput> {
    static constexpr std::string_view name = "ImageInput";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("attachmentId", &ImageInput::attachment_id),
        field("mediaType", &ImageInput::media_type),
        field("width", &ImageInput::width),
        field("height", &ImageInput::height),
        field("byteSize", &ImageInput::byte_size),
        field("sha256", &ImageInput::sha256),
        field("dataBase64", &ImageInput::data_base64),
    };
};

template <>
struct RecordTraits<GitTreeDescriptor> {
    static constexpr std::string_view name = "GitTreeDescriptor";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("kind", &GitTreeDescriptor::kind),
        field("label", &GitTreeDescriptor::label),
        field("oid", &GitTreeDescriptor::oid),
    };
};

template <>
struct RecordTraits<GitComparisonDescriptor> {
    static constexpr std::string_view name = "GitComparisonDescriptor";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("mode", &GitComparisonDescriptor::mode),
        field("base", &GitComparisonDescriptor::base),
        field("head", &GitComparisonDescriptor::head),
    };
};

template <>
struct RecordTraits<RunScope> {
    static constexpr std::string_view name = "RunScope";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("type", &RunScope::type),
        field("workspaceId", &RunScope::workspace_id),
        defaulted("path", &RunScope::path),
        defaulted("range", &RunScope::range),
        defaulted("revision", &RunScope::revision),
        defaulted("items", &RunScope::items).omit_when_empty(),
    };
};

template <>
struct RecordTraits<RunSettings> {
    static constexpr std::string_view name = "RunSettings";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("overlayGeneration", &RunSettings::overlay_generation),
        field("model", &RunSettings::model),
        field("answerPreferences", &RunSettings::answer_preferences),
        field("workspaceWriteEnabled", &RunSettings::workspace_write_enabled),
        field("responseLanguage", &RunSettings::response_language),
        field("recordLlmLog", &RunSettings::record_llm_log),
        field("requestPolicy", &RunSettings::request_policy),
        field("exploration", &RunSettings::exploration),
        defaulted("budget", &RunSettings::budget),
    };
};

template <>
struct RecordTraits<RunStartParams> {
    static constexpr std::string_view name = "RunStartParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple_cat(
        std::tuple{
            field("sessionId", &RunStartParams::session_id),
            field("runId", &RunStartParams::run_id),
            field("queryMessageId", &RunStartParams::query_message_id),
            field("prompt", &RunStartParams::prompt),
            field("imageInputs", &RunStartParams::image_inputs),
            field("scope", &RunStartParams::scope),
        },
        flatten(&RunStartParams::settings));
};

template <>
struct RecordTraits<QueryRevisionStartParams> {
    static constexpr std::string_view name = "QueryRevisionStartParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple_cat(
        std::tuple{
            field("sessionId", &QueryRevisionStartParams::session_id),
            field("runId", &QueryRevisionStartParams::run_id),
            field("queryMessageId", &QueryRevisionStartParams::query_message_id),
            field("targetMessageId", &QueryRevisionStartParams::target_message_id),
            field("prompt", &QueryRevisionStartParams::prompt),
        },
        flatten(&QueryRevisionStartParams::settings));
};

template <>
struct RecordTraits<RunContinuationStartParams> {
    static constexpr std::string_view name = "RunContinuationStartParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple_cat(
        std::tuple{
            field("sessionId", &RunContinuationStartParams::session_id),
            field("runId", &RunContinuationStartParams::run_id),
            field("controlId", &RunContinuationStartParams::control_id),
            field("interruptedRunId", &RunContinuationStartParams::interrupted_run_id),
        },
        flatten(&RunContinuationStartParams::settings));
};

template <>
struct RecordTraits<RunCancelParams> {
    static constexpr std::string_view name = "RunCancelParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("sessionId", &RunCancelParams::session_id),
        field("runId", &RunCancelParams::run_id),
        field("reason", &RunCancelParams::reason),
    };
};

template <>
struct RecordTraits<AsideStartParams> {
    static constexpr std::string_view name = "AsideStartParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &AsideStartParams::workspace_id),
        field("sessionId", &AsideStartParams::session_id),
        field("asideId", &AsideStartParams::aside_id),
        field("prompt", &AsideStartParams::prompt),
    };
};

template <>
struct RecordTraits<AsideCancelParams> {
    static constexpr std::string_view name = "AsideCancelParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("sessionId", &AsideCancelParams::session_id),
        field("asideId", &AsideCancelParams::aside_id),
    };
};

// Defined in run.cpp.
extern template struct Reading<TokenPricing>;
extern template struct Reading<ModelSelection>;
extern template struct Reading<ModelRequestPolicy>;
extern template struct Reading<ExplorationConfig>;
extern template struct Reading<AnswerPreferences>;
extern template struct Reading<RunBudget>;
extern template struct Reading<ImageInput>;
extern template struct Reading<GitTreeDescriptor>;
extern template struct Reading<GitComparisonDescriptor>;
extern template struct Reading<RunScope>;
extern template struct Reading<RunStartParams>;
extern template struct Reading<QueryRevisionStartParams>;
extern template struct Reading<RunContinuationStartParams>;
extern template struct Reading<RunCancelParams>;
extern template struct Reading<AsideStartParams>;
extern template struct Reading<AsideCancelParams>;

}  // namespace kesto::protocol::read
