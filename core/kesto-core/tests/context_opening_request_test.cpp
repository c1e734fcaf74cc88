#include "kesto-core/context/opening_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto-core/runtime/initial_run_context.h"
#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::core {
namespace {

using models::AgentMessage;
using workspace::testing::TempFolder;

AgentMessage request_user(std::string id, std::string content) {
    return {AgentMessage::User{std::move(id), std::move(content), {}}};
}

TEST(OpeningRequest, EarlierMessagesAreFramedAndScaledUp) {
    struct Case {
        std::string name;
        std::vector<AgentMessage> messages;
        std::uint64_t expected;
    };
    // An empty user message weighs one token (its role).
    const std::vector<Case> cases = {
        {"nothing: 16 × 1.12 = 17.92", {}, 18},
        {"one: 25 × 1.12 = 28 exactly", {request_user("m:1", "")}, 28},
        {"two: 34 × 1.12 = 38.08", {request_user("m:1", ""), request_user("m:2", "")}, 39},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(context::earlier_messages_tokens(c.messages), c.expected) << c.name;
    }
}

TEST(OpeningRequest, BudgetSplitsTheWindow) {
    struct Case {
        std::uint64_t window;
        std::uint64_t max_input;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        // Reserve 1,024 below 8,200 tokens, margin at its floor of 2,048.
        {1'000, 1'000'000, 0},
        {4'096, 1'000'000, 922},
        {8'199, 1'000'000, 4'615},
        // Reserve W/8 from 8,200 on.
        {8'208, 1'000'000, 4'621},
        // Reserve capped at 16,384; margin I/50.
        {200'000, 1'000'000, 161'950},
        // Both capped at 16,384.
        {1'000'000, 10'000'000, 870'509},
        // The run's input limit caps the trigger.
        {200'000, 500, 500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(context::opening_context_budget(c.window, c.max_input), c.expected)
            << c.window << " / " << c.max_input;
    }
}

ReadSpan span(std::string path, std::string text, TextRange range) {
    return {std::move(path), std::move(text), range};
}

TEST(OpeningRequest, ToolContentShowsWhatFitsAndCountsTheRest) {
    const std::vector<ReadSpan> spans = {
        span("src/a.txt", "alpha\nbeta\n", {0, 0, 2, 0}),
        span("b.txt", "gamma", {4, 2, 4, 7}),
    };
    const auto shown = context::render_tool_content(spans, 3, 10'000);
    EXPECT_EQ(shown.text,
              "\nCode context (content read during this run):\n"
              "\n--- src/a.txt (L1:C1-L3:C1 (end exclusive)) ---\n"
              "1 | alpha\n2 | beta\n\n"
              "\n--- b.txt (L5:C3-L5:C8 (end exclusive)) ---\n"
              "5 | gamma\n");
    EXPECT_EQ(shown.omitted, 3u);

    // A budget that holds the first span shortened: the second is left out.
    const std::vector<ReadSpan> long_spans = {
        span("a.txt", std::string(3'000, 'x'), {0, 0, 0, 3'000}),
        span("b.txt", "short", {0, 0, 0, 5}),
    };
    const auto tight = context::render_tool_content(long_spans, 0, 300);
    EXPECT_EQ(tight.omitted, 1u);
    EXPECT_NE(tight.text.find("--- a.txt (L1:C1-L1:C"), std::string::npos) << tight.text;
    EXPECT_EQ(tight.text.find("b.txt"), std::string::npos);
    EXPECT_LT(tight.text.size(), 1'300u);

    for (const std::uint64_t budget : {0u, 1u}) {
        const auto none = context::render_tool_content(spans, 2, budget);
        EXPECT_EQ(none.text, "") << budget;
        EXPECT_EQ(none.omitted, 4u) << budget;
    }
    EXPECT_EQ(context::render_tool_content({}, 0, 10'000).text, "");
}

// A file of 400 lines of 100 bytes each.
std::shared_ptr<workspace::LocalWorkspace> lines_workspace(const TempFolder& folder) {
    std::string text;
    for (int line = 0; line < 400; ++line) text += std::string(99, 'a' + line % 26) + "\n";
    folder.write("big.txt", text);
    workspace::LocalWorkspaceOptions options;
    options.excludes_file = "/dev/null";
    auto opened = workspace::LocalWorkspace::open("ws-1", folder.path(), {}, options);
    EXPECT_TRUE(opened);
    return *opened;
}

protocol::RunScope selection(std::uint32_t first_line, std::uint32_t last_line) {
    protocol::RunScope scope;
    scope.type = protocol::ScopeKind::Selection;
    scope.workspace_id = "ws-1";
    scope.path = "big.txt";
    scope.range = protocol::SourceRange{{first_line, 0}, {last_line, 99}};
    return scope;
}

protocol::RunStartParams params_for(std::vector<protocol::RunScope> selections,
                                    std::uint64_t window) {
    protocol::RunStartParams params;
    params.query_message_id = "m:query";
    params.prompt = "Explain the selections.";
    params.scope.type = protocol::ScopeKind::Set;
    params.scope.workspace_id = "ws-1";
    params.scope.items = std::move(selections);
    params.settings.model.context_window_tokens = window;
    return params;
}

TEST(OpeningRequest, SelectionsShareTheirAllowanceAndFillTheBlock) {
    TempFolder folder;
    auto workspace = lines_workspace(folder);
    // Five selections of 80 lines: 8,000 bytes each as read.
    std::vector<protocol::RunScope> selections;
    for (std::uint32_t i = 0; i < 5; ++i) selections.push_back(selection(i * 80, i * 80 + 79));
    const auto params = params_for(selections, 200'000);

    auto opening = runtime::initial_run_context(*workspace, params, {}, {}, std::nullopt,
                                                support::CancellationToken());
    ASSERT_TRUE(opening) << opening.error().display();
    const auto& items = opening->collected.items();
    ASSERT_EQ(items.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(items[i].read) << i;
    // The fifth gets the 768 bytes left, less than its text.
    EXPECT_FALSE(items[4].read);
    ASSERT_EQ(opening->collected.spans().size(), 4u);
    EXPECT_EQ(opening->collected.spans()[0].text.size(), 7'999u);

    // The block shows the four selections in scope order.
    const std::string& block = opening->collected_context_block;
    std::size_t at = 0;
    for (const char* header :
         {"--- big.txt (L1:C1-L80:C100", "--- big.txt (L81:C1-L160:C100",
          "--- big.txt (L161:C1-L240:C100", "--- big.txt (L241:C1-L320:C100"}) {
        const auto found = block.find(header, at);
        ASSERT_NE(found, std::string::npos) << header;
        at = found;
    }
    EXPECT_EQ(block.find("L321:C1"), std::string::npos);
    // The user message names the fifth selection without its content.
    const auto* query = std::get_if<AgentMessage::User>(&opening->opening_messages.back().value);
    ASSERT_NE(query, nullptr);
    EXPECT_NE(query->content.find("[context_5] selection: big.txt L321:C1-L400:C100 (end "
                                  "exclusive) (exact referenced content not fully loaded)"),
              std::string::npos)
        << query->content;
}

TEST(OpeningRequest, EarlierMessagesTakeTheBlocksBudgetFirst) {
    TempFolder folder;
    auto workspace = lines_workspace(folder);
    std::string history;
    for (int word = 0; word < 6'000; ++word) history += "w" + std::to_string(word) + " ";
    const std::vector<AgentMessage> earlier = {request_user("m:0", history)};
    struct Case {
        std::string name;
        std::uint64_t window;
        std::vector<AgentMessage> earlier;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"large window", 200'000, earlier, true},
        {"small window, no history", 8'200, {}, true},
        // The history's estimate exceeds the 4,615-token budget: the block gets 1 token.
        {"small window, long history", 8'200, earlier, false},
    };
    for (const auto& c : cases) {
        const auto params = params_for({selection(0, 9)}, c.window);
        auto opening = runtime::initial_run_context(*workspace, params, c.earlier, {}, std::nullopt,
                                                    support::CancellationToken());
        ASSERT_TRUE(opening) << c.name << ": " << opening.error().display();
        EXPECT_EQ(opening->collected_context_block.empty(), !c.shown) << c.name;
        // The selection stays in the collected context either way.
        EXPECT_EQ(opening->collected.spans().size(), 1u) << c.name;
    }
}

TEST(OpeningRequest, EstimateCoversThePromptTheOfferedToolsAndEveryMessage) {
    TempFolder folder;
    auto workspace = lines_workspace(folder);
    const auto estimate = [&](bool writes, std::string query, std::vector<AgentMessage> earlier) {
        auto params = params_for({selection(0, 9)}, 200'000);
        params.settings.workspace_write_enabled = writes;
        params.prompt = std::move(query);
        auto opening = runtime::initial_run_context(*workspace, params, earlier, {}, std::nullopt,
                                                    support::CancellationToken());
        EXPECT_TRUE(opening);
        return opening ? opening->estimate.estimated_tokens : 0;
    };
    const std::uint64_t base = estimate(false, "Explain.", {});
    EXPECT_GT(base, 1'000u);  // the system prompt and the tool definitions
    EXPECT_GT(estimate(true, "Explain.", {}), base);
    EXPECT_GT(estimate(false, "Explain " + std::string(400, 'z'), {}), base);
    EXPECT_GT(estimate(false, "Explain.", {request_user("m:0", "an earlier question")}), base);
}

}  // namespace
}  // namespace kesto::core
