#pragma once

// A run's record of what the model has seen beyond the stored conversation: its completed turns
// (answer, tool calls, tool results) and its runtime instructions, each anchored after the message
// it follows. From it come the canonical messages (the durable shape of the conversation) and the
// rendered messages (instructions in place, tool results in their model-facing form), which are
// what a request sends and what its estimate counts.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/tools/tool_catalog.h"
#include "kesto-models/agent_message.h"

namespace kesto::core {

struct MessageKey {
    enum class Kind { Message, Call };
    Kind kind = Kind::Message;
    std::string text;
    friend bool operator==(const MessageKey&, const MessageKey&) = default;
    friend auto operator<=>(const MessageKey&, const MessageKey&) = default;
};

enum class InstructionKind : std::uint32_t {
    RunBoundary = 0,
    RunDate = 1,
    SkillInstruction = 2,
    PlanReminder = 3,
    ContinuationPlan = 4,
    ResultRepair = 5,
    Finalization = 6,
};

struct RuntimeInstruction {
    std::optional<MessageKey> anchor;  // absent: before all messages
    models::AgentMessage message;      // a user message
    InstructionKind kind = InstructionKind::RunBoundary;

    // Anchored after the last of `messages_so_far`.
    static RuntimeInstruction create(InstructionKind kind, std::string message_id, std::string text,
                                     const std::vector<models::AgentMessage>& messages_so_far);
    static RuntimeInstruction create(InstructionKind kind, std::string message_id, std::string text,
                                     std::optional<MessageKey> anchor);
    friend bool operator==(const RuntimeInstruction&, const RuntimeInstruction&) = default;
};

struct TranscriptToolResult {
    std::string call_id;
    std::string tool_name;
    nlohmann::json result;  // the envelope
};

struct TranscriptTurn {
    std::string answer;
    std::vector<models::AgentToolCall> tool_calls;
    std::vector<TranscriptToolResult> results;
};

class RunTranscript {
  public:
    static RunTranscript with_inherited(std::vector<RuntimeInstruction> inherited);

    RunTranscript(RunTranscript&& other) noexcept;
    RunTranscript& operator=(RunTranscript&&) = delete;
    RunTranscript(const RunTranscript&) = delete;

    void append_turn(TranscriptTurn turn) { turns_.push_back(std::move(turn)); }
    // Drops an instruction whose message key is already among the appended ones.
    void append_instructions(std::vector<RuntimeInstruction> instructions);

    std::vector<models::AgentMessage> canonical_messages(
        const std::vector<models::AgentMessage>& base, std::string_view run_id) const;
    std::vector<models::AgentMessage> render(
        const std::vector<models::AgentMessage>& canonical) const;
    // render(canonical_messages(base, run_id)) without building the canonical messages, written
    // over `out`: where `out` already holds a message in its place, that message is kept.
    void render_run(const std::vector<models::AgentMessage>& base, std::string_view run_id,
                    std::vector<models::AgentMessage>& out) const;
    // The key of the last of canonical_messages(base, run_id), or nothing when there are none.
    std::optional<MessageKey> last_canonical_key(const std::vector<models::AgentMessage>& base,
                                                 std::string_view run_id) const;

    void rebase(const std::vector<models::AgentMessage>& previous,
                const std::vector<models::AgentMessage>& rebased);
    std::vector<models::AgentMessage> render_rebased(
        const std::vector<models::AgentMessage>& previous,
        const std::vector<models::AgentMessage>& rebased) const;

    const std::vector<TranscriptTurn>& turns() const noexcept { return turns_; }
    const std::vector<RuntimeInstruction>& appended() const noexcept { return appended_; }
    const std::vector<RuntimeInstruction>& inherited() const noexcept { return inherited_; }
    std::uint64_t replay_offset() const noexcept { return replay_offset_; }
    // Tool results rendered by the model view so far (cache misses); for tests of the cache.
    std::uint64_t renderings() const;

  private:
    RunTranscript() = default;

    std::vector<RuntimeInstruction> reanchored(
        const std::vector<models::AgentMessage>& previous,
        const std::vector<models::AgentMessage>& rebased) const;
    // The caller holds cache_mutex_.
    void render_locked(std::span<const std::span<const models::AgentMessage>> sources,
                       std::span<const RuntimeInstruction* const> instructions,
                       std::vector<models::AgentMessage>& out) const;
    const std::vector<models::AgentMessage>& replayed_locked(std::string_view run_id) const;
    std::vector<const RuntimeInstruction*> all_instructions() const;

    std::vector<TranscriptTurn> turns_;
    std::vector<RuntimeInstruction> appended_;
    std::vector<RuntimeInstruction> inherited_;
    std::uint64_t replay_offset_ = 0;

    struct Rendered {
        std::uint64_t hash = 0;
        std::optional<std::string> text;
    };
    mutable std::mutex cache_mutex_;
    mutable std::map<std::string, Rendered, std::less<>> render_cache_;
    mutable std::uint64_t renderings_ = 0;
    // The turns as canonical messages for one run id, extended as turns are appended, so each
    // tool result's JSON is written once rather than on every turn. Guarded by cache_mutex_.
    mutable std::vector<models::AgentMessage> replayed_;
    mutable std::size_t replayed_turns_ = 0;
    mutable std::string replayed_run_id_;
};

namespace run_transcript {

MessageKey message_key(const models::AgentMessage& message);

// The model-facing text of a tool result, or nothing to keep the content as it is.
std::optional<std::string> compact_tool_result(ToolId tool, std::string_view content, bool compact);

// Instructions anchored to the stored session's messages, or nothing when an anchor has no
// counterpart there.
std::optional<std::vector<RuntimeInstruction>> translate_instruction_anchors(
    const RunTranscript& transcript, const std::vector<models::AgentMessage>& canonical,
    const std::vector<models::AgentMessage>& stored);

// Shortens read results of earlier turns in `messages` before a finalization turn; the count.
std::uint64_t compact_finalization_results(std::vector<models::AgentMessage>& messages,
                                           const std::vector<models::AgentMessage>& canonical);

}  // namespace run_transcript

}  // namespace kesto::core
