#include "kesto-protocol/run.h"

#include "kesto-protocol/record_reading.h"

#include "kesto-support/ascii.h"
#include "kesto-support/utf8.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kesto::protocol {
namespace {

// The fixed failures of the checks, each with its reason code; the application tells the failures
// with a code of their own apart, so neither the texts nor the codes may be reworded.
namespace message {
constexpr ValidationMessage fail(
    std::string_view text, std::string_view code = ValidationMessage::kGeneralReasonCode) noexcept {
    return ValidationMessage::invalid(text, code);
}

constexpr ValidationMessage kRunIdentifiers =
    fail("sessionId, runId, and queryMessageId must be valid durable identifiers");
constexpr ValidationMessage kPromptEmpty = fail("prompt must not be empty", "promptNotEmpty");
constexpr ValidationMessage kModelNames =
    fail("providerId, providerName, and modelId must be valid", "modelSelection");
constexpr ValidationMessage kEndpoint =
    fail("model endpoint must be non-empty and at most 2048 characters", "modelEndpoint");
constexpr ValidationMessage kContextWindow =
    fail("contextWindowTokens must be between 4096 and the hard input-token limit");
constexpr ValidationMessage kThinkingNotDefault =
    fail("Responses and Anthropic models require provider-default thinking");
constexpr ValidationMessage kAnthropicEffort =
    fail("Anthropic effort must be providerDefault, low, medium or high");
constexpr ValidationMessage kEffortWithThinking =
    fail("Explicit reasoning effort and thinking cannot be combined");
constexpr ValidationMessage kTokenPricing = fail("token pricing exceeds the supported USD range");
constexpr ValidationMessage kGatewayChatCompletions =
    fail("Orvanel provider does not support OpenAI Chat Completions", "orvanelApiType");
constexpr ValidationMessage kOAuthNeedsGateway =
    fail("OAuth authentication requires the built-in Orvanel provider", "authenticationMode");
constexpr ValidationMessage kRequestTimeout =
    fail("requestTimeoutMs is outside the supported range");
constexpr ValidationMessage kStreamIdleTimeout =
    fail("streamIdleTimeoutMs is outside the supported range");
constexpr ValidationMessage kMaxRetries = fail("maxRequestRetries is outside the supported range");
constexpr ValidationMessage kMaxConcurrent =
    fail("exploration.maxConcurrent must be between 0 and 8");
constexpr ValidationMessage kImageCount = fail("imageInputs can contain at most four images");
constexpr ValidationMessage kImageSetting =
    fail("imageInputs require the user-controlled image input setting");
constexpr ValidationMessage kImageTotal = fail("imageInputs exceed the total byte limit");
constexpr ValidationMessage kGitComparisonCount =
    fail("scope can contain at most one Git comparison", "gitComparisonCount");
constexpr ValidationMessage kGitComparisonWrite =
    fail("Git comparison runs cannot enable workspace editing");
constexpr ValidationMessage kTargetMessage =
    fail("targetMessageId must be a valid durable identifier");
constexpr ValidationMessage kInterruptedRun =
    fail("interruptedRunId must identify a different durable run");
constexpr ValidationMessage kCancelIdentifiers =
    fail("sessionId and runId must be valid durable identifiers");
constexpr ValidationMessage kAsideIdentifiers =
    fail("workspaceId, sessionId, and asideId must be valid durable identifiers");
constexpr ValidationMessage kAsidePrompt = fail("prompt must contain 1 to 32768 bytes");
constexpr ValidationMessage kAsideCancelIdentifiers =
    fail("sessionId and asideId must be valid durable identifiers");
constexpr ValidationMessage kImageAttachment =
    fail("image attachmentId must be a valid durable identifier");
constexpr ValidationMessage kImageMediaType =
    fail("image mediaType must be image/png or image/jpeg");
constexpr ValidationMessage kImageDimensions = fail("image dimensions exceed the supported limit");
constexpr ValidationMessage kImageByteSize = fail("image byteSize exceeds the supported limit");
constexpr ValidationMessage kImageDigest =
    fail("image sha256 must be 64 lowercase hexadecimal characters");
constexpr ValidationMessage kImageData = fail("image dataBase64 length does not match byteSize");
constexpr ValidationMessage kScopeWorkspace =
    fail("scope workspaceId must be a valid durable identifier");
constexpr ValidationMessage kSelectionRange =
    fail("selection scope requires a range", "selectionScopeRange");
constexpr ValidationMessage kSelectionShape =
    fail("selection scope requires a path and no items", "selectionScopeShape");
constexpr ValidationMessage kSelectionOrder =
    fail("selection range end must not precede start", "selectionRangeOrder");
constexpr ValidationMessage kFileShape =
    fail("file scope requires only a non-empty path", "fileScopeShape");
constexpr ValidationMessage kDirectoryShape =
    fail("directory scope requires only a path", "directoryScopeShape");
constexpr ValidationMessage kGitScopeShape =
    fail("Git comparison scope requires only a revision descriptor", "gitComparisonScopeShape");
constexpr ValidationMessage kGitScopeRevision =
    fail("Git comparison scope requires a valid revision descriptor", "gitComparisonRevision");
constexpr ValidationMessage kSetShape =
    fail("set scope requires 1-64 items and no path/range", "scopeSetShape");
constexpr ValidationMessage kSetWorkspace =
    fail("all set items must use the same workspaceId", "scopeSetWorkspace");
constexpr ValidationMessage kTopLevelShape =
    fail("none/workspace scope cannot be nested or carry path/range/items", "scopeShape");
constexpr ValidationMessage kGitLabel =
    fail("Git comparison labels must contain 1-240 characters", "gitComparisonLabel");
constexpr ValidationMessage kGitCommitOid =
    fail("Git commit tree requires a full object ID", "gitCommitOid");
constexpr ValidationMessage kGitTreeOid =
    fail("working-tree/empty-tree targets cannot carry an object ID", "gitNonCommitOid");
constexpr ValidationMessage kGitFixedBase =
    fail("Git comparison requires a fixed base and a commit head", "gitComparisonTrees");
}  // namespace message

constexpr std::size_t kMaxProviderIdBytes = 200;
constexpr std::size_t kMaxProviderNameBytes = 100;
constexpr std::size_t kMaxModelIdBytes = 200;
constexpr std::size_t kMaxEndpointBytes = 2048;
constexpr std::uint64_t kMinContextWindowTokens = 4096;
constexpr std::uint64_t kMaxContextWindowTokens = 10'000'000;
// One million US dollars per million tokens.
constexpr std::uint64_t kMaxPriceMicrousd = 1'000'000'000'000;

constexpr std::uint64_t kMinRequestTimeoutMs = 30'000;
constexpr std::uint64_t kMaxRequestTimeoutMs = 3'600'000;
constexpr std::uint64_t kMinStreamIdleTimeoutMs = 5'000;
constexpr std::uint64_t kMaxStreamIdleTimeoutMs = 600'000;
constexpr std::uint32_t kMaxRequestRetries = 5;
constexpr std::uint8_t kMaxExplorersConcurrent = 8;

constexpr std::size_t kMaxImages = 4;
constexpr std::uint64_t kMaxImageTotalBytes = 10 * 1024 * 1024;
constexpr std::uint64_t kMaxImageBytes = 10 * 1024 * 1024;
constexpr std::uint32_t kMaxImageSide = 8000;
constexpr std::uint64_t kMaxImagePixels = 32'000'000;
constexpr std::size_t kSha256HexDigits = 64;

constexpr std::size_t kMaxSetItems = 64;
constexpr std::size_t kMaxGitLabelBytes = 240;
constexpr std::size_t kMaxAsidePromptBytes = 32768;

bool is_non_blank_within(std::string_view s, std::size_t max_bytes) noexcept {
    return s.size() <= max_bytes && !support::is_blank(s);
}

// A full object name: SHA-1 or SHA-256, in either case.
bool is_full_object_id(const std::optional<std::string>& oid) noexcept {
    if (!oid || (oid->size() != 40 && oid->size() != 64)) return false;
    for (char c : *oid) {
        if (!support::is_hex_digit(c)) return false;
    }
    return true;
}

bool is_tree_without_commit(GitTreeKind kind) noexcept {
    return kind == GitTreeKind::WorkingTree || kind == GitTreeKind::EmptyTree;
}

// Time-outs, retries and exploration: the checks that follow the shared run check in every run
// start.
ValidationMessage validate_policy_and_exploration(const RunSettings& settings) noexcept {
    const ModelRequestPolicy& policy = settings.request_policy;
    if (policy.request_timeout_ms < kMinRequestTimeoutMs ||
        policy.request_timeout_ms > kMaxRequestTimeoutMs) {
        return message::kRequestTimeout;
    }
    if (policy.stream_idle_timeout_ms < kMinStreamIdleTimeoutMs ||
        policy.stream_idle_timeout_ms > kMaxStreamIdleTimeoutMs) {
        return message::kStreamIdleTimeout;
    }
    if (policy.max_request_retries > kMaxRequestRetries) return message::kMaxRetries;
    if (settings.exploration.max_concurrent > kMaxExplorersConcurrent)
        return message::kMaxConcurrent;
    return ValidationMessage::valid();
}

std::size_t count_git_comparisons(const RunScope& scope) noexcept {
    std::size_t count = scope.type == ScopeKind::GitComparison ? 1 : 0;
    for (const RunScope& item : scope.items) count += count_git_comparisons(item);
    return count;
}

}  // namespace

