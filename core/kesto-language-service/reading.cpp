#include "kesto-language-service/reading.h"

#include <algorithm>

#include "kesto-language-service/normalize.h"
#include "kesto-language-service/text_limits.h"

namespace kesto::lsp::reading {

using support::Expected;
using support::unexpected;
using Kind = LanguageServiceError::Kind;

namespace {

bool before(const Position& a, const Position& b) {
    return a.line < b.line || (a.line == b.line && a.character < b.character);
}

OutlineRange outline(const Range& range) {
    return {{range.start.line, range.start.character}, {range.end.line, range.end.character}};
}

bool before(const OutlinePosition& a, const OutlinePosition& b) {
    return a.line < b.line || (a.line == b.line && a.character < b.character);
}

}  // namespace

HoverBlock marked_block(const nlohmann::json& item) {
    if (item.is_string()) return {item.get<std::string>(), std::nullopt};
    HoverBlock block;
    if (item.is_object()) {
        if (const auto value = item.find("value"); value != item.end() && value->is_string()) {
            block.text = value->get<std::string>();
        }
        if (const auto language = item.find("language");
            language != item.end() && language->is_string()) {
            block.language = first_characters(language->get<std::string>(), 64);
        }
    }
    return block;
}

Expected<std::optional<OutlineSymbol>, LanguageServiceError> normalize_document_symbol(
    const DocumentSymbol& symbol, std::uint32_t depth, SymbolBudget& budget) {
    if (depth >= kMaxSymbolDepth || budget.count >= kMaxSymbols ||
        budget.bytes >= kMaxSymbolBytes) {
        budget.truncated = true;
        return std::optional<OutlineSymbol>();
    }
    const auto& r = symbol.range;
    const auto& s = symbol.selection_range;
    if (before(r.end, r.start) || before(s.end, s.start) || before(s.start, r.start) ||
        before(r.end, s.end)) {
        return unexpected(
            LanguageServiceError{Kind::ProtocolFailed, "invalid document symbol range"});
    }
    OutlineSymbol node;
    node.name = first_characters(symbol.name, 256);
    node.kind = std::string(symbol_kind_name(symbol.kind));
    if (symbol.detail) node.detail = first_characters(*symbol.detail, 1024);
    node.range = outline(r);
    node.selection_range = outline(s);
    ++budget.count;
    budget.bytes += to_compact_json(node).size() + 1;
    if (budget.bytes > kMaxSymbolBytes) {
        budget.truncated = true;
        return std::optional<OutlineSymbol>();
    }
    for (const auto& child : symbol.children) {
        auto normalized = normalize_document_symbol(child, depth + 1, budget);
        if (!normalized) return unexpected(std::move(normalized).error());
        if (!*normalized) continue;
        const auto& range = (*normalized)->range;
        if (before(range.start, node.range.start) || before(node.range.end, range.end)) {
            return unexpected(
                LanguageServiceError{Kind::ProtocolFailed, "child symbol outside parent"});
        }
        node.children.push_back(std::move(**normalized));
    }
    std::stable_sort(node.children.begin(), node.children.end(), [](const auto& a, const auto& b) {
        return before(a.range.start, b.range.start);
    });
    return std::optional<OutlineSymbol>(std::move(node));
}

}  // namespace kesto::lsp::reading
