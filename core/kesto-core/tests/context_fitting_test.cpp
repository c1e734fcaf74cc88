#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto-core/context/context_fitting.h"
#include "kesto-core/context/conversation_window.h"
#include "kesto-core/runtime/session_runtime.h"
#include "kesto-models/content.h"
#include "kesto-support/utf8.h"

namespace kesto::core::context {
namespace {

using models::AgentMessage;

std::string numbered_lines(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "012345678\n";  // 10 bytes a line
    return text;
}

TEST(ContextFitting, MiddleTruncationKeepsHeadAndTailOnCharacterBoundaries) {
    std::string ascii;
    for (int i = 0; i < 100; ++i) ascii.push_back(static_cast<char>('a' + i % 26));
    const std::string cut = truncate_middle(ascii, 60);
    EXPECT_EQ(cut, ascii.substr(0, 30) + " \u2026[compressed]\u2026 " + ascii.substr(90));
    EXPECT_EQ(cut.size(), 60u);
    EXPECT_EQ(truncate_middle(ascii, 100), ascii);

    // "€" straddles the head's end at byte 30 and the tail's start.
    const std::string wide =
        std::string(29, 'a') + "\u20ac" + std::string(60, 'b') + "\u20ac" + std::string(8, 'c');
    const std::string shortened = truncate_middle(wide, 60);
    EXPECT_TRUE(support::is_valid_utf8(shortened));
    EXPECT_LE(shortened.size(), 60u);
    EXPECT_EQ(shortened.substr(0, 29), std::string(29, 'a'));
    EXPECT_EQ(shortened.substr(29, 20), kCompressedMarker);
    EXPECT_EQ(shortened.substr(49), std::string(8, 'c'));
}

TEST(ContextFitting, SizeHelpers) {
    EXPECT_EQ(approximate_message_tokens({}), 0u);
    EXPECT_EQ(approximate_message_tokens({{AgentMessage::User{"m:ab", "12345678", {}}}}), 11u);
    AgentMessage::Assistant answer{"m:1", "ok", {{"c", "t", nlohmann::json{{"a", 1}}}}};
    // 3 + 2 + 1 + 1 + 7 bytes + 32.
    EXPECT_EQ(approximate_message_tokens({{answer}}), 12u);
    EXPECT_EQ(hex_lower(std::string("\x00\xab", 2)), "00ab");
    EXPECT_EQ(hex_lower(""), "");
    EXPECT_EQ(count_lines(""), 0u);
    EXPECT_EQ(count_lines("a"), 1u);
    EXPECT_EQ(count_lines("a\n"), 1u);
    EXPECT_EQ(count_lines("a\nb"), 2u);
}

// Runtime notices count their rendered text besides their own; checkpoints their identifier too.
// The session snapshot reports the same number.
TEST(ContextFitting, MessageApproximationOfNoticesCheckpointsAndControls) {
    AgentMessage::RuntimeNotice notice;
    notice.message_id = "m:n";
    notice.content = "run stopped";
    notice.notice.run_id = "run-1";
    const std::size_t rendered = models::runtime_notice_model_content(notice).size();
    AgentMessage::ContextCheckpoint checkpoint;
    checkpoint.checkpoint.checkpoint_id = "m:checkpoint";
    const std::size_t checkpoint_text = checkpoint.checkpoint.render_for_model().size();
    const AgentMessage::ContinuationControl control{"m:c", "run-0", "m:q", "resume"};
    const AgentMessage::Tool tool{"call-1", "{\"ok\":true}"};
    struct Case {
        std::string name;
        AgentMessage message;
        std::uint64_t bytes;
    };
    const std::vector<Case> cases = {
        {"notice", {notice}, 3 + 11 + rendered},
        {"checkpoint", {checkpoint}, 12 + checkpoint_text},
        {"continuation control", {control}, 3 + 5 + 3 + 6},
        {"tool", {tool}, 6 + 11},
    };
    std::vector<AgentMessage> all;
    std::uint64_t bytes = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(approximate_message_tokens({c.message}), (c.bytes + 32 + 3) / 4) << c.name;
        all.push_back(c.message);
        bytes += c.bytes + 32;
    }
    EXPECT_EQ(approximate_message_tokens(all), (bytes + 3) / 4);