bool is_gateway_endpoint(std::string_view endpoint) noexcept {
    std::string_view trimmed = support::trim_unicode_white_space(endpoint);
    if (trimmed == kOrvanelGatewayBaseUrl) return true;
    return trimmed.size() == kOrvanelGatewayBaseUrl.size() + 1 && trimmed.back() == '/' &&
           trimmed.substr(0, kOrvanelGatewayBaseUrl.size()) == kOrvanelGatewayBaseUrl;
}

// ---------------------------------------------------------------------------------------------

namespace run {

ValidationMessage validate_run_common(std::string_view session_id, std::string_view run_id,
                                      std::string_view query_message_id, std::string_view prompt,
                                      const ModelSelection& model) noexcept {
    if (!is_valid_durable_identifier(session_id) || !is_valid_run_identifier(run_id) ||
        !is_valid_durable_identifier(query_message_id)) {
        return message::kRunIdentifiers;
    }
    if (support::is_blank(prompt)) return message::kPromptEmpty;
    if (!is_non_blank_within(model.provider_id, kMaxProviderIdBytes) ||
        !is_non_blank_within(model.provider_name, kMaxProviderNameBytes) ||
        !is_non_blank_within(model.model_id, kMaxModelIdBytes)) {
        return message::kModelNames;
    }
    if (!is_non_blank_within(model.endpoint, kMaxEndpointBytes)) return message::kEndpoint;
    if (model.context_window_tokens < kMinContextWindowTokens ||
        model.context_window_tokens > kMaxContextWindowTokens) {
        return message::kContextWindow;
    }
    if (model.api_type != ModelApiType::OpenAi &&
        model.thinking_mode != ModelThinkingMode::ProviderDefault) {
        return message::kThinkingNotDefault;
    }
    if (model.reasoning_effort != ModelReasoningEffort::ProviderDefault) {
        bool anthropic_effort = model.reasoning_effort == ModelReasoningEffort::Low ||
                                model.reasoning_effort == ModelReasoningEffort::Medium ||
                                model.reasoning_effort == ModelReasoningEffort::High;
        if (model.api_type == ModelApiType::Anthropic && !anthropic_effort) {
            return message::kAnthropicEffort;
        }
        if (model.thinking_mode != ModelThinkingMode::ProviderDefault) {
            return message::kEffortWithThinking;
        }
    }
    if (const auto& pricing = model.token_pricing) {
        if (pricing->input_microusd_per_million > kMaxPriceMicrousd ||
            pricing->cache_read_microusd_per_million > kMaxPriceMicrousd ||
            pricing->cache_write_microusd_per_million > kMaxPriceMicrousd ||
            pricing->output_microusd_per_million > kMaxPriceMicrousd) {
            return message::kTokenPricing;
        }
    }
    if (is_gateway_endpoint(model.endpoint)) {
        if (model.api_type == ModelApiType::OpenAi) return message::kGatewayChatCompletions;
    } else if (model.authentication_mode == ModelAuthenticationMode::OAuth) {
        return message::kOAuthNeedsGateway;
    }
    return ValidationMessage::valid();
}

}  // namespace run

