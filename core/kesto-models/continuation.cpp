#include "kesto-models/continuation.h"

#include <algorithm>
#include <initializer_list>

#include "kesto-models/json_text_writer.h"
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

void append_strings(std::string& out, std::initializer_list<std::string_view> texts) {
    out += '[';
    bool first = true;
    for (const auto text : texts) {
        if (!first) out += ',';
        first = false;
        protocol::write::append_string(out, text);
    }
    out += ']';
}

// The scope's digest, over the same text as the compact array of its five texts.
ContextDigest scope_digest(const ModelRequest& r) {
    std::string text;
    append_strings(text, {r.identity.provider_id, r.model, r.identity.workspace_id,
                          r.identity.session_id, purpose_spelling(r.purpose)});
    return support::sha256(text);
}

ContextDigest configuration_digest(const ModelRequest& r) {
    return support::sha256(compact(json::array(
        {r.instructions, r.tools, spelling(r.thinking_mode), spelling(r.reasoning_effort)})));
}

bool is_prefix(const std::vector<ContextDigest>& prefix,
               const std::vector<ContextDigest>& digests) {
    return prefix.size() <= digests.size() &&
           std::equal(prefix.begin(), prefix.end(), digests.begin());
}

// Tool call arguments are the one JSON value a message holds; the rest compares as written.
bool same_message(const AgentMessage& a, const AgentMessage& b) {
    const auto* x = std::get_if<AgentMessage::Assistant>(&a.value);
    const auto* y = std::get_if<AgentMessage::Assistant>(&b.value);
    if (x == nullptr || y == nullptr) return a == b;
    if (x->message_id != y->message_id || x->content != y->content ||
        x->tool_calls.size() != y->tool_calls.size())
        return false;
    for (std::size_t i = 0; i < x->tool_calls.size(); ++i) {
        const auto& c = x->tool_calls[i];
        const auto& d = y->tool_calls[i];
        if (c.call_id != d.call_id || c.name != d.name || !same_json_text(c.arguments, d.arguments))
            return false;
    }
    return true;
}

ContextDigest message_digest(const AgentMessage& message) {
    if (const auto* assistant = std::get_if<AgentMessage::Assistant>(&message.value)) {
        std::string text = "[";
        protocol::write::append_string(text, assistant->content);
        text += ",[";
        for (std::size_t i = 0; i < assistant->tool_calls.size(); ++i) {
            if (i > 0) text += ',';
            protocol::write::append_direct(text, assistant->tool_calls[i]);
        }
        text += "]]";
        return support::sha256(text);
    }
    return support::sha256(message.to_compact_json());
}

// The member of a reasoning, thinking or redacted-thinking item that only the provider reads,
// when the item has it.
const char* opaque_member(const json& item) {
    const std::string* type = json_string_at(item, "/type");
    const char* member = type == nullptr                ? nullptr
                         : *type == "reasoning"         ? "encrypted_content"
                         : *type == "thinking"          ? "signature"
                         : *type == "redacted_thinking" ? "data"
                                                        : nullptr;
    return member != nullptr && item.contains(member) ? member : nullptr;
}

bool has_opaque_member(const std::vector<json>& items) {
    return std::any_of(items.begin(), items.end(),
                       [](const json& item) { return opaque_member(item) != nullptr; });
}

// The items as written, each without its opaque member.
void append_visible_items(std::string& out, const std::vector<json>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        const json& item = items[i];
        const char* member = opaque_member(item);
        if (member == nullptr) {
            protocol::write::append_json(out, item);
            continue;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, value] : item.get_ref<const json::object_t&>()) {
            if (key == member) continue;
            if (!first) out += ',';
            first = false;
            protocol::write::append_string(out, key);
            out += ':';
            protocol::write::append_json(out, value);
        }
        out += '}';
    }
    out += ']';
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

std::vector<ContextDigest> ProviderContinuation::DigestMemo::digests(
    const std::vector<AgentMessage>& messages) {
    std::lock_guard lock(mutex);
    std::size_t same = 0;
    while (same < messages.size() && same < known.size() &&
           same_message(known[same], messages[same]))
        ++same;
    known.resize(same);
    digests_of_known.resize(same);
    for (std::size_t i = same; i < messages.size(); ++i) {
        known.push_back(messages[i]);
        digests_of_known.push_back(message_digest(messages[i]));
    }
    return digests_of_known;
}

ContextDigest ProviderContinuation::ConfigurationMemo::digest(const ModelRequest& request) {
    std::lock_guard lock(mutex);
    if (!known || request.instructions != instructions || request.thinking_mode != thinking_mode ||
        request.reasoning_effort != reasoning_effort || !same_json_text(request.tools, tools)) {
        digest_of_known = configuration_digest(request);
        instructions = request.instructions;
        tools = request.tools;
        thinking_mode = request.thinking_mode;
        reasoning_effort = request.reasoning_effort;
        known = true;
    }
    return digest_of_known;
}

