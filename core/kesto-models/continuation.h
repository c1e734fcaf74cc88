#pragma once

// The provider items of earlier turns that a stateful API needs back (reasoning with encrypted
// content, signed thinking blocks, the provider's own rendering of messages and calls), kept with
// digests of the canonical context that prove they still belong to it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/agent_message.h"
#include "kesto-models/error.h"
#include "kesto-models/model_request.h"
#include "kesto-models/provider.h"
#include "kesto-models/types.h"
#include "kesto-support/expected.h"
#include "kesto-support/sha256.h"

namespace kesto::models {

inline constexpr std::uint64_t kMaxReplayedBytes = 67'108'864;
inline constexpr std::uint64_t kMaxContinuationBlockBytes = 2'097'152;

// Shared read-only between the state, projections and snapshots.
using ContinuationBlock = std::shared_ptr<const std::vector<nlohmann::json>>;

// The items of a block as written, "[" to "]": the text they were captured with, so that no
// request writes them again.
using ContinuationBlockText = std::shared_ptr<const std::string>;

struct ContinuationCandidate {
    std::string expected_content;
    std::vector<ModelToolCall> expected_tool_calls;
    ContinuationBlock block;
    std::uint64_t token_count = 0;
    std::uint64_t byte_size = 0;
    ContinuationBlockText text = nullptr;
};

struct ReplayBlock {
    ContinuationBlock block;
    std::uint64_t token_count = 0;
    // Null when not known; never the text of other items.
    ContinuationBlockText text = nullptr;
};

class JsonTextWriter;
// The block's items as elements of the writer's open array (nothing for no items).
void write_replay_items(JsonTextWriter& w, const ReplayBlock& replay);

// SHA-256 in its 32 bytes; all zero before anything was digested.
using ContextDigest = support::Sha256Digest;

struct ContinuationState {
    std::optional<std::uint64_t> retained_memory_limit;
    std::vector<ContextDigest> committed_digests;
    std::optional<ContinuationCandidate> candidate;
    ContextDigest scope_digest{};
    ContextDigest configuration_digest{};
    std::map<std::uint64_t, ReplayBlock> replay_blocks;
    std::uint64_t replayed_bytes = 0;
    std::uint64_t epoch_resets = 0;

    // 32 per committed digest, and per replay block 128 plus 32 per item and the items' sizes.
    std::uint64_t retained_bytes() const;
};

struct ContinuationSnapshot {
    ContinuationState state;
    std::uint64_t retained_bytes() const { return state.retained_bytes(); }
};

struct ContinuationProjection {
    ContinuationState state;
    // The visible tokens the replay blocks add over the messages they replace, and the hidden
    // tokens of opaque reasoning.
    ContinuationTokenOverhead token_overhead(const ModelRequest& request,
                                             const TokenEstimator& estimate) const;
};

class ProviderContinuation {
  public:
    support::Expected<ContinuationProjection, ModelError> project(
        const ModelRequest& request) const;
    // The projection becomes the state, so a caller that is done with it moves it in.
    support::Expected<void, ModelError> capture(const ModelRequest& request,
                                                ContinuationProjection projection,
                                                const ModelResult& result,
                                                const std::vector<nlohmann::json>& items);
    support::Expected<void, ModelError> accept_committed(const std::vector<AgentMessage>& messages);
    void discard_candidate();
    void reset();
    // Nothing while a candidate is pending.
    std::optional<ContinuationSnapshot> snapshot() const;
    void restore(ContinuationSnapshot snapshot);
    void set_retained_memory_limit(std::uint64_t bytes);

  private:
    // Each turn's request repeats the last one's messages and adds a few; their digests (a
    // serialisation and a hash each) are kept for as long as the messages stay the same, where
    // the same means written as the same text (an integer 1 is not a 1.0).
    struct DigestMemo {
        std::vector<ContextDigest> digests(const std::vector<AgentMessage>& messages);

        std::mutex mutex;
        std::vector<AgentMessage> known;
        std::vector<ContextDigest> digests_of_known;
    };

    // The instructions and tools are the same on every turn of a run; their digest is kept with
    // them.
    struct ConfigurationMemo {
        ContextDigest digest(const ModelRequest& request);

        std::mutex mutex;
        bool known = false;
        std::string instructions;
        nlohmann::json tools;
        protocol::ModelThinkingMode thinking_mode{};
        protocol::ModelReasoningEffort reasoning_effort{};
        ContextDigest digest_of_known{};
    };

    mutable std::mutex mutex_;
    ContinuationState state_;
    mutable DigestMemo digest_memo_;
    mutable ConfigurationMemo configuration_memo_;
};

// The digest of a canonical message: for an assistant message its content and tool calls only.
std::string agent_message_digest(const AgentMessage& message);

}  // namespace kesto::models