ValidationMessage ImageInput::validate_metadata() const noexcept {
    if (!is_valid_durable_identifier(attachment_id)) return message::kImageAttachment;
    if (media_type != "image/png" && media_type != "image/jpeg") return message::kImageMediaType;
    if (width < 1 || width > kMaxImageSide || height < 1 || height > kMaxImageSide ||
        std::uint64_t{width} * height > kMaxImagePixels) {
        return message::kImageDimensions;
    }
    if (byte_size < 1 || byte_size > kMaxImageBytes) return message::kImageByteSize;
    if (sha256.size() != kSha256HexDigits) return message::kImageDigest;
    for (char c : sha256) {
        if (!support::is_lower_hex_digit(c)) return message::kImageDigest;
    }
    // Standard Base64 with padding: four characters for every started group of three bytes.
    std::uint64_t expected_length = (byte_size + 2) / 3 * 4;
    if (data_base64.empty() || data_base64.size() != expected_length) return message::kImageData;
    return ValidationMessage::valid();
}

ValidationMessage GitComparisonDescriptor::validate() const noexcept {
    if (!is_non_blank_within(base.label, kMaxGitLabelBytes)) return message::kGitLabel;
    if (base.kind == GitTreeKind::Commit) {
        if (!is_full_object_id(base.oid)) return message::kGitCommitOid;
    } else if (base.oid) {
        return message::kGitTreeOid;
    }
    if (!is_non_blank_within(head.label, kMaxGitLabelBytes)) return message::kGitLabel;
    if (is_tree_without_commit(head.kind)) {
        return head.oid ? message::kGitTreeOid : message::kGitFixedBase;
    }
    if (!is_full_object_id(head.oid)) return message::kGitCommitOid;
    if (base.kind == GitTreeKind::WorkingTree) return message::kGitFixedBase;
    return ValidationMessage::valid();
}

