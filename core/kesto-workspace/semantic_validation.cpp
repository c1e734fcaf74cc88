#include "kesto-workspace/semantic_validation.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "kesto-support/utf8.h"

namespace kesto::workspace {

namespace {

using Kind = WorkspaceError::Kind;

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

support::Unexpected<WorkspaceError> invalid(const char* message) {
    return fail(Kind::InvalidPath, message);
}

bool before(const contract::KAPPosition& a, const contract::KAPPosition& b) {
    return a.line < b.line || (a.line == b.line && a.character < b.character);
}

std::u16string utf16_of(std::string_view line) {
    std::u16string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        const auto cp = support::decode_utf8_at(line, i);
        i += cp.length;
        if (cp.value > 0xFFFF) {
            const char32_t v = cp.value - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp.value));
        }
    }
    return out;
}

}  // namespace

TextPositions::TextPositions(std::string_view text) {
    std::size_t start = 0;
    while (true) {
        const std::size_t feed = text.find('\n', start);
        std::string_view piece = text.substr(
            start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        lines_.push_back(utf16_of(piece));
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
}

RuleResult<void> TextPositions::validate_position(std::uint64_t line,
                                                  std::uint64_t character) const {
    if (line >= lines_.size()) return invalid("symbol line out of bounds");
    const std::u16string& units = lines_[line];
    if (character > units.size()) return invalid("symbol UTF-16 position out of bounds");
    if (character == units.size()) return {};
    const char16_t unit = units[character];
    if (unit >= 0xDC00 && unit <= 0xDFFF) return invalid("symbol UTF-16 position out of bounds");
    return {};
}

RuleResult<void> validate_position(std::string_view text, std::uint64_t line,
                                   std::uint64_t character) {
    return TextPositions(text).validate_position(line, character);
}

RuleResult<void> validate_range(const TextPositions& positions, const contract::KAPRange& range) {
    if (before(range.end, range.start)) return invalid("invalid symbol range");
    if (auto start = positions.validate_position(range.start.line, range.start.character); !start) {
        return start;
    }
    return positions.validate_position(range.end.line, range.end.character);
}

RuleResult<void> validate_range(std::string_view text, const contract::KAPRange& range) {
    return validate_range(TextPositions(text), range);
}

RuleResult<void> validate_symbol(const contract::KAPDocumentSymbol& symbol,
                                 const TextPositions& positions) {
    if (auto range = validate_range(positions, symbol.range); !range) return range;
    if (auto selection = validate_range(positions, symbol.selectionRange); !selection) {
        return selection;
    }
    for (const auto& child : symbol.children) {
        if (auto checked = validate_symbol(child, positions); !checked) return checked;
    }
    return {};
}

RuleResult<void> validate_document_sizes(const std::vector<SemanticDocumentText>& documents) {
    for (const auto& document : documents) {
        if (document.text.size() > kSemanticDocumentLimit) {
            return support::unexpected(WorkspaceError::read_limit(
                document.path, document.text.size(), kSemanticDocumentLimit));
        }
    }
    return {};
}

RuleResult<void> validate_edits(const std::vector<contract::KAPEditorTextEdit>& edits,
                                const TextPositions& positions) {
    std::vector<contract::KAPRange> ranges;
    ranges.reserve(edits.size());
    for (const auto& edit : edits) {
        const contract::KAPRange& r = edit.range;
        if (r.start.line > kMax32) return invalid("editor line overflow");
        if (r.start.character > kMax32) return invalid("editor character overflow");
        if (r.end.line > kMax32) return invalid("editor line overflow");
        if (r.end.character > kMax32) return invalid("editor character overflow");
        if (auto checked = validate_range(positions, r); !checked) return checked;
        ranges.push_back(r);
    }
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
        if (before(a.start, b.start)) return true;
        if (before(b.start, a.start)) return false;
        return before(a.end, b.end);
    });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const auto& previous = ranges[i - 1];
        const auto& current = ranges[i];
        const bool same_start =
            !before(previous.start, current.start) && !before(current.start, previous.start);
        if (before(current.start, previous.end) || same_start) {
            return invalid("overlapping editor edits");
        }
    }
    return {};
}

RuleResult<void> validate_completion(const contract::KAPEditorCompletionItem& item,
                                     const TextPositions& positions) {
    std::vector<contract::KAPEditorTextEdit> edits = item.additionalEdits;
    if (item.edit) edits.push_back(*item.edit);
    return validate_edits(edits, positions);
}

ResultContext result_context(const ReadingSnapshot& snapshot, nlohmann::json payload) {
    return ResultContext{
        snapshot.path,
        nlohmann::json{{"kind", snapshot.revision.kind}, {"value", snapshot.revision.value}},
        snapshot.overlay_generation, std::move(payload)};
}

}  // namespace kesto::workspace
