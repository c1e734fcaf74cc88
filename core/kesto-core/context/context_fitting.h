#pragma once

// Byte sizing where a quick decision is needed: one token is taken as 4 bytes, rounded up, and
// fixed byte allowances stand for framing. The middle truncation of a long text, the fitting of a
// run's opening context into a token budget, the byte approximation of a message list and a
// lowercase hexadecimal encoding. No tokenizer runs here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/agent_message.h"

namespace kesto::core::context {

// The 20-byte marker between the kept head and tail of a shortened text.
inline constexpr std::string_view kCompressedMarker = " \u2026[compressed]\u2026 ";

// `text` when it holds at most `limit` bytes; otherwise its head and tail around the marker, cut
// at character boundaries, at most `limit` bytes in all (callers pass at least 64).
std::string truncate_middle(std::string_view text, std::size_t limit);

struct TurnToolResult {
    std::string call_id;
    std::string tool_name;
    nlohmann::json value;
};

// One earlier turn: the answer, its tool calls and their results.
struct TurnEntry {
    std::string answer;
    std::vector<models::AgentToolCall> tool_calls;
    std::vector<TurnToolResult> results;
    std::uint64_t size() const;
};

struct TextEntry {
    std::string label;  // such as "user"
    std::string text;
};

using ConversationEntry = std::variant<TextEntry, TurnEntry>;

struct AnnotatedItem {
    std::string text;
    std::optional<std::string> second;
};

// Zero-based lines and UTF-16 characters.
struct ItemRange {
    std::uint32_t start_line = 0;
    std::uint32_t start_character = 0;
    std::uint32_t end_line = 0;
    std::uint32_t end_character = 0;
    friend bool operator==(const ItemRange&, const ItemRange&) = default;
};

struct ContextItem {
    std::string path;
    std::optional<ItemRange> range;
    std::string text;
    nlohmann::json attributes;  // carried unchanged
    // text length + path length + 12 × lines + 64.
    std::uint64_t cost() const;
};

// What the opening-context builder hands over besides the context items.
struct OpeningContext {
    std::uint64_t fixed_size_a = 0;
    std::uint64_t fixed_size_b = 0;
    nlohmann::json fixed_value;
    std::vector<ConversationEntry> entries;
    std::vector<AnnotatedItem> annotated;
    std::vector<TurnEntry> earlier_turns;
    std::optional<std::string> free_text;
};

struct FittingResult {
    // The opening context after what was dropped or shortened.
    OpeningContext context;
    std::vector<ContextItem> items;
    std::uint64_t estimated_tokens = 0;
    std::uint64_t included = 0;
    std::uint64_t omitted = 0;
    std::uint64_t shortened = 0;
    std::uint64_t entries_dropped = 0;
    std::uint64_t turns_dropped = 0;
    bool text_shortened = false;
    bool reduced = false;
};

// Lines of a text: its line feeds, plus one unless it ends right after one (empty: 0).
std::uint64_t count_lines(std::string_view text) noexcept;

FittingResult fit_run_context(OpeningContext context, const std::vector<ContextItem>& items,
                              std::uint64_t budget_tokens);

// ceil((bytes of each message's identifiers and texts + 32 per message) / 4), saturating.
std::uint64_t approximate_message_tokens(const std::vector<models::AgentMessage>& messages);

std::string hex_lower(std::string_view bytes);

}  // namespace kesto::core::context