RunScope::GitComparisonOutcome RunScope::git_comparison() const {
    if (type != ScopeKind::GitComparison || !revision) return std::nullopt;
    auto descriptor = read::from_json_value<GitComparisonDescriptor>(nlohmann::json(*revision));
    if (!descriptor) return support::unexpected(message::kGitScopeRevision);
    if (ValidationMessage message = descriptor->validate(); !message.is_valid()) {
        return support::unexpected(message);
    }
    return std::move(*descriptor);
}

std::optional<GitComparisonDescriptor> RunScope::find_git_comparison() const {
    if (auto outcome = git_comparison()) {
        if (*outcome) return std::move(**outcome);
        return std::nullopt;
    }
    for (const RunScope& item : items) {
        if (auto found = item.find_git_comparison()) return found;
    }
    return std::nullopt;
}

ValidationMessage RunScope::validate(Level level) const {
    if (!is_valid_durable_identifier(workspace_id)) return message::kScopeWorkspace;
    const bool nested = level == Level::Nested;
    switch (type) {
        case ScopeKind::Selection: {
            if (!range) return message::kSelectionRange;
            if (!path || path->empty() || !items.empty()) return message::kSelectionShape;
            const Position& start = range->start;
            const Position& end = range->end;
            if (end.line < start.line ||
                (end.line == start.line && end.character < start.character)) {
                return message::kSelectionOrder;
            }
            return ValidationMessage::valid();
        }
        case ScopeKind::File:
            if (!path || path->empty() || range || !items.empty()) return message::kFileShape;
            return ValidationMessage::valid();
        case ScopeKind::Directory:
            if (!path || range || !items.empty()) return message::kDirectoryShape;
            return ValidationMessage::valid();
        case ScopeKind::GitComparison: {
            if (path || range || !items.empty()) return message::kGitScopeShape;
            auto outcome = git_comparison();
            if (!outcome) return message::kGitScopeRevision;
            if (!*outcome) return outcome->error();
            return ValidationMessage::valid();
        }
        case ScopeKind::Set:
            if (nested || path || range || items.empty() || items.size() > kMaxSetItems) {
                return message::kSetShape;
            }
            for (const RunScope& item : items) {
                if (item.workspace_id != workspace_id) return message::kSetWorkspace;
                if (ValidationMessage message = item.validate(Level::Nested); !message.is_valid()) {
                    return message;
                }
            }
            return ValidationMessage::valid();
        case ScopeKind::None:
        case ScopeKind::Workspace:
            if (nested || path || range || !items.empty()) return message::kTopLevelShape;
            return ValidationMessage::valid();
    }
    return ValidationMessage::valid();
}

