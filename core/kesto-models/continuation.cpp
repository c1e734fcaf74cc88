#include "kesto-models/continuation.h"

#include "kesto-models/stream_events.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-support/sha256.h"

namespace kesto::models {

namespace {

using nlohmann::json;

support::Unexpected<ModelError> mismatch() {
    return support::unexpected(ModelError::invalid_request(
        "provider continuation no longer matches the canonical context; an explicit context "
        "reset is required"));
}

support::Unexpected<ModelError> too_large() {
    return support::unexpected(ModelError::context_window_exceeded(std::nullopt));
}

std::string compact(const json& value) {
    std::string out;
    protocol::write::append_json(out, value);
    return out;
}

std::string items_text(const std::vector<json>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        protocol::write::append_json(out, items[i]);
    }
    out += ']';
    return out;
}

template <class E>
std::string_view spelling(E value) {
    return protocol::read::EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

std::string scope_digest(const ModelRequest& r) {
    return support::sha256_hex(
        compact(json::array({r.identity.provider_id, r.model, r.identity.workspace_id,
                             r.identity.session_id, purpose_spelling(r.purpose)})));
}

std::string configuration_digest(const ModelRequest& r) {
    return support::sha256_hex(compact(json::array(
        {r.instructions, r.tools, spelling(r.thinking_mode), spelling(r.reasoning_effort)})));
}

bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& digests) {
    return prefix.size() <= digests.size() &&
           std::equal(prefix.begin(), prefix.end(), digests.begin());
}

bool matches(const AgentMessage& message, const ContinuationCandidate& candidate) {
    const auto* assistant = std::get_if<AgentMessage::Assistant>(&message.value);
    if (assistant == nullptr || assistant->content != candidate.expected_content ||
        assistant->tool_calls.size() != candidate.expected_tool_calls.size())
        return false;
    for (std::size_t i = 0; i < assistant->tool_calls.size(); ++i) {
        const auto& call = assistant->tool_calls[i];
        const auto& expected = candidate.expected_tool_calls[i];
        if (call.call_id != expected.call_id || call.name != expected.tool_name ||
            !json_values_equal(call.arguments, expected.arguments))
            return false;
    }
    return true;
}

std::uint64_t items_size(const std::vector<json>& items) {
    std::uint64_t size = 0;
    for (const auto& item : items)
        size = saturating_add(size, saturating_add(32, estimated_json_size(item)));
    return size;
}

}  // namespace

std::vector<std::string> ProviderContinuation::DigestMemo::digests(
    const std::vector<AgentMessage>& messages) {
    std::lock_guard lock(mutex);
    std::size_t same = 0;
    while (same < messages.size() && same < known.size() && known[same] == messages[same]) ++same;
    known.resize(same);
    digests_of_known.resize(same);
    for (std::size_t i = same; i < messages.size(); ++i) {
        known.push_back(messages[i]);
        digests_of_known.push_back(agent_message_digest(messages[i]));
    }
    return digests_of_known;
}

std::string ProviderContinuation::ConfigurationMemo::digest(const ModelRequest& request) {
    std::lock_guard lock(mutex);
    if (digest_of_known.empty() || request.instructions != instructions ||
        request.thinking_mode != thinking_mode || request.reasoning_effort != reasoning_effort ||
        request.tools != tools) {
        digest_of_known = configuration_digest(request);
        instructions = request.instructions;
        tools = request.tools;
        thinking_mode = request.thinking_mode;
        reasoning_effort = request.reasoning_effort;
    }
    return digest_of_known;
}

std::string agent_message_digest(const AgentMessage& message) {
    if (const auto* assistant = std::get_if<AgentMessage::Assistant>(&message.value)) {
        std::string text = "[";
        protocol::write::append_string(text, assistant->content);
        text += ",[";
        for (std::size_t i = 0; i < assistant->tool_calls.size(); ++i) {
            if (i > 0) text += ',';
            protocol::write::append_direct(text, assistant->tool_calls[i]);
        }
        text += "]]";
        return support::sha256_hex(text);
    }
    return support::sha256_hex(message.to_compact_json());
}

std::uint64_t ContinuationState::retained_bytes() const {
    std::uint64_t size = 32 * static_cast<std::uint64_t>(committed_digests.size());
    for (const auto& [index, replay] : replay_blocks)
        size = saturating_add(size, saturating_add(128, items_size(*replay.block)));
    return size;
}

ContinuationTokenOverhead ContinuationProjection::token_overhead(
    const ModelRequest& request, const TokenEstimator& estimate) const {
    ContinuationTokenOverhead out;
    for (const auto& [index, replay] : state.replay_blocks) {
        std::vector<json> items = *replay.block;
        bool opaque = false;
        for (auto& item : items) {
            const std::string* type = json_string_at(item, "/type");
            if (type == nullptr) continue;
            const char* member = *type == "reasoning"           ? "encrypted_content"
                                 : *type == "thinking"          ? "signature"
                                 : *type == "redacted_thinking" ? "data"
                                                                : nullptr;
            if (member != nullptr && item.erase(member) > 0) opaque = true;
        }
        const std::uint64_t visible = estimate(items_text(items));
        std::uint64_t canonical = 0;
        if (index < request.messages.size()) {
            if (const auto* assistant =
                    std::get_if<AgentMessage::Assistant>(&request.messages[index].value)) {
                canonical = estimate(assistant->content);
                for (const auto& call : assistant->tool_calls) {
                    canonical = saturating_add(canonical, estimate(call.name));
                    canonical = saturating_add(canonical, estimate(compact(call.arguments)));
                }
            }
        }
        if (visible > canonical)
            out.visible_tokens = saturating_add(out.visible_tokens, visible - canonical);
        if (opaque && replay.token_count > visible)
            out.hidden_tokens = saturating_add(out.hidden_tokens, replay.token_count - visible);
    }
    return out;
}

