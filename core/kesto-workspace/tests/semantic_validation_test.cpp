#include "kesto-workspace/semantic_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesto::workspace {
namespace {

contract::KAPRange range(std::uint64_t l1, std::uint64_t c1, std::uint64_t l2, std::uint64_t c2) {
    return contract::KAPRange{{l1, c1}, {l2, c2}};
}

contract::KAPEditorTextEdit edit(contract::KAPRange r) {
    return {r, "x"};
}

std::string failure(const RuleResult<void>& result) {
    return result ? std::string() : result.error().text();
}

TEST(SemanticPositions, FollowLinesAndUtf16Units) {
    const std::string out_of_line = "invalid workspace path: symbol UTF-16 position out of bounds";
    const std::string no_line = "invalid workspace path: symbol line out of bounds";
    struct Case {
        std::string text;
        std::uint64_t line;
        std::uint64_t character;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"a\nb", 1, 1, ""},
        {"a\nb", 1, 2, out_of_line},
        {"a\nb", 2, 0, no_line},
        {"a\n", 1, 0, ""},
        {"", 0, 0, ""},
        {"x\r\ny", 0, 1, ""},
        {"x\r\ny", 0, 2, out_of_line},
        {"\xF0\x9F\x98\x80", 0, 0, ""},
        {"\xF0\x9F\x98\x80", 0, 1, out_of_line},
        {"\xF0\x9F\x98\x80", 0, 2, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(validate_position(c.text, c.line, c.character)), c.failure)
            << c.line << ":" << c.character;
    }
    EXPECT_EQ(failure(validate_range("abc", range(0, 2, 0, 1))),
              "invalid workspace path: invalid symbol range");
}

TEST(SemanticSymbols, ChildrenAreCheckedDepthFirst) {
    const TextPositions positions("fn main() {\n}\n");
    contract::KAPDocumentSymbol child;
    child.range = range(0, 0, 1, 1);
    child.selectionRange = range(0, 5, 0, 3);
    contract::KAPDocumentSymbol parent;
    parent.range = range(0, 0, 1, 1);
    parent.selectionRange = range(0, 3, 0, 7);
    EXPECT_TRUE(validate_symbol(parent, positions));
    parent.children.push_back(child);
    EXPECT_EQ(failure(validate_symbol(parent, positions)),
              "invalid workspace path: invalid symbol range");
}

TEST(SemanticEdits, RefuseOverflowOverlapsAndSameStarts) {
    const TextPositions positions("abcdef\nline\nmore\nfourth line\n");
    struct Case {
        std::vector<contract::KAPEditorTextEdit> edits;
        std::string failure;
    };
    const std::string prefix = "invalid workspace path: ";
    const std::vector<Case> cases = {
        {{edit(range(0, 0, 0, 2)), edit(range(0, 2, 0, 4))}, ""},
        {{edit(range(0, 2, 0, 4)), edit(range(0, 0, 0, 3))}, prefix + "overlapping editor edits"},
        {{edit(range(3, 1, 3, 1)), edit(range(3, 1, 3, 1))}, prefix + "overlapping editor edits"},
        {{edit(range(4'294'967'296ULL, 0, 0, 0))}, prefix + "editor line overflow"},
        {{edit(range(0, 4'294'967'296ULL, 0, 0))}, prefix + "editor character overflow"},
        {{edit(range(0, 3, 0, 1))}, prefix + "invalid symbol range"},
        {{edit(range(9, 0, 9, 0))}, prefix + "symbol line out of bounds"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(failure(validate_edits(cases[i].edits, positions)), cases[i].failure) << i;
    }
    contract::KAPEditorCompletionItem item;
    item.additionalEdits = {edit(range(1, 0, 1, 2))};
    EXPECT_TRUE(validate_completion(item, positions));
    item.edit = edit(range(1, 1, 1, 3));
    EXPECT_EQ(failure(validate_completion(item, positions)), prefix + "overlapping editor edits");
}

TEST(SemanticDocuments, SizeLimitAndResultContext) {
    const std::string exact(kSemanticDocumentLimit, 'a');
    const std::string over(kSemanticDocumentLimit + 1, 'a');
    EXPECT_TRUE(validate_document_sizes({{"a.rs", exact}}));
    EXPECT_EQ(failure(validate_document_sizes({{"a.rs", exact}, {"b.rs", over}})),
              "read limit exceeded for b.rs: 2097153 > 2097152");
    const auto context =
        result_context({"src/a.rs", {"bufferRevision", 7}, 3}, nlohmann::json{{"x", 1}});
    EXPECT_EQ(context.path, "src/a.rs");
    EXPECT_EQ(context.revision, (nlohmann::json{{"kind", "bufferRevision"}, {"value", 7}}));
    EXPECT_EQ(context.overlay_generation, 3u);
    EXPECT_EQ(context.payload, (nlohmann::json{{"x", 1}}));
}

}  // namespace
}  // namespace kesto::workspace