ValidationMessage RunStartParams::validate() const {
    if (auto message =
            run::validate_run_common(session_id, run_id, query_message_id, prompt, settings.model);
        !message.is_valid()) {
        return message;
    }
    if (auto message = validate_policy_and_exploration(settings); !message.is_valid()) {
        return message;
    }
    if (image_inputs.size() > kMaxImages) return message::kImageCount;
    if (!image_inputs.empty() && !settings.model.image_input_enabled) return message::kImageSetting;
    std::uint64_t total_bytes = 0;
    for (const ImageInput& image : image_inputs) {
        if (auto message = image.validate_metadata(); !message.is_valid()) return message;
        total_bytes += image.byte_size;  // each at most 10 MiB, at most four: no overflow
    }
    if (total_bytes > kMaxImageTotalBytes) return message::kImageTotal;
    if (auto message = scope.validate(RunScope::Level::TopLevel); !message.is_valid()) {
        return message;
    }
    if (count_git_comparisons(scope) > 1) return message::kGitComparisonCount;
    if (settings.workspace_write_enabled && scope.find_git_comparison()) {
        return message::kGitComparisonWrite;
    }
    return ValidationMessage::valid();
}

ValidationMessage QueryRevisionStartParams::validate() const noexcept {
    if (auto message =
            run::validate_run_common(session_id, run_id, query_message_id, prompt, settings.model);
        !message.is_valid()) {
        return message;
    }
    if (auto message = validate_policy_and_exploration(settings); !message.is_valid()) {
        return message;
    }
    if (!is_valid_durable_identifier(target_message_id)) return message::kTargetMessage;
    return ValidationMessage::valid();
}

ValidationMessage RunContinuationStartParams::validate() const noexcept {
    // A continuation has no prompt of its own.
    if (auto message =
            run::validate_run_common(session_id, run_id, control_id, "continue", settings.model);
        !message.is_valid()) {
        return message;
    }
    if (!is_valid_run_identifier(interrupted_run_id) || interrupted_run_id == run_id) {
        return message::kInterruptedRun;
    }
    return validate_policy_and_exploration(settings);
}

ValidationMessage RunCancelParams::validate() const noexcept {
    if (!is_valid_durable_identifier(session_id) || !is_valid_run_identifier(run_id)) {
        return message::kCancelIdentifiers;
    }
    return ValidationMessage::valid();
}

ValidationMessage AsideStartParams::validate() const noexcept {
    if (!is_valid_durable_identifier(workspace_id) || !is_valid_durable_identifier(session_id) ||
        !is_valid_run_identifier(aside_id)) {
        return message::kAsideIdentifiers;
    }
    if (!is_non_blank_within(prompt, kMaxAsidePromptBytes)) return message::kAsidePrompt;
    return ValidationMessage::valid();
}

ValidationMessage AsideCancelParams::validate() const noexcept {
    if (!is_valid_durable_identifier(session_id) || !is_valid_run_identifier(aside_id)) {
        return message::kAsideCancelIdentifiers;
    }
    return ValidationMessage::valid();
}

}  // namespace kesto::protocol

// The reading of the records that run.h declares, compiled here once.
namespace kesto::protocol::read {
template struct Reading<TokenPricing>;
template struct Reading<ModelSelection>;
template struct Reading<ModelRequestPolicy>;
template struct Reading<ExplorationConfig>;
template struct Reading<AnswerPreferences>;
template struct Reading<RunBudget>;
template struct Reading<ImageInput>;
template struct Reading<GitTreeDescriptor>;
template struct Reading<GitComparisonDescriptor>;
template struct Reading<RunScope>;
template struct Reading<RunStartParams>;
template struct Reading<QueryRevisionStartParams>;
template struct Reading<RunContinuationStartParams>;
template struct Reading<RunCancelParams>;
template struct Reading<AsideStartParams>;
template struct Reading<AsideCancelParams>;
}  // namespace kesto::protocol::read
