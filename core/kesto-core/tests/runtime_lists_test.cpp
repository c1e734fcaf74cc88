#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto-core/tools/runtime_lists.h"

namespace kesto::core {
namespace {

using protocol::WorkspaceContentSearchMatch;

struct Turn {
    std::string id, role, text, state;
};

TEST(CompletedConversationTurns, KeepsUserTurnsAndCompletedAnswers) {
    const std::vector<Turn> turns = {
        {"1", "user", "question", ""},
        {"2", "assistant", "answer", "complete"},
        {"3", "user", "again", "running"},
        {"4", "assistant", "partial", "running"},
        {"5", "assistant", "broken", "failed"},
        {"6", "Assistant", "case", "complete"},
        {"7", "assistant", "longer state", "completed"},
        {"8", "system", "other role", "complete"},
        {"9", "User", "case", ""},
    };
    EXPECT_EQ(
        runtime::completed_conversation_turns(turns),
        (std::vector<runtime::ConversationTurnText>{
            {"1", "user", "question"}, {"2", "assistant", "answer"}, {"3", "user", "again"}}));
    EXPECT_TRUE(runtime::completed_conversation_turns(std::vector<Turn>{}).empty());
}

std::size_t written_size(const WorkspaceContentSearchMatch& match) {
    std::string out;
    read::serialize_search_match(match, out);
    return out.size();
}

TEST(SearchMatchBudget, MeasuresTheCompactForm) {
    WorkspaceContentSearchMatch match{"a.rs", {{3, 0}, {3, 5}}, "abc", false};
    std::string out;
    read::serialize_search_match(match, out);
    EXPECT_EQ(out, R"({"path":"a.rs","range":{"start":{"line":3,"character":0},"end":{"line":3,)"
                   R"("character":5}},"lineText":"abc","lineTextTruncated":false})");
    EXPECT_EQ(out.size(), 132u);
    EXPECT_EQ(written_size({}), 125u);

    struct Case {
        std::string line_text;
        std::size_t extra;
    };
    const Case cases[] = {
        {"\t", 2},   {"\x01", 6},     {"\"", 2},           {"\\", 2},
        {"\x7f", 1}, {"\xc3\xa9", 2}, {"\xe2\x82\xac", 3},
    };
    for (const auto& c : cases) {
        WorkspaceContentSearchMatch m;
        m.line_text = c.line_text;
        EXPECT_EQ(written_size(m), 125u + c.extra) << c.line_text;
    }
    WorkspaceContentSearchMatch far;
    far.range.end.line = 4294967295u;
    EXPECT_EQ(written_size(far), 134u);
    std::string escaped;
    WorkspaceContentSearchMatch control;
    control.line_text = "\x1f\b\f";
    read::serialize_search_match(control, escaped);
    EXPECT_NE(escaped.find(R"("lineText":"\u001f\b\f")"), std::string::npos);
}

// A match whose compact form takes exactly `size` bytes.
WorkspaceContentSearchMatch sized(std::size_t size) {
    WorkspaceContentSearchMatch m;
    m.line_text.assign(size - 125, 'x');
    return m;
}

TEST(SearchMatchBudget, TrimsAtTheLimit) {
    // 128 + 4 * (262111 + 1) = 1,048,576: all kept.
    std::vector<WorkspaceContentSearchMatch> exact(4, sized(262111));
    std::uint64_t total = 128;
    bool exceeded = false;
    runtime::trim_search_matches_to_budget(exact, total, exceeded);
    EXPECT_EQ(exact.size(), 4u);
    EXPECT_FALSE(exceeded);
    EXPECT_EQ(total, 1048576u);

    std::vector<WorkspaceContentSearchMatch> over = {sized(262111), sized(262111), sized(262111),
                                                     sized(262112)};
    total = 128;
    exceeded = false;
    runtime::trim_search_matches_to_budget(over, total, exceeded);
    EXPECT_EQ(over.size(), 3u);
    EXPECT_TRUE(exceeded);

    // A large match in the middle removes itself and every later one, however small.
    std::vector<WorkspaceContentSearchMatch> middle = {sized(200), sized(1048576), sized(125),
                                                       sized(125)};
    total = 128;
    exceeded = false;
    runtime::trim_search_matches_to_budget(middle, total, exceeded);
    EXPECT_EQ(middle.size(), 1u);
    EXPECT_TRUE(exceeded);

    // Once set, the flag removes everything.
    std::vector<WorkspaceContentSearchMatch> after = {sized(125)};
    runtime::trim_search_matches_to_budget(after, total, exceeded);
    EXPECT_TRUE(after.empty());
}

}  // namespace
}  // namespace kesto::core
