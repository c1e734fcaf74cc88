#include "kesto-core/run/run_transcript.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "kesto-core/run/message_id.h"
#include "kesto-core/tools/model_view.h"

namespace kesto::core {

namespace {

using models::AgentMessage;
using Messages = std::vector<AgentMessage>;

[[noreturn]] void internal_error(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

bool same_tool_calls(const std::vector<models::AgentToolCall>& a,
                     const std::vector<models::AgentToolCall>& b) {
    return a == b;
}

}  // namespace

MessageKey run_transcript::message_key(const AgentMessage& message) {
    return std::visit(
        [](const auto& m) -> MessageKey {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, AgentMessage::Tool>) {
                return {MessageKey::Kind::Call, m.call_id};
            } else if constexpr (std::is_same_v<T, AgentMessage::ContextCheckpoint>) {
                return {MessageKey::Kind::Message, m.checkpoint.checkpoint_id};
            } else if constexpr (std::is_same_v<T, AgentMessage::ContinuationControl>) {
                return {MessageKey::Kind::Message, m.control_id};
            } else {
                return {MessageKey::Kind::Message, m.message_id};
            }
        },
        message.value);
}

std::optional<std::string> run_transcript::compact_tool_result(ToolId tool,
                                                               std::string_view content,
                                                               bool compact) {
    return model_view::compact_tool_result(tool, content, compact);
}

RuntimeInstruction RuntimeInstruction::create(InstructionKind kind, std::string message_id,
                                              std::string text, const Messages& messages_so_far) {
    RuntimeInstruction instruction;
    if (!messages_so_far.empty()) {
        instruction.anchor = run_transcript::message_key(messages_so_far.back());
    }
    instruction.message.value = AgentMessage::User{std::move(message_id), std::move(text), {}};
    instruction.kind = kind;
    return instruction;
}

RunTranscript RunTranscript::with_inherited(std::vector<RuntimeInstruction> inherited) {
    RunTranscript transcript;
    transcript.inherited_ = std::move(inherited);
    return transcript;
}

RunTranscript::RunTranscript(RunTranscript&& other) noexcept
    : turns_(std::move(other.turns_)),
      appended_(std::move(other.appended_)),
      inherited_(std::move(other.inherited_)),
      replay_offset_(other.replay_offset_) {
    std::lock_guard lock(other.cache_mutex_);
    render_cache_ = std::move(other.render_cache_);
    renderings_ = other.renderings_;
}

void RunTranscript::append_instructions(std::vector<RuntimeInstruction> instructions) {
    for (auto& instruction : instructions) {
        const MessageKey key = run_transcript::message_key(instruction.message);
        const bool present =
            std::any_of(appended_.begin(), appended_.end(), [&](const RuntimeInstruction& i) {
                return run_transcript::message_key(i.message) == key;
            });
        if (!present) appended_.push_back(std::move(instruction));
    }
}

Messages RunTranscript::canonical_messages(const Messages& base, std::string_view run_id) const {
    Messages out = base;
    for (std::size_t i = 0; i < turns_.size(); ++i) {
        const TranscriptTurn& turn = turns_[i];
        out.push_back(
            {AgentMessage::Assistant{message_id::derive("replay-step", run_id, replay_offset_ + i),
                                     turn.answer, turn.tool_calls}});
        for (const auto& result : turn.results) {
            out.push_back({AgentMessage::Tool{result.call_id, result.result.dump()}});
        }
    }
    return out;
}

std::uint64_t RunTranscript::renderings() const {
    std::lock_guard lock(cache_mutex_);
    return renderings_;
}

Messages RunTranscript::render_with(const Messages& messages,
                                    const std::vector<RuntimeInstruction>& instructions) const {
    std::map<std::optional<MessageKey>, std::vector<const RuntimeInstruction*>> groups;
    for (const auto& instruction : instructions) groups[instruction.anchor].push_back(&instruction);

    Messages out;
    out.reserve(messages.size() + instructions.size());
    const auto place = [&](const std::optional<MessageKey>& key) {
        const auto it = groups.find(key);
        if (it == groups.end()) return;
        for (const auto* instruction : it->second) out.push_back(instruction->message);
        groups.erase(it);
    };
    place(std::nullopt);
    for (const auto& message : messages) {
        out.push_back(message);
        place(run_transcript::message_key(message));
    }
    if (!groups.empty())
        internal_error("run instruction anchor must belong to the active transcript");

    std::map<std::string, ToolId> tools;
    for (auto& message : out) {
        if (const auto* assistant = std::get_if<AgentMessage::Assistant>(&message.value)) {
            for (const auto& call : assistant->tool_calls) {
                if (const auto policy = tool_catalog::tool_policy(call.name)) {
                    tools[call.call_id] = policy->id;
                }
            }
        } else if (auto* tool = std::get_if<AgentMessage::Tool>(&message.value)) {
            const auto known = tools.find(tool->call_id);
            if (known == tools.end()) continue;
            const std::uint64_t hash = std::hash<std::string_view>{}(tool->content);
            std::optional<std::string> text;
            {
                std::lock_guard lock(cache_mutex_);
                const auto cached = render_cache_.find(tool->call_id);
                if (cached != render_cache_.end() && cached->second.hash == hash) {
                    text = cached->second.text;
                } else {
                    text = run_transcript::compact_tool_result(known->second, tool->content, false);
                    render_cache_[tool->call_id] = Rendered{hash, text};
                    ++renderings_;
                }
            }
            if (text) tool->content = std::move(*text);
        }
    }
    return out;
}

Messages RunTranscript::render(const Messages& canonical) const {
    std::vector<RuntimeInstruction> all = inherited_;
    all.insert(all.end(), appended_.begin(), appended_.end());
    return render_with(canonical, all);
}

std::vector<RuntimeInstruction> RunTranscript::reanchored(const Messages& previous,
                                                          const Messages& rebased) const {
    std::optional<MessageKey> fallback;
    if (!rebased.empty() &&
        std::holds_alternative<AgentMessage::ContextCheckpoint>(rebased.front().value)) {
        fallback = run_transcript::message_key(rebased.front());
    }
    std::set<MessageKey> kept;
    for (const auto& message : rebased) kept.insert(run_transcript::message_key(message));
    std::map<MessageKey, std::optional<MessageKey>> anchors;
    for (const auto& message : previous) {
        MessageKey key = run_transcript::message_key(message);
        anchors[key] = kept.contains(key) ? std::optional(key) : fallback;
    }
    std::vector<RuntimeInstruction> all = inherited_;
    all.insert(all.end(), appended_.begin(), appended_.end());
    for (auto& instruction : all) {
        const auto it = instruction.anchor ? anchors.find(*instruction.anchor) : anchors.end();
        instruction.anchor = it != anchors.end() ? it->second : fallback;
    }
    return all;
}

void RunTranscript::rebase(const Messages& previous, const Messages& rebased) {
    std::set<MessageKey> inherited_keys;
    for (const auto& i : inherited_) inherited_keys.insert(run_transcript::message_key(i.message));
    std::vector<RuntimeInstruction> all = reanchored(previous, rebased);
    inherited_.clear();
    appended_.clear();
    for (auto& instruction : all) {
        (inherited_keys.contains(run_transcript::message_key(instruction.message)) ? inherited_
                                                                                   : appended_)
            .push_back(std::move(instruction));
    }
    replay_offset_ += turns_.size();
    turns_.clear();
}

Messages RunTranscript::render_rebased(const Messages& previous, const Messages& rebased) const {
    return render_with(rebased, reanchored(previous, rebased));
}

std::optional<std::vector<RuntimeInstruction>> run_transcript::translate_instruction_anchors(
    const RunTranscript& transcript, const Messages& canonical, const Messages& stored) {
    std::map<MessageKey, MessageKey> mapped;
    std::size_t cursor = 0;
    for (const auto& message : canonical) {
        const MessageKey key = message_key(message);
        const auto* assistant = std::get_if<AgentMessage::Assistant>(&message.value);
        std::optional<std::size_t> found;
        for (std::size_t j = cursor; j < stored.size() && !found; ++j) {
            if (message_key(stored[j]) == key) found = j;
        }
        for (std::size_t j = cursor; j < stored.size() && !found && assistant; ++j) {
            const auto* other = std::get_if<AgentMessage::Assistant>(&stored[j].value);
            if (other && other->content == assistant->content &&
                same_tool_calls(other->tool_calls, assistant->tool_calls)) {
                found = j;
            }
        }
        if (found) {
            mapped[key] = message_key(stored[*found]);
            cursor = *found + 1;
        }
    }
    std::vector<RuntimeInstruction> out = transcript.inherited();
    out.insert(out.end(), transcript.appended().begin(), transcript.appended().end());
    for (auto& instruction : out) {
        if (!instruction.anchor) continue;
        const auto it = mapped.find(*instruction.anchor);
        if (it == mapped.end()) return std::nullopt;
        instruction.anchor = it->second;
    }
    return out;
}

std::uint64_t run_transcript::compact_finalization_results(Messages& messages,
                                                           const Messages& canonical) {
    std::optional<std::size_t> last;
    for (std::size_t i = messages.size(); i-- > 0;) {
        const auto* assistant = std::get_if<AgentMessage::Assistant>(&messages[i].value);
        if (assistant && !assistant->tool_calls.empty()) {
            last = i;
            break;
        }
    }
    if (!last) return 0;
    std::map<std::string, ToolId> tools;
    std::map<std::string, std::string> contents;
    for (const auto& message : canonical) {
        if (const auto* assistant = std::get_if<AgentMessage::Assistant>(&message.value)) {
            for (const auto& call : assistant->tool_calls) {
                if (const auto policy = tool_catalog::tool_policy(call.name)) {
                    tools[call.call_id] = policy->id;
                }
            }
        } else if (const auto* tool = std::get_if<AgentMessage::Tool>(&message.value)) {
            contents[tool->call_id] = tool->content;
        }
    }
    std::uint64_t shortened = 0;
    for (std::size_t i = 0; i < *last; ++i) {
        auto* tool = std::get_if<AgentMessage::Tool>(&messages[i].value);
        if (!tool) continue;
        const auto known = tools.find(tool->call_id);
        const auto content = contents.find(tool->call_id);
        if (known == tools.end() || content == contents.end()) continue;
        if (known->second != tool_ids::kWorkspaceReadContext &&
            known->second != tool_ids::kWorkspaceRead &&
            known->second != tool_ids::kWorkspaceSearch) {
            continue;
        }
        auto text = compact_tool_result(known->second, content->second, true);
        if (text && text->size() < tool->content.size()) {
            tool->content = std::move(*text);
            ++shortened;
        }
    }
    return shortened;
}

}  // namespace kesto::core
