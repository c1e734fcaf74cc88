// Completion items as the editor gets them: one bounded record per server item with exactly one
// edit, the extra edits, a plain-or-snippet flag and, when the item cannot be applied as sent, a
// reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-language-service/language_service_error.h"
#include "kesto-language-service/lsp_types.h"
#include "kesto-support/expected.h"

namespace kesto::lsp::editor {

inline constexpr std::size_t kLabelBytes = 1024;
inline constexpr std::size_t kDetailBytes = 4096;
inline constexpr std::size_t kDocumentationBytes = 16384;
inline constexpr std::size_t kSortTextBytes = 1024;
inline constexpr std::size_t kEditTextBytes = 131072;
inline constexpr std::size_t kAdditionalEdits = 128;

// The default replacement range at a completion position: back over the word before it.
support::Expected<contract::KAPRange, LanguageServiceError> completion_range(
    std::string_view text, std::uint32_t line, std::uint32_t character);

support::Expected<contract::KAPEditorCompletionItem, LanguageServiceError> normalize_completion(
    const CompletionItem& item, std::string handle, const contract::KAPRange& default_range,
    bool resolved);

// A plain text or the value of a markup content, cut to 16384 bytes.
std::optional<std::string> plain_documentation(const std::optional<nlohmann::json>& documentation);

}  // namespace kesto::lsp::editor