support::Expected<ContinuationProjection, ModelError> ProviderContinuation::project(
    const ModelRequest& request) const {
    // The request's digests need no lock.
    std::string scope = scope_digest(request);
    std::string configuration = configuration_memo_.digest(request);
    std::vector<std::string> digests = digest_memo_.digests(request.messages);
    std::lock_guard lock(mutex_);
    if (request.purpose != ModelRequestPurpose::AgentRun || scope != state_.scope_digest) {
        ContinuationProjection fresh;
        fresh.state.retained_memory_limit = state_.retained_memory_limit;
        fresh.state.epoch_resets = state_.epoch_resets;
        fresh.state.committed_digests = std::move(digests);
        fresh.state.scope_digest = std::move(scope);
        fresh.state.configuration_digest = std::move(configuration);
        return fresh;
    }
    if (configuration != state_.configuration_digest ||
        !is_prefix(state_.committed_digests, digests))
        return mismatch();
    ContinuationProjection projection{state_};
    const std::size_t next = state_.committed_digests.size();
    if (state_.candidate && next < request.messages.size()) {
        if (!matches(request.messages[next], *state_.candidate)) return mismatch();
        projection.state.replayed_bytes =
            saturating_add(projection.state.replayed_bytes, state_.candidate->byte_size);
        projection.state.replay_blocks[next] = {state_.candidate->block,
                                                state_.candidate->token_count};
    }
    if (projection.state.replayed_bytes > kMaxReplayedBytes) return too_large();
    projection.state.committed_digests = std::move(digests);
    projection.state.candidate.reset();
    return projection;
}

support::Expected<void, ModelError> ProviderContinuation::capture(
    const ModelRequest& request, const ContinuationProjection& projection,
    const ModelResult& result, const std::vector<json>& items) {
    if (request.purpose != ModelRequestPurpose::AgentRun) return {};
    std::optional<ContinuationCandidate> candidate;
    if (!items.empty() && result.malformed_tool_calls == 0 &&
        (result.finish_reason == FinishReason::Stop ||
         result.finish_reason == FinishReason::ToolCalls)) {
        const std::string text = items_text(items);
        if (text.size() > kMaxContinuationBlockBytes) return too_large();
        std::uint64_t memory = saturating_add(items_size(items), result.answer.size());
        for (const auto& call : result.tool_calls) {
            memory = saturating_add(memory, 80 + call.call_id.size() + call.tool_name.size());
            memory = saturating_add(memory, estimated_json_size(call.arguments));
        }
        if (projection.state.retained_memory_limit &&
            saturating_add(projection.state.retained_bytes(), memory) >
                *projection.state.retained_memory_limit)
            return too_large();
        const std::uint64_t output = result.usage.output_tokens.value_or(0);
        candidate = ContinuationCandidate{
            result.answer, result.tool_calls, std::make_shared<const std::vector<json>>(items),
            output != 0 ? output : request.max_output_tokens, text.size()};
    }
    std::lock_guard lock(mutex_);
    state_ = projection.state;
    state_.candidate = std::move(candidate);
    return {};
}

support::Expected<void, ModelError> ProviderContinuation::accept_committed(
    const std::vector<AgentMessage>& messages) {
    std::vector<std::string> digests = digest_memo_.digests(messages);
    std::lock_guard lock(mutex_);
    if (!is_prefix(state_.committed_digests, digests)) return mismatch();
    if (state_.candidate) {
        const std::size_t next = state_.committed_digests.size();
        if (next >= messages.size() || !matches(messages[next], *state_.candidate))
            return mismatch();
        if (saturating_add(state_.replayed_bytes, state_.candidate->byte_size) > kMaxReplayedBytes)
            return too_large();
        state_.replayed_bytes += state_.candidate->byte_size;
        state_.replay_blocks[next] = {state_.candidate->block, state_.candidate->token_count};
        state_.candidate.reset();
    }
    state_.committed_digests = std::move(digests);
    return {};
}

void ProviderContinuation::discard_candidate() {
    std::lock_guard lock(mutex_);
    state_.candidate.reset();
}

void ProviderContinuation::reset() {
    std::lock_guard lock(mutex_);
    ContinuationState fresh;
    fresh.retained_memory_limit = state_.retained_memory_limit;
    fresh.epoch_resets = saturating_add(state_.epoch_resets, 1);
    state_ = std::move(fresh);
}

std::optional<ContinuationSnapshot> ProviderContinuation::snapshot() const {
    std::lock_guard lock(mutex_);
    if (state_.candidate) return std::nullopt;
    return ContinuationSnapshot{state_};
}

void ProviderContinuation::restore(ContinuationSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    state_ = std::move(snapshot.state);
}

void ProviderContinuation::set_retained_memory_limit(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    state_.retained_memory_limit = bytes;
}

}  // namespace kesto::models
