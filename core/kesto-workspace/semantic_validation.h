#pragma once

// Checks of positions, ranges, symbols and edits against the text they refer to, before a
// position is sent to a language server and before a result leaves the agent core, and the
// record that ties a result to the document state it was computed for.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-protocol/common.h"
#include "kesto-workspace/workspace_failure.h"

namespace kesto::workspace {

inline constexpr std::uint64_t kSemanticDocumentLimit = 2'097'152;

// The lines of a text as UTF-16 code units: split at every line feed, one carriage return removed
// from the end of each piece, a final empty line after a trailing line feed.
class TextPositions {
  public:
    explicit TextPositions(std::string_view text);

    std::size_t line_count() const noexcept { return lines_.size(); }
    // InvalidPath with "symbol line out of bounds" or "symbol UTF-16 position out of bounds".
    RuleResult<void> validate_position(std::uint64_t line, std::uint64_t character) const;

  private:
    std::vector<std::u16string> lines_;
};

RuleResult<void> validate_position(std::string_view text, std::uint64_t line,
                                   std::uint64_t character);
RuleResult<void> validate_range(std::string_view text, const contract::KAPRange& range);
RuleResult<void> validate_range(const TextPositions& positions, const contract::KAPRange& range);

// The range, the selection range, then every child depth first.
RuleResult<void> validate_symbol(const contract::KAPDocumentSymbol& symbol,
                                 const TextPositions& positions);

struct SemanticDocumentText {
    std::string path;
    std::string_view text;
};
// ReadLimitExceeded for the first text over 2 MiB.
RuleResult<void> validate_document_sizes(const std::vector<SemanticDocumentText>& documents);

// Every edit within the text and no two overlapping or starting at the same position.
RuleResult<void> validate_edits(const std::vector<contract::KAPEditorTextEdit>& edits,
                                const TextPositions& positions);
// The item's additional edits together with its main edit.
RuleResult<void> validate_completion(const contract::KAPEditorCompletionItem& item,
                                     const TextPositions& positions);

struct ReadingSnapshot {
    std::string path;
    protocol::Revision revision;
    std::uint64_t overlay_generation = 0;
};

struct ResultContext {
    std::string path;
    nlohmann::json revision;  // {"kind", "value"}
    std::uint64_t overlay_generation = 0;
    nlohmann::json payload;
};

ResultContext result_context(const ReadingSnapshot& snapshot, nlohmann::json payload);

}  // namespace kesto::workspace
