#include "kesto-language-service/editor.h"

#include <unicode/uchar.h>

#include <vector>

#include "kesto-language-service/text_limits.h"

namespace kesto::lsp::editor {

using nlohmann::json;
using support::Expected;
using support::unexpected;
using Kind = LanguageServiceError::Kind;

namespace {

// One decoded character: its code point and byte length (invalid bytes count as one unit each).
struct Char {
    char32_t code = 0;
    std::size_t length = 1;
};

Char decode_at(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 1;
    if (i + length > text.size()) length = 1;
    char32_t code = length == 1   ? c
                    : length == 2 ? (c & 0x1F)
                    : length == 3 ? (c & 0x0F)
                                  : (c & 0x07);
    for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return {code, length};
}

bool word_character(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::optional<contract::KAPRange> read_range(const json& value) {
    try {
        contract::KAPRange range;
        range.start = {value.at("start").at("line").get<std::uint64_t>(),
                       value.at("start").at("character").get<std::uint64_t>()};
        range.end = {value.at("end").at("line").get<std::uint64_t>(),
                     value.at("end").at("character").get<std::uint64_t>()};
        return range;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

bool not_after(const contract::KAPPosition& a, const contract::KAPPosition& b) {
    return a.line < b.line || (a.line == b.line && a.character <= b.character);
}

}  // namespace

Expected<contract::KAPRange, LanguageServiceError> completion_range(std::string_view text,
                                                                    std::uint32_t line,
                                                                    std::uint32_t character) {
    std::size_t start = 0;
    for (std::uint32_t n = 0; n < line; ++n) {
        const auto feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            return unexpected(LanguageServiceError{Kind::InvalidWorkspacePath, "completion line"});
        }
        start = feed + 1;
    }
    auto piece = text.substr(start);
    piece = piece.substr(0, piece.find('\n'));
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);

    std::vector<std::pair<std::size_t, std::uint32_t>> marks = {{0, 0}};  // byte offset, units
    std::optional<std::size_t> offset =
        character == 0 ? std::optional<std::size_t>(0) : std::nullopt;
    std::uint32_t units = 0;
    for (std::size_t i = 0; i < piece.size() && !offset;) {
        const auto c = decode_at(piece, i);
        units += c.code > 0xFFFF ? 2 : 1;
        i += c.length;
        marks.push_back({i, units});
        if (units == character) offset = i;
        if (units > character) break;
    }
    if (!offset)
        return unexpected(
            LanguageServiceError{Kind::InvalidWorkspacePath, "completion UTF-16 position"});

    // Walk back over word characters.
    std::size_t mark = marks.size() - 1;
    while (marks[mark].first != *offset) --mark;
    while (mark > 0) {
        const auto previous = marks[mark - 1].first;
        if (!word_character(decode_at(piece, previous).code)) break;
        --mark;
    }
    return contract::KAPRange{{line, marks[mark].second}, {line, character}};
}

std::optional<std::string> plain_documentation(const std::optional<json>& documentation) {
    if (!documentation) return std::nullopt;
    if (documentation->is_string())
        return cut_bytes(documentation->get<std::string>(), kDocumentationBytes);
    if (documentation->is_object() && documentation->contains("value") &&
        (*documentation)["value"].is_string()) {
        return cut_bytes((*documentation)["value"].get<std::string>(), kDocumentationBytes);
    }
    return std::nullopt;
}

Expected<contract::KAPEditorCompletionItem, LanguageServiceError> normalize_completion(
    const CompletionItem& item, std::string handle, const contract::KAPRange& default_range,
    bool resolved) {
    if (item.label.empty())
        return unexpected(LanguageServiceError{Kind::ProtocolFailed, "empty completion label"});
    std::optional<std::string> reason;
    if (item.raw.is_object() && item.raw.contains("command")) {
        reason = "This completion requires an unsupported command.";
    }
    if (item.insert_text_format && *item.insert_text_format != 1 && *item.insert_text_format != 2) {
        reason = "This completion uses an unsupported text format.";
    }
    contract::KAPEditorTextEdit edit;
    if (item.text_edit && item.text_edit->is_object()) {
        const auto& e = *item.text_edit;
        edit.newText = e.value("newText", std::string());
        if (e.contains("range")) {
            edit.range = read_range(e["range"]).value_or(default_range);
        } else {
            const auto insert = e.contains("insert") ? read_range(e["insert"]) : std::nullopt;
            const auto replace = e.contains("replace") ? read_range(e["replace"]) : std::nullopt;
            edit.range = replace.value_or(default_range);
            const bool consistent = insert && replace && insert->start == replace->start &&
                                    not_after(insert->end, replace->end);
            if (!consistent) reason = "Invalid completion edit ranges.";
        }
    } else {
        edit.newText = item.insert_text.value_or(item.label);
        edit.range = default_range;
    }
    const auto& additional = item.additional_text_edits;
    const std::size_t count = additional ? additional->size() : 0;
    std::size_t additional_bytes = 0;
    if (additional) {
        for (const auto& e : *additional) additional_bytes += e.new_text.size();
    }
    if (count > kAdditionalEdits || edit.newText.size() > kEditTextBytes ||
        additional_bytes > kEditTextBytes) {
        return unexpected(LanguageServiceError{Kind::OutputLimitExceeded, {}});
    }
    contract::KAPEditorCompletionItem out;
    out.handle = std::move(handle);
    out.label = cut_bytes(item.label, kLabelBytes);
    out.detail = cut_bytes(item.detail, kDetailBytes);
    out.documentation = plain_documentation(item.documentation);
    out.sortText = cut_bytes(item.sort_text, kSortTextBytes);
    out.filterText = cut_bytes(item.filter_text, kSortTextBytes);
    out.insertFormat = item.insert_text_format == 2u ? contract::KAPEditorInsertFormat::snippet
                                                     : contract::KAPEditorInsertFormat::plain;
    out.edit = std::move(edit);
    if (additional) {
        for (const auto& e : *additional) {
            out.additionalEdits.push_back({{{e.range.start.line, e.range.start.character},
                                            {e.range.end.line, e.range.end.character}},
                                           e.new_text});
        }
    }
    out.resolved = resolved;
    out.unavailableReason = std::move(reason);
    return out;
}

}  // namespace kesto::lsp::editor
