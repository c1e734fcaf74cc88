#include "kesto-protocol/run.h"

#include "kesto-protocol/record_reading.h"

#include "kesto-support/utf8.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kesto::protocol {
namespace {

// The fixed failure texts. The error mapping compares some of them byte for byte, so they must
// not be reworded.
namespace text {
constexpr std::string_view kRunIdentifiers =
    "sessionId, runId, and queryMessageId must be valid durable identifiers";
constexpr std::string_view kPromptEmpty = "prompt must not be empty";
constexpr std::string_view kModelNames = "providerId, providerName, and modelId must be valid";
constexpr std::string_view kEndpoint =
    "model endpoint must be non-empty and at most 2048 characters";
constexpr std::string_view kContextWindow =
    "contextWindowTokens must be between 4096 and the hard input-token limit";
constexpr std::string_view kThinkingNotDefault =
    "Responses and Anthropic models require provider-default thinking";
constexpr std::string_view kAnthropicEffort =
    "Anthropic effort must be providerDefault, low, medium or high";
constexpr std::string_view kEffortWithThinking =
    "Explicit reasoning effort and thinking cannot be combined";
constexpr std::string_view kTokenPricing = "token pricing exceeds the supported USD range";
constexpr std::string_view kGatewayChatCompletions =
    "Orvanel provider does not support OpenAI Chat Completions";
constexpr std::string_view kOAuthNeedsGateway =
    "OAuth authentication requires the built-in Orvanel provider";
constexpr std::string_view kRequestTimeout = "requestTimeoutMs is outside the supported range";
constexpr std::string_view kStreamIdleTimeout =
    "streamIdleTimeoutMs is outside the supported range";
constexpr std::string_view kMaxRetries = "maxRequestRetries is outside the supported range";
constexpr std::string_view kMaxConcurrent = "exploration.maxConcurrent must be between 0 and 8";
constexpr std::string_view kImageCount = "imageInputs can contain at most four images";
constexpr std::string_view kImageSetting =
    "imageInputs require the user-controlled image input setting";
constexpr std::string_view kImageTotal = "imageInputs exceed the total byte limit";
constexpr std::string_view kGitComparisonCount = "scope can contain at most one Git comparison";
constexpr std::string_view kGitComparisonWrite =
    "Git comparison runs cannot enable workspace editing";
constexpr std::string_view kTargetMessage = "targetMessageId must be a valid durable identifier";
constexpr std::string_view kInterruptedRun =
    "interruptedRunId must identify a different durable run";
constexpr std::string_view kCancelIdentifiers =
    "sessionId and runId must be valid durable identifiers";
constexpr std::string_view kAsideIdentifiers =
    "workspaceId, sessionId, and asideId must be valid durable identifiers";
constexpr std::string_view kAsidePrompt = "prompt must contain 1 to 32768 bytes";
constexpr std::string_view kAsideCancelIdentifiers =
    "sessionId and asideId must be valid durable identifiers";

constexpr std::string_view kImageAttachment =
    "image attachmentId must be a valid durable identifier";
constexpr std::string_view kImageMediaType = "image mediaType must be image/png or image/jpeg";
constexpr std::string_view kImageDimensions = "image dimensions exceed the supported limit";
constexpr std::string_view kImageByteSize = "image byteSize exceeds the supported limit";
constexpr std::string_view kImageDigest =
    "image sha256 must be 64 lowercase hexadecimal characters";
constexpr std::string_view kImageData = "image dataBase64 length does not match byteSize";

constexpr std::string_view kScopeWorkspace = "scope workspaceId must be a valid durable identifier";
constexpr std::string_view kSelectionRange = "selection scope requires a range";
constexpr std::string_view kSelectionShape = "selection scope requires a path and no items";
constexpr std::string_view kSelectionOrder = "selection range end must not precede start";
constexpr std::string_view kFileShape = "file scope requires only a non-empty path";
constexpr std::string_view kDirectoryShape = "directory scope requires only a path";
constexpr std::string_view kGitScopeShape =
    "Git comparison scope requires only a revision descriptor";
constexpr std::string_view kGitScopeRevision =
    "Git comparison scope requires a valid revision descriptor";
constexpr std::string_view kSetShape = "set scope requires 1-64 items and no path/range";
constexpr std::string_view kSetWorkspace = "all set items must use the same workspaceId";
constexpr std::string_view kTopLevelShape =
    "none/workspace scope cannot be nested or carry path/range/items";

constexpr std::string_view kGitLabel = "Git comparison labels must contain 1-240 characters";
constexpr std::string_view kGitCommitOid = "Git commit tree requires a full object ID";
constexpr std::string_view kGitTreeOid =
    "working-tree/empty-tree targets cannot carry an object ID";
constexpr std::string_view kGitFixedBase = "Git comparison requires a fixed base and a commit head";
}  // namespace text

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

constexpr ValidationMessage fail(std::string_view message) noexcept {
    return ValidationMessage::invalid(message);
}


bool is_non_blank_within(std::string_view s, std::size_t max_bytes) noexcept {
    return s.size() <= max_bytes && !support::is_blank(s);
}

bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_lower_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A full object name: SHA-1 or SHA-256, in either case.
bool is_full_object_id(const std::optional<std::string>& oid) noexcept {
    if (!oid || (oid->size() != 40 && oid->size() != 64)) return false;
    for (char c : *oid) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

bool is_tree_without_commit(GitTreeKind kind) noexcept {
    return kind == GitTreeKind::WorkingTree || kind == GitTreeKind::EmptyTree;
}

bool is_gateway_endpoint(std::string_view endpoint) noexcept {
    std::string_view trimmed = support::trim_unicode_white_space(endpoint);
    if (trimmed == kOrvanelGatewayBaseUrl) return true;
    return trimmed.size() == kOrvanelGatewayBaseUrl.size() + 1 && trimmed.back() == '/' &&
           trimmed.substr(0, kOrvanelGatewayBaseUrl.size()) == kOrvanelGatewayBaseUrl;
}

// Time-outs, retries and exploration: the checks that follow the shared run check in every run
// start.
ValidationMessage validate_policy_and_exploration(const RunSettings& settings) noexcept {
    const ModelRequestPolicy& policy = settings.request_policy;
    if (policy.request_timeout_ms < kMinRequestTimeoutMs ||
        policy.request_timeout_ms > kMaxRequestTimeoutMs) {
        return fail(text::kRequestTimeout);
    }
    if (policy.stream_idle_timeout_ms < kMinStreamIdleTimeoutMs ||
        policy.stream_idle_timeout_ms > kMaxStreamIdleTimeoutMs) {
        return fail(text::kStreamIdleTimeout);
    }
    if (policy.max_request_retries > kMaxRequestRetries) return fail(text::kMaxRetries);
    if (settings.exploration.max_concurrent > kMaxExplorersConcurrent) return fail(text::kMaxConcurrent);
    return ValidationMessage::valid();
}

std::size_t count_git_comparisons(const RunScope& scope) noexcept {
    std::size_t count = scope.type == ScopeKind::GitComparison ? 1 : 0;
    for (const RunScope& item : scope.items) count += count_git_comparisons(item);
    return count;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace run {

ValidationMessage validate_run_common(std::string_view session_id, std::string_view run_id,
                                      std::string_view query_message_id, std::string_view prompt,
                                      const ModelSelection& model) noexcept {
    if (!is_valid_durable_identifier(session_id) || !is_valid_run_identifier(run_id) ||
        !is_valid_durable_identifier(query_message_id)) {
        return fail(text::kRunIdentifiers);
    }
    if (support::is_blank(prompt)) return fail(text::kPromptEmpty);
    if (!is_non_blank_within(model.provider_id, kMaxProviderIdBytes) ||
        !is_non_blank_within(model.provider_name, kMaxProviderNameBytes) ||
        !is_non_blank_within(model.model_id, kMaxModelIdBytes)) {
        return fail(text::kModelNames);
    }
    if (!is_non_blank_within(model.endpoint, kMaxEndpointBytes)) return fail(text::kEndpoint);
    if (model.context_window_tokens < kMinContextWindowTokens ||
        model.context_window_tokens > kMaxContextWindowTokens) {
        return fail(text::kContextWindow);
    }
    if (model.api_type != ModelApiType::OpenAi &&
        model.thinking_mode != ModelThinkingMode::ProviderDefault) {
        return fail(text::kThinkingNotDefault);
    }
    if (model.reasoning_effort != ModelReasoningEffort::ProviderDefault) {
        bool anthropic_effort = model.reasoning_effort == ModelReasoningEffort::Low ||
                                model.reasoning_effort == ModelReasoningEffort::Medium ||
                                model.reasoning_effort == ModelReasoningEffort::High;
        if (model.api_type == ModelApiType::Anthropic && !anthropic_effort) {
            return fail(text::kAnthropicEffort);
        }
        if (model.thinking_mode != ModelThinkingMode::ProviderDefault) {
            return fail(text::kEffortWithThinking);
        }
    }
    if (const auto& pricing = model.token_pricing) {
        if (pricing->input_microusd_per_million > kMaxPriceMicrousd ||
            pricing->cache_read_microusd_per_million > kMaxPriceMicrousd ||
            pricing->cache_write_microusd_per_million > kMaxPriceMicrousd ||
            pricing->output_microusd_per_million > kMaxPriceMicrousd) {
            return fail(text::kTokenPricing);
        }
    }
    if (is_gateway_endpoint(model.endpoint)) {
        if (model.api_type == ModelApiType::OpenAi) return fail(text::kGatewayChatCompletions);
    } else if (model.authentication_mode == ModelAuthenticationMode::OAuth) {
        return fail(text::kOAuthNeedsGateway);
    }
    return ValidationMessage::valid();
}

}  // namespace run

ValidationMessage ImageInput::validate_metadata() const noexcept {
    if (!is_valid_durable_identifier(attachment_id)) return fail(text::kImageAttachment);
    if (media_type != "image/png" && media_type != "image/jpeg") return fail(text::kImageMediaType);
    if (width < 1 || width > kMaxImageSide || height < 1 || height > kMaxImageSide ||
        std::uint64_t{width} * height > kMaxImagePixels) {
        return fail(text::kImageDimensions);
    }
    if (byte_size < 1 || byte_size > kMaxImageBytes) return fail(text::kImageByteSize);
    if (sha256.size() != kSha256HexDigits) return fail(text::kImageDigest);
    for (char c : sha256) {
        if (!is_lower_hex_digit(c)) return fail(text::kImageDigest);
    }
    // Standard Base64 with padding: four characters for every started group of three bytes.
    std::uint64_t expected_length = (byte_size + 2) / 3 * 4;
    if (data_base64.empty() || data_base64.size() != expected_length) return fail(text::kImageData);
    return ValidationMessage::valid();
}

ValidationMessage GitComparisonDescriptor::validate() const noexcept {
    if (!is_non_blank_within(base.label, kMaxGitLabelBytes)) return fail(text::kGitLabel);
    if (base.kind == GitTreeKind::Commit) {
        if (!is_full_object_id(base.oid)) return fail(text::kGitCommitOid);
    } else if (base.oid) {
        return fail(text::kGitTreeOid);
    }
    if (!is_non_blank_within(head.label, kMaxGitLabelBytes)) return fail(text::kGitLabel);
    if (is_tree_without_commit(head.kind)) {
        return fail(head.oid ? text::kGitTreeOid : text::kGitFixedBase);
    }
    if (!is_full_object_id(head.oid)) return fail(text::kGitCommitOid);
    if (base.kind == GitTreeKind::WorkingTree) return fail(text::kGitFixedBase);
    return ValidationMessage::valid();
}

RunScope::GitComparisonOutcome RunScope::git_comparison() const {
    if (type != ScopeKind::GitComparison || !revision) return std::nullopt;
    auto descriptor = read::from_json_value<GitComparisonDescriptor>(nlohmann::json(*revision));
    if (!descriptor) return support::unexpected(fail(text::kGitScopeRevision));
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

namespace {

// A scope's paths name files of the workspace: none may be absolute or climb out of it.
ValidationMessage validate_scope_path(std::string_view path) noexcept {
    return validate_workspace_relative_path(path);
}

}  // namespace

ValidationMessage RunScope::validate(Level level) const {
    if (!is_valid_durable_identifier(workspace_id)) return fail(text::kScopeWorkspace);
    const bool nested = level == Level::Nested;
    switch (type) {
        case ScopeKind::Selection: {
            if (!range) return fail(text::kSelectionRange);
            if (!path || path->empty() || !items.empty()) return fail(text::kSelectionShape);
            const Position& start = range->start;
            const Position& end = range->end;
            if (end.line < start.line ||
                (end.line == start.line && end.character < start.character)) {
                return fail(text::kSelectionOrder);
            }
            return validate_scope_path(*path);
        }
        case ScopeKind::File:
            if (!path || path->empty() || range || !items.empty()) return fail(text::kFileShape);
            return validate_scope_path(*path);
        case ScopeKind::Directory:
            if (!path || range || !items.empty()) return fail(text::kDirectoryShape);
            // An empty directory path is the workspace root.
            return path->empty() ? ValidationMessage::valid() : validate_scope_path(*path);
        case ScopeKind::GitComparison: {
            if (path || range || !items.empty()) return fail(text::kGitScopeShape);
            auto outcome = git_comparison();
            if (!outcome) return fail(text::kGitScopeRevision);
            if (!*outcome) return outcome->error();
            return ValidationMessage::valid();
        }
        case ScopeKind::Set:
            if (nested || path || range || items.empty() || items.size() > kMaxSetItems) {
                return fail(text::kSetShape);
            }
            for (const RunScope& item : items) {
                if (item.workspace_id != workspace_id) return fail(text::kSetWorkspace);
                if (ValidationMessage message = item.validate(Level::Nested); !message.is_valid()) {
                    return message;
                }
            }
            return ValidationMessage::valid();
        case ScopeKind::None:
        case ScopeKind::Workspace:
            if (nested || path || range || !items.empty()) return fail(text::kTopLevelShape);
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
    if (auto message = validate_policy_and_exploration(settings);
        !message.is_valid()) {
        return message;
    }
    if (image_inputs.size() > kMaxImages) return fail(text::kImageCount);
    if (!image_inputs.empty() && !settings.model.image_input_enabled) return fail(text::kImageSetting);
    std::uint64_t total_bytes = 0;
    for (const ImageInput& image : image_inputs) {
        if (auto message = image.validate_metadata(); !message.is_valid()) return message;
        total_bytes += image.byte_size;  // each at most 10 MiB, at most four: no overflow
    }
    if (total_bytes > kMaxImageTotalBytes) return fail(text::kImageTotal);
    if (auto message = scope.validate(RunScope::Level::TopLevel); !message.is_valid()) {
        return message;
    }
    if (count_git_comparisons(scope) > 1) return fail(text::kGitComparisonCount);
    if (settings.workspace_write_enabled && scope.find_git_comparison()) {
        return fail(text::kGitComparisonWrite);
    }
    return ValidationMessage::valid();
}

ValidationMessage QueryRevisionStartParams::validate() const noexcept {
    if (auto message =
            run::validate_run_common(session_id, run_id, query_message_id, prompt, settings.model);
        !message.is_valid()) {
        return message;
    }
    if (auto message = validate_policy_and_exploration(settings);
        !message.is_valid()) {
        return message;
    }
    if (!is_valid_durable_identifier(target_message_id)) return fail(text::kTargetMessage);
    return ValidationMessage::valid();
}

ValidationMessage RunContinuationStartParams::validate() const noexcept {
    // A continuation has no prompt of its own.
    if (auto message = run::validate_run_common(session_id, run_id, control_id, "continue", settings.model);
        !message.is_valid()) {
        return message;
    }
    if (!is_valid_run_identifier(interrupted_run_id) || interrupted_run_id == run_id) {
        return fail(text::kInterruptedRun);
    }
    return validate_policy_and_exploration(settings);
}

ValidationMessage RunCancelParams::validate() const noexcept {
    if (!is_valid_durable_identifier(session_id) || !is_valid_run_identifier(run_id)) {
        return fail(text::kCancelIdentifiers);
    }
    return ValidationMessage::valid();
}

ValidationMessage AsideStartParams::validate() const noexcept {
    if (!is_valid_durable_identifier(workspace_id) || !is_valid_durable_identifier(session_id) ||
        !is_valid_run_identifier(aside_id)) {
        return fail(text::kAsideIdentifiers);
    }
    if (!is_non_blank_within(prompt, kMaxAsidePromptBytes)) return fail(text::kAsidePrompt);
    return ValidationMessage::valid();
}

ValidationMessage AsideCancelParams::validate() const noexcept {
    if (!is_valid_durable_identifier(session_id) || !is_valid_run_identifier(aside_id)) {
        return fail(text::kAsideCancelIdentifiers);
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