std::string agent_message_digest(const AgentMessage& message) {
    return support::sha256_hex(message_digest(message));
}

void write_replay_items(JsonTextWriter& w, const ReplayBlock& replay) {
    if (replay.block->empty()) return;
    if (replay.text) {
        const std::string_view text = *replay.text;
        w.elements(text.substr(1, text.size() - 2));
        return;
    }
    for (const auto& item : *replay.block) w.value(item);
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
    std::string text;
    for (const auto& [index, replay] : state.replay_blocks) {
        // Without opaque members the visible text is the block's own.
        const bool opaque = has_opaque_member(*replay.block);
        std::uint64_t visible = 0;
        if (!opaque && replay.text) {
            visible = estimate(*replay.text);
        } else {
            text.clear();
            append_visible_items(text, *replay.block);
            visible = estimate(text);
        }
        std::uint64_t canonical = 0;
        if (index < request.messages.size()) {
            if (const auto* assistant =
                    std::get_if<AgentMessage::Assistant>(&request.messages[index].value)) {
                canonical = estimate(assistant->content);
                for (const auto& call : assistant->tool_calls) {
                    canonical = saturating_add(canonical, estimate(call.name));
                    text.clear();
                    protocol::write::append_json(text, call.arguments);
                    canonical = saturating_add(canonical, estimate(text));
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
    const ContextDigest scope = scope_digest(request);
    const ContextDigest configuration = configuration_memo_.digest(request);
    std::vector<ContextDigest> digests = digest_memo_.digests(request.messages);
    std::lock_guard lock(mutex_);
    ContinuationProjection projection;
    ContinuationState& next = projection.state;
    next.retained_memory_limit = state_.retained_memory_limit;
    next.epoch_resets = state_.epoch_resets;
    next.scope_digest = scope;
    next.configuration_digest = configuration;
    if (request.purpose != ModelRequestPurpose::AgentRun || scope != state_.scope_digest) {
        next.committed_digests = std::move(digests);
        return projection;
    }
    if (configuration != state_.configuration_digest ||
        !is_prefix(state_.committed_digests, digests))
        return mismatch();
    // The state's own fields but its candidate, which the request either carries or drops.
    next.replay_blocks = state_.replay_blocks;
    next.replayed_bytes = state_.replayed_bytes;
    const std::size_t at = state_.committed_digests.size();
    if (state_.candidate && at < request.messages.size()) {
        if (!matches(request.messages[at], *state_.candidate)) return mismatch();
        next.replayed_bytes = saturating_add(next.replayed_bytes, state_.candidate->byte_size);
        next.replay_blocks[at] = {state_.candidate->block, state_.candidate->token_count,
                                  state_.candidate->text};
    }
    if (next.replayed_bytes > kMaxReplayedBytes) return too_large();
    next.committed_digests = std::move(digests);
    return projection;
}

support::Expected<void, ModelError> ProviderContinuation::capture(const ModelRequest& request,
                                                                  ContinuationProjection projection,
                                                                  const ModelResult& result,
                                                                  const std::vector<json>& items) {
    if (request.purpose != ModelRequestPurpose::AgentRun) return {};
    std::optional<ContinuationCandidate> candidate;
    if (!items.empty() && result.malformed_tool_calls == 0 &&
        (result.finish_reason == FinishReason::Stop ||
         result.finish_reason == FinishReason::ToolCalls)) {
        std::string text = items_text(items);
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
        const std::uint64_t size = text.size();
        candidate = ContinuationCandidate{result.answer,
                                          result.tool_calls,
                                          std::make_shared<const std::vector<json>>(items),
                                          output != 0 ? output : request.max_output_tokens,
                                          size,
                                          std::make_shared<const std::string>(std::move(text))};
    }
    std::lock_guard lock(mutex_);
    state_ = std::move(projection.state);
    state_.candidate = std::move(candidate);
    return {};
}

support::Expected<void, ModelError> ProviderContinuation::accept_committed(
    const std::vector<AgentMessage>& messages) {
    std::vector<ContextDigest> digests = digest_memo_.digests(messages);
    std::lock_guard lock(mutex_);
    if (!is_prefix(state_.committed_digests, digests)) return mismatch();
    if (state_.candidate) {
        const std::size_t next = state_.committed_digests.size();
        if (next >= messages.size() || !matches(messages[next], *state_.candidate))
            return mismatch();
        if (saturating_add(state_.replayed_bytes, state_.candidate->byte_size) > kMaxReplayedBytes)
            return too_large();
        state_.replayed_bytes += state_.candidate->byte_size;
        state_.replay_blocks[next] = {state_.candidate->block, state_.candidate->token_count,
                                      state_.candidate->text};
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
