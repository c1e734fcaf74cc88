#include "kesto-core/context/context_fitting.h"

#include <algorithm>
#include <limits>

#include "kesto-core/tools/image_input.h"
#include "kesto-models/content.h"

namespace kesto::core::context {

namespace {

using models::AgentMessage;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}
std::uint64_t sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}
std::uint64_t quarter_up(std::uint64_t bytes) {
    return bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
}
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
std::uint64_t json_size(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

std::uint64_t entry_size(const ConversationEntry& entry) {
    if (const auto* text = std::get_if<TextEntry>(&entry)) {
        return add(text->label.size(), text->text.size());
    }
    return std::get<TurnEntry>(entry).size();
}

// The bytes an entry takes besides its size: one unit for a text entry, two for a turn entry.
std::uint64_t entry_framing(const ConversationEntry& entry) {
    return std::holds_alternative<TextEntry>(entry) ? 32 : 64;
}

bool is_user_text(const ConversationEntry& entry) {
    const auto* text = std::get_if<TextEntry>(&entry);
    return text != nullptr && text->label == "user";
}

// UTF-16 code units of a UTF-8 text.
std::uint32_t utf16_length(std::string_view text) {
    std::uint32_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

ContextItem shortened_item(const ContextItem& item, std::uint64_t remaining) {
    const std::uint64_t budget =
        std::max<std::uint64_t>(1, sub(sub(remaining, 64), item.path.size()));
    std::size_t cut = static_cast<std::size_t>(std::min<std::uint64_t>(budget, item.text.size()));
    while (cut > 0 && cut < item.text.size() && is_continuation(item.text[cut])) --cut;
    std::uint64_t feeds = static_cast<std::uint64_t>(
        std::count(item.text.begin(), item.text.begin() + static_cast<std::ptrdiff_t>(cut), '\n'));
    const auto lines = [&](std::size_t kept) -> std::uint64_t {
        if (kept == 0) return 0;
        return feeds + (item.text[kept - 1] == '\n' ? 0 : 1);
    };
    while (cut > 0 && add(cut, 12 * lines(cut)) > budget) {
        do {
            --cut;
        } while (cut > 0 && is_continuation(item.text[cut]));
        if (item.text[cut] == '\n') --feeds;
    }
    ContextItem out = item;
    out.text = item.text.substr(0, cut);
    const ItemRange start = item.range.value_or(ItemRange{});
    ItemRange range = start;
    const std::size_t last_feed = out.text.rfind('\n');
    range.end_line = start.start_line + static_cast<std::uint32_t>(feeds);
    if (last_feed == std::string::npos) {
        range.end_character = start.start_character + utf16_length(out.text);
    } else {
        range.end_character = utf16_length(std::string_view(out.text).substr(last_feed + 1));
    }
    out.range = range;
    return out;
}

std::uint64_t notice_bytes(const AgentMessage::RuntimeNotice& notice) {
    return models::runtime_notice_model_content(notice).size();
}

}  // namespace

std::string truncate_middle(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    const std::size_t room = limit > 20 ? limit - 20 : 0;
    std::size_t head = 3 * room / 4;
    const std::size_t tail = room - head;
    while (head > 0 && is_continuation(text[head])) --head;
    std::size_t tail_start = text.size() - tail;
    std::size_t moved = 0;
    while (tail_start < text.size() && is_continuation(text[tail_start])) {
        ++tail_start;
        if (++moved > tail) break;
    }
    std::string out(text.substr(0, head));
    out += kCompressedMarker;
    if (moved <= tail) out += text.substr(tail_start);
    return out;
}

std::uint64_t count_lines(std::string_view text) noexcept {
    if (text.empty()) return 0;
    const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return feeds + (text.back() == '\n' ? 0 : 1);
}

std::uint64_t TurnEntry::size() const {
    std::uint64_t bytes = answer.size();
    for (const auto& call : tool_calls) {
        bytes =
            add(bytes, add(add(call.call_id.size(), call.name.size()), json_size(call.arguments)));
    }
    for (const auto& result : results) {
        bytes = add(bytes, add(add(result.call_id.size(), result.tool_name.size()),
                               json_size(result.value)));
    }
    return bytes;
}

std::uint64_t ContextItem::cost() const {
    return add(add(add(text.size(), path.size()), 12 * count_lines(text)), 64);
}

FittingResult fit_run_context(OpeningContext context, const std::vector<ContextItem>& items,
                              std::uint64_t budget_tokens) {
    const std::uint64_t t = std::max<std::uint64_t>(budget_tokens, 1);
    const std::uint64_t capacity = t > kMax / 4 ? kMax : 4 * t;
    FittingResult result;

    std::uint64_t units = context.free_text ? 3 : 2;
    std::uint64_t w = 0;
    for (const auto& entry : context.entries) {
        units += std::holds_alternative<TextEntry>(entry) ? 1 : 2;
        w = add(w, entry_size(entry));
    }
    units += 2 * context.earlier_turns.size();
    for (const auto& turn : context.earlier_turns) w = add(w, turn.size());
    for (const auto& item : context.annotated) {
        w = add(w, add(add(item.text.size(), item.second ? item.second->size() : 0), 64));
    }
    w = add(w,
            add(add(context.fixed_size_a, context.fixed_size_b), json_size(context.fixed_value)));
    w = add(w, context.free_text ? add(context.free_text->size(), 256) : 256);
    w = add(w, 32 * units);

    const auto over = [&] { return t < quarter_up(w); };
    while (over() && context.earlier_turns.size() > 1) {
        w = sub(w, add(context.earlier_turns.front().size(), 64));
        context.earlier_turns.erase(context.earlier_turns.begin());
        ++result.turns_dropped;
    }
    while (over() && !context.entries.empty()) {
        std::size_t next = 1;
        while (next < context.entries.size() && !is_user_text(context.entries[next])) ++next;
        for (std::size_t i = 0; i < next; ++i) {
            w = sub(w, add(entry_size(context.entries[i]), entry_framing(context.entries[i])));
            ++result.entries_dropped;
        }
        context.entries.erase(context.entries.begin(),
                              context.entries.begin() + static_cast<std::ptrdiff_t>(next));
    }
    if (over() && context.free_text) {
        const std::uint64_t length = context.free_text->size();
        const std::uint64_t allowed = sub(capacity, sub(w, length));
        std::string shortened = truncate_middle(
            *context.free_text, static_cast<std::size_t>(std::max<std::uint64_t>(allowed, 64)));
        if (shortened.size() < length) result.text_shortened = true;
        w = add(sub(w, length), shortened.size());
        context.free_text = std::move(shortened);
    }

    std::uint64_t remaining = sub(capacity, w);
    std::uint64_t included_cost = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ContextItem& item = items[i];
        const bool duplicate =
            std::any_of(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i),
                        [&](const ContextItem& other) {
                            return other.path == item.path && other.range == item.range &&
                                   other.text == item.text;
                        });
        if (duplicate) {
            ++result.omitted;
            continue;
        }
        const std::uint64_t cost = item.cost();
        if (cost <= remaining) {
            result.items.push_back(item);
            remaining -= cost;
            included_cost = add(included_cost, cost);
        } else if (result.items.empty() && remaining >= 576) {
            ContextItem cut = shortened_item(item, remaining);
            included_cost = add(included_cost, cut.cost());
            result.items.push_back(std::move(cut));
            ++result.shortened;
            remaining = 0;
        } else {
            ++result.omitted;
        }
    }
    result.included = result.items.size();
    result.estimated_tokens = quarter_up(add(w, included_cost));
    result.reduced = result.entries_dropped > 0 || result.turns_dropped > 0 || result.omitted > 0 ||
                     result.shortened > 0 || result.text_shortened;
    result.context = std::move(context);
    return result;
}

