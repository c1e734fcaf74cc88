// Hover content and document outlines as the reading requests answer them: bounded records with
// consistent ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-language-service/language_service_error.h"
#include "kesto-language-service/lsp_types.h"
#include "kesto-language-service/semantic_records.h"
#include "kesto-support/expected.h"

namespace kesto::lsp::reading {

inline constexpr std::uint32_t kMaxSymbolDepth = 32;
inline constexpr std::uint64_t kMaxSymbols = 10000;
inline constexpr std::uint64_t kMaxSymbolBytes = 2097152;

struct HoverBlock {
    std::string text;
    std::optional<std::string> language;
    friend bool operator==(const HoverBlock&, const HoverBlock&) = default;
};

// Shared by every symbol of one answer.
struct SymbolBudget {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    bool truncated = false;
};

// A plain text, or {language, value} with the language cut to 64 characters.
HoverBlock marked_block(const nlohmann::json& item);

// The outline node of one symbol and its children; nothing when a limit dropped it.
support::Expected<std::optional<OutlineSymbol>, LanguageServiceError> normalize_document_symbol(
    const DocumentSymbol& symbol, std::uint32_t depth, SymbolBudget& budget);

}  // namespace kesto::lsp::reading