    SessionRuntime session;
    session.agent_messages = all;
    EXPECT_EQ(session.snapshot("s-1").estimated_context_tokens, (bytes + 3) / 4);
}

// 64 bytes of units + 256 for the absent free text + "null" + the fixed size.
OpeningContext bare(std::uint64_t fixed = 0) {
    OpeningContext context;
    context.fixed_size_a = fixed;
    return context;
}

TEST(ContextFitting, TheFirstItemIsShortenedOnlyWithEnoughRoom) {
    ContextItem item{"a.cpp", ItemRange{10, 4, 200, 0}, numbered_lines(100), nullptr};
    ContextItem later{"b.cpp", std::nullopt, "x", nullptr};
    // W = 324: a budget of 225 tokens leaves exactly 576 bytes.
    const FittingResult roomy = fit_run_context(bare(), {item, later}, 225);
    ASSERT_EQ(roomy.items.size(), 1u);
    EXPECT_EQ(roomy.shortened, 1u);
    EXPECT_EQ(roomy.omitted, 1u);
    EXPECT_TRUE(roomy.reduced);
    const ContextItem& cut = roomy.items[0];
    // Text budget 576 − 64 − 5 = 507: 23 whole lines take 230 + 276 bytes.
    EXPECT_EQ(cut.text, numbered_lines(23));
    EXPECT_EQ(cut.range, (ItemRange{10, 4, 33, 0}));
    EXPECT_EQ(roomy.estimated_tokens, (324 + cut.cost() + 3) / 4);

    // With 575 bytes the item is left out; a later one that fits is still taken.
    const FittingResult tight = fit_run_context(bare(1), {item, later}, 225);
    ASSERT_EQ(tight.items.size(), 1u);
    EXPECT_EQ(tight.items[0].path, "b.cpp");
    EXPECT_EQ(tight.omitted, 1u);
    EXPECT_EQ(tight.shortened, 0u);

    // A cut on the first line adds the start character.
    ContextItem one_line{"a.cpp", ItemRange{2, 7, 2, 900}, std::string(900, 'z'), nullptr};
    const FittingResult first = fit_run_context(bare(), {one_line}, 225);
    ASSERT_EQ(first.items.size(), 1u);
    EXPECT_EQ(first.items[0].text.size(), 507u - 12);
    EXPECT_EQ(first.items[0].range, (ItemRange{2, 7, 2, 7 + 495}));
}

TEST(ContextFitting, ItemsThatFitAreKeptAndDuplicatesCounted) {
    const ContextItem a{"a.cpp", std::nullopt, "int a;\n", nullptr};
    const ContextItem b{"b.cpp", ItemRange{0, 0, 1, 0}, "int b;\n", nullptr};
    const FittingResult result = fit_run_context(bare(), {a, b, a}, 10'000);
    EXPECT_EQ(result.included, 2u);
    EXPECT_EQ(result.omitted, 1u);
    EXPECT_TRUE(result.reduced);
    EXPECT_EQ(result.estimated_tokens, (324 + a.cost() + b.cost() + 3) / 4);
    EXPECT_EQ(a.cost(), 7u + 5 + 12 + 64);
    // A budget of 0 behaves as 1 token.
    EXPECT_EQ(fit_run_context(bare(), {a}, 0).estimated_tokens,
              fit_run_context(bare(), {a}, 1).estimated_tokens);
}

TEST(ContextFitting, OldTurnsAndWholeExchangesLeaveFirst) {
    OpeningContext context = bare();
    TurnEntry big;
    big.answer = std::string(4'000, 'x');
    context.earlier_turns = {big, big, big};
    context.entries = {TextEntry{"user", std::string(2'000, 'u')}, big, TextEntry{"tool", "t"},
                       TextEntry{"user", "latest"}, big};
    context.free_text = std::string(10'000, 'f');
    const FittingResult result = fit_run_context(context, {}, 1'500);
    // The last earlier turn always stays; entries go up to the next user text.
    EXPECT_EQ(result.turns_dropped, 2u);
    EXPECT_EQ(result.context.earlier_turns.size(), 1u);
    EXPECT_EQ(result.entries_dropped, 5u);
    EXPECT_TRUE(result.context.entries.empty());
    // The free text gets what is left (4 × 1,500 − 4,420 bytes), never below 64 bytes.
    EXPECT_TRUE(result.text_shortened);
    EXPECT_EQ(result.context.free_text->size(), 1'580u);
    EXPECT_TRUE(result.reduced);
    EXPECT_EQ(fit_run_context(context, {}, 1'000).context.free_text->size(), 64u);

    OpeningContext small = bare();
    small.entries = {TextEntry{"user", "hi"}, TextEntry{"assistant", "hello"},
                     TextEntry{"user", "again"}};
    const FittingResult kept = fit_run_context(small, {}, 10'000);
    EXPECT_FALSE(kept.reduced);
    EXPECT_EQ(kept.context.entries.size(), 3u);
    // 32 × 5 units + 256 + 4 + 6 + 14 + 9 bytes.
    EXPECT_EQ(kept.estimated_tokens, (160 + 256 + 4 + 6 + 14 + 9 + 3) / 4);
}

ConversationMessage entry(std::string id, std::string role, std::size_t bytes) {
    return {std::move(id), std::move(role), std::string(bytes, 'x')};
}

TEST(ConversationWindow, BoundsTheRecentConversation) {
    const ConversationWindow three = ConversationWindow::create(
        {entry("m:1", "user", 200'000), entry("m:2", "assistant", 200'000),
         entry("m:3", "user", 200'000)},
        true);
    ASSERT_EQ(three.messages.size(), 3u);
    for (const auto& m : three.messages) EXPECT_EQ(m.text.size(), 31'994u);
    EXPECT_EQ(three.trimmed, 0u);
    EXPECT_EQ(three.revision, 1u);
    EXPECT_TRUE(three.compacted);

    std::vector<ConversationMessage> short_ones;
    for (int i = 0; i < 10; ++i) short_ones.push_back(entry("m:" + std::to_string(i), "user", 50));
    const ConversationWindow unchanged = ConversationWindow::create(short_ones, false);
    EXPECT_EQ(unchanged.messages.size(), 10u);
    EXPECT_EQ(unchanged.revision, 0u);
    EXPECT_FALSE(unchanged.last_dropped_id);

    std::vector<ConversationMessage> many;
    for (int i = 0; i < 10; ++i) many.push_back(entry("m:" + std::to_string(i), "user", 9'996));
    ConversationWindow trimmed = ConversationWindow::create(many, false);
    EXPECT_EQ(trimmed.messages.size(), 9u);
    EXPECT_EQ(trimmed.trimmed, 1u);
    EXPECT_EQ(trimmed.last_dropped_id, "m:0");
    EXPECT_EQ(trimmed.revision, 1u);
    EXPECT_LE(context::conversation_window_tokens(trimmed), 24'000u);

    // An answer appended later is bounded again.
    trimmed.messages.push_back(entry("m:10", "assistant", 9'991));
    context::trim_conversation_window(trimmed);
    EXPECT_EQ(trimmed.messages.front().message_id, "m:2");
    EXPECT_EQ(trimmed.revision, 2u);

    // Four entries are always kept; a text exactly at the cap stays whole.
    const std::size_t cap = (96'000 - 16) / 4;
    ConversationWindow capped =
        ConversationWindow::create({entry("a", "user", cap), entry("b", "user", 500'000),
                                    entry("c", "user", 10), entry("d", "user", 500'000)},
                                   false);
    EXPECT_EQ(capped.messages[0].text.size(), cap);
    EXPECT_EQ(capped.messages[1].text.size(), cap);
    EXPECT_EQ(capped.messages[2].text.size(), 10u);
}

}  // namespace
}  // namespace kesto::core::context