std::uint64_t approximate_message_tokens(const std::vector<AgentMessage>& messages) {
    std::uint64_t bytes = 0;
    for (const AgentMessage& message : messages) {
        const std::uint64_t size = std::visit(
            [](const auto& m) -> std::uint64_t {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, AgentMessage::User>) {
                    return add(m.message_id.size(), m.content.size());
                } else if constexpr (std::is_same_v<T, AgentMessage::Tool>) {
                    return add(m.call_id.size(), m.content.size());
                } else if constexpr (std::is_same_v<T, AgentMessage::Assistant>) {
                    std::uint64_t b = add(m.message_id.size(), m.content.size());
                    for (const auto& call : m.tool_calls) {
                        b = add(b, add(add(call.call_id.size(), call.name.size()),
                                       json_size(call.arguments)));
                    }
                    return b;
                } else if constexpr (std::is_same_v<T, AgentMessage::RuntimeNotice>) {
                    return add(add(m.message_id.size(), m.content.size()), notice_bytes(m));
                } else if constexpr (std::is_same_v<T, AgentMessage::ContinuationControl>) {
                    return add(add(m.control_id.size(), m.interrupted_run_id.size()),
                               add(m.source_query_message_id.size(), m.content.size()));
                } else {
                    return add(m.checkpoint.checkpoint_id.size(),
                               m.checkpoint.render_for_model().size());
                }
            },
            message.value);
        bytes = add(bytes, add(size, 32));
    }
    return quarter_up(bytes);
}

std::string hex_lower(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    lowercase_hex(bytes, out);
    return out;
}

}  // namespace kesto::core::context
