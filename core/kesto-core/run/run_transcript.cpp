#include "kesto-core/run/run_transcript.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <unordered_map>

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

// A message key without its copy.
struct KeyView {
    MessageKey::Kind kind = MessageKey::Kind::Message;
    std::string_view text;
    friend bool operator==(const KeyView&, const KeyView&) = default;
    friend auto operator<=>(const KeyView&, const KeyView&) = default;
};

KeyView key_view(const AgentMessage& message) {
    return std::visit(
        [](const auto& m) -> KeyView {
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

}  // namespace

MessageKey run_transcript::message_key(const AgentMessage& message) {
    const KeyView key = key_view(message);
    return {key.kind, std::string(key.text)};
}

std::optional<std::string> run_transcript::compact_tool_result(ToolId tool,
                                                               std::string_view content,
                                                               bool compact) {
    return model_view::compact_tool_result(tool, content, compact);
}

RuntimeInstruction RuntimeInstruction::create(InstructionKind kind, std::string message_id,
                                              std::string text, const Messages& messages_so_far) {
    std::optional<MessageKey> anchor;
    if (!messages_so_far.empty()) anchor = run_transcript::message_key(messages_so_far.back());
    return create(kind, std::move(message_id), std::move(text), std::move(anchor));
}

RuntimeInstruction RuntimeInstruction::create(InstructionKind kind, std::string message_id,
                                              std::string text, std::optional<MessageKey> anchor) {
    RuntimeInstruction instruction;
    instruction.anchor = std::move(anchor);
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
    replayed_ = std::move(other.replayed_);
    replayed_turns_ = std::exchange(other.replayed_turns_, 0);
    replayed_run_id_ = std::move(other.replayed_run_id_);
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

const Messages& RunTranscript::replayed_locked(std::string_view run_id) const {
    if (replayed_run_id_ != run_id) {
        replayed_.clear();
        replayed_turns_ = 0;
        replayed_run_id_ = std::string(run_id);
    }
    for (; replayed_turns_ < turns_.size(); ++replayed_turns_) {
        const TranscriptTurn& turn = turns_[replayed_turns_];
        replayed_.push_back({AgentMessage::Assistant{
            message_id::derive("replay-step", run_id, replay_offset_ + replayed_turns_),
            turn.answer, turn.tool_calls}});
        for (const auto& result : turn.results) {
            replayed_.push_back({AgentMessage::Tool{result.call_id, result.result.dump()}});
        }
    }
    return replayed_;
}

Messages RunTranscript::canonical_messages(const Messages& base, std::string_view run_id) const {
    Messages out;
    std::lock_guard lock(cache_mutex_);
    const Messages& replayed = replayed_locked(run_id);
    out.reserve(base.size() + replayed.size());
    out.insert(out.end(), base.begin(), base.end());
    out.insert(out.end(), replayed.begin(), replayed.end());
    return out;
}

std::optional<MessageKey> RunTranscript::last_canonical_key(const Messages& base,
                                                            std::string_view run_id) const {
    std::lock_guard lock(cache_mutex_);
    const Messages& replayed = replayed_locked(run_id);
    if (!replayed.empty()) return run_transcript::message_key(replayed.back());
    if (base.empty()) return std::nullopt;
    return run_transcript::message_key(base.back());
}

std::uint64_t RunTranscript::renderings() const {
    std::lock_guard lock(cache_mutex_);
    return renderings_;
}

namespace {

// Writes messages over a vector in order, keeping each element that already equals the one
// written; a render into the previous turn's messages then allocates only for what changed.
class MessageWriter {
  public:
    explicit MessageWriter(Messages& out) : out_(out) {}

    void copy(const AgentMessage& message) {
        if (at_ < out_.size()) {
            if (!(out_[at_] == message)) out_[at_] = message;
        } else {
            out_.push_back(message);
        }
        ++at_;
    }

    void tool(const std::string& call_id, const std::string& content) {
        auto* held =
            at_ < out_.size() ? std::get_if<AgentMessage::Tool>(&out_[at_].value) : nullptr;
        if (held) {
            if (held->call_id != call_id) held->call_id = call_id;
            if (held->content != content) held->content = content;
        } else if (at_ < out_.size()) {
            out_[at_].value = AgentMessage::Tool{call_id, content};
        } else {
            out_.push_back({AgentMessage::Tool{call_id, content}});
        }
        ++at_;
    }

    void finish() { out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(at_), out_.end()); }

  private:
    Messages& out_;
    std::size_t at_ = 0;
};

}  // namespace

void RunTranscript::render_locked(std::span<const std::span<const AgentMessage>> sources,
                                  std::span<const RuntimeInstruction* const> instructions,
                                  Messages& out) const {
    // Instructions grouped by anchor, in their order; the unanchored ones lead.
    struct Group {
        KeyView anchor;
        std::vector<const AgentMessage*> messages;
        bool placed = false;
    };
    std::vector<const AgentMessage*> leading;
    std::vector<Group> groups;  // by anchor
    for (const RuntimeInstruction* instruction : instructions) {
        if (!instruction->anchor) {
            leading.push_back(&instruction->message);
            continue;
        }
        const KeyView anchor{instruction->anchor->kind, instruction->anchor->text};
        auto it = std::lower_bound(groups.begin(), groups.end(), anchor,
                                   [](const Group& g, const KeyView& k) { return g.anchor < k; });
        if (it == groups.end() || it->anchor != anchor) it = groups.insert(it, Group{anchor, {}});
        it->messages.push_back(&instruction->message);
    }
    std::size_t unplaced = groups.size();

    std::size_t total = instructions.size();
    for (const auto& source : sources) total += source.size();
    out.reserve(total);
    MessageWriter writer(out);
    for (const AgentMessage* message : leading) writer.copy(*message);

    // Tool results of catalog tools are sent in their model-facing form, each rendered once per
    // content.
    std::unordered_map<std::string_view, ToolId> tools;
    for (const auto& source : sources) {
        for (const AgentMessage& message : source) {
            const auto* tool = std::get_if<AgentMessage::Tool>(&message.value);
            if (const auto* assistant = std::get_if<AgentMessage::Assistant>(&message.value)) {
                for (const auto& call : assistant->tool_calls) {
                    if (const auto policy = tool_catalog::tool_policy(call.name)) {
                        tools[call.call_id] = policy->id;
                    }
                }
            }
            const auto known = tool ? tools.find(tool->call_id) : tools.end();
            if (known == tools.end()) {
                writer.copy(message);
            } else {
                const std::uint64_t hash = std::hash<std::string_view>{}(tool->content);
                auto cached = render_cache_.find(std::string_view(tool->call_id));
                if (cached == render_cache_.end() || cached->second.hash != hash) {
                    auto text =
                        run_transcript::compact_tool_result(known->second, tool->content, false);
                    cached = render_cache_
                                 .insert_or_assign(tool->call_id, Rendered{hash, std::move(text)})
                                 .first;
                    ++renderings_;
                }
                writer.tool(tool->call_id,
                            cached->second.text ? *cached->second.text : tool->content);
            }
            if (unplaced == 0) continue;
            const KeyView key = key_view(message);
            const auto group =
                std::lower_bound(groups.begin(), groups.end(), key,
                                 [](const Group& g, const KeyView& k) { return g.anchor < k; });
            if (group == groups.end() || group->anchor != key || group->placed) continue;
            for (const AgentMessage* instruction : group->messages) writer.copy(*instruction);
            group->placed = true;
            --unplaced;
        }
    }
    if (unplaced != 0)
        internal_error("run instruction anchor must belong to the active transcript");
    writer.finish();
}

std::vector<const RuntimeInstruction*> RunTranscript::all_instructions() const {
    std::vector<const RuntimeInstruction*> all;
    all.reserve(inherited_.size() + appended_.size());
    for (const auto& instruction : inherited_) all.push_back(&instruction);
    for (const auto& instruction : appended_) all.push_back(&instruction);
    return all;
}

Messages RunTranscript::render(const Messages& canonical) const {
    const std::span<const AgentMessage> sources[] = {canonical};
    Messages out;
    std::lock_guard lock(cache_mutex_);
    render_locked(sources, all_instructions(), out);
    return out;
}

void RunTranscript::render_run(const Messages& base, std::string_view run_id, Messages& out) const {
    std::lock_guard lock(cache_mutex_);
    const std::span<const AgentMessage> sources[] = {base, replayed_locked(run_id)};
    render_locked(sources, all_instructions(), out);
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
    std::lock_guard lock(cache_mutex_);
    replayed_.clear();
    replayed_turns_ = 0;
}

Messages RunTranscript::render_rebased(const Messages& previous, const Messages& rebased) const {
    const std::vector<RuntimeInstruction> instructions = reanchored(previous, rebased);
    std::vector<const RuntimeInstruction*> pointers;
    pointers.reserve(instructions.size());
    for (const auto& instruction : instructions) pointers.push_back(&instruction);
    const std::span<const AgentMessage> sources[] = {rebased};
    Messages out;
    std::lock_guard lock(cache_mutex_);
    render_locked(sources, pointers, out);
    return out;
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
