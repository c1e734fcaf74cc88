#include "kesto-language-service/reading.h"

#include <gtest/gtest.h>

namespace kesto::lsp {
namespace {

using reading::SymbolBudget;

DocumentSymbol symbol(std::string name, Range range, Range selection,
                      std::vector<DocumentSymbol> children = {}) {
    return {std::move(name), std::nullopt, 12, std::nullopt, range, selection, std::move(children)};
}

Range span(std::uint32_t l1, std::uint32_t c1, std::uint32_t l2, std::uint32_t c2) {
    return {{l1, c1}, {l2, c2}};
}

TEST(ReadingNormalisers, HoverBlocks) {
    EXPECT_EQ(reading::marked_block("plain"), (reading::HoverBlock{"plain", std::nullopt}));
    const auto block =
        reading::marked_block({{"language", std::string(100, 'l')}, {"value", "int x;"}});
    EXPECT_EQ(block.text, "int x;");
    EXPECT_EQ(block.language->size(), 64u);
}

TEST(ReadingNormalisers, SymbolRangesMustNest) {
    const struct {
        DocumentSymbol symbol;
        std::optional<std::string> error;
    } cases[] = {
        {symbol("same", span(1, 0, 3, 0), span(1, 0, 3, 0)), std::nullopt},
        {symbol("wide", span(1, 0, 3, 0), span(1, 0, 3, 1)), "invalid document symbol range"},
        {symbol("inverted", span(3, 0, 1, 0), span(3, 0, 1, 0)), "invalid document symbol range"},
        {symbol("parent", span(1, 4, 9, 0), span(1, 4, 1, 8),
                {symbol("early", span(1, 3, 2, 0), span(1, 3, 1, 5))}),
         "child symbol outside parent"},
    };
    for (const auto& c : cases) {
        SymbolBudget budget;
        const auto out = reading::normalize_document_symbol(c.symbol, 0, budget);
        if (c.error) {
            ASSERT_FALSE(out) << c.symbol.name;
            EXPECT_EQ(out.error().display(), "language server protocol failed: " + *c.error);
        } else {
            ASSERT_TRUE(out && *out) << c.symbol.name;
        }
    }
}

TEST(ReadingNormalisers, OutlinesAreSortedCutAndBounded) {
    auto parent = symbol(std::string(300, 'n'), span(0, 0, 100, 0), span(0, 0, 0, 1),
                         {symbol("c", span(9, 0, 9, 1), span(9, 0, 9, 1)),
                          symbol("a", span(2, 0, 2, 1), span(2, 0, 2, 1)),
                          symbol("b", span(2, 0, 2, 1), span(2, 0, 2, 1))});
    parent.kind = 27;
    parent.detail = std::string(2000, 'd');
    SymbolBudget budget;
    auto out = reading::normalize_document_symbol(parent, 0, budget);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->name.size(), 256u);
    EXPECT_EQ((*out)->detail->size(), 1024u);
    EXPECT_EQ((*out)->kind, "unknown");
    ASSERT_EQ((*out)->children.size(), 3u);
    EXPECT_EQ((*out)->children[0].name, "a");
    EXPECT_EQ((*out)->children[1].name, "b");
    EXPECT_EQ((*out)->children[2].name, "c");
    EXPECT_EQ(budget.count, 4u);
    EXPECT_FALSE(budget.truncated);

    // Forty levels keep levels 0 to 31.
    DocumentSymbol deep = symbol("l39", span(0, 0, 1, 0), span(0, 0, 0, 1));
    for (int level = 38; level >= 0; --level) {
        deep = symbol("l" + std::to_string(level), span(0, 0, 1, 0), span(0, 0, 0, 1), {deep});
    }
    SymbolBudget depth_budget;
    out = reading::normalize_document_symbol(deep, 0, depth_budget);
    ASSERT_TRUE(out && *out);
    int levels = 1;
    for (const auto* node = &**out; !node->children.empty(); node = &node->children[0]) ++levels;
    EXPECT_EQ(levels, 32);
    EXPECT_TRUE(depth_budget.truncated);

    // The 10,001st symbol and those after it are dropped; so is what crosses 2 MiB.
    SymbolBudget many{9998, 0, false};
    std::size_t kept = 0;
    for (int i = 0; i < 5; ++i) {
        const auto one = reading::normalize_document_symbol(
            symbol("s", span(0, 0, 0, 1), span(0, 0, 0, 1)), 0, many);
        ASSERT_TRUE(one);
        kept += one->has_value();
    }
    EXPECT_EQ(kept, 2u);
    EXPECT_TRUE(many.truncated);
    SymbolBudget bytes{0, reading::kMaxSymbolBytes - 10, false};
    const auto crossing = reading::normalize_document_symbol(
        symbol("s", span(0, 0, 0, 1), span(0, 0, 0, 1)), 0, bytes);
    ASSERT_TRUE(crossing);
    EXPECT_FALSE(crossing->has_value());
    EXPECT_EQ(bytes.count, 1u);
    EXPECT_TRUE(bytes.truncated);
}

}  // namespace
}  // namespace kesto::lsp
