#pragma once

// File-name search ranking: the text fold, the scoring tiers, the fuzzy subsequence score, the
// bounded ranking list, and the tests that keep generated output out of the results.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-workspace/path_rules.h"

namespace kesto::workspace {

struct FileSearchMatch {
    std::string path;  // as offered, not folded
    std::string name;  // after the last "/"
    std::int64_t score = 0;

    friend bool operator==(const FileSearchMatch&, const FileSearchMatch&) = default;
};

// True when the text holds an ASCII capital or a character with the Unicode Uppercase property:
// such a query searches case-sensitively.
bool has_uppercase_letter(std::string_view text);

// Canonical decomposition, combining marks dropped, and (case-insensitive) full lowercasing.
std::string fold_search_text(std::string_view text, bool case_sensitive);

// Scores one candidate against the folded query and places it into the list (kept sorted and no
// longer than `limit`); a matching candidate is counted even when it does not fit.
void score_file_candidate(std::string_view folded_query, std::string_view candidate,
                          bool case_sensitive, std::size_t limit,
                          std::vector<FileSearchMatch>& list, std::uint64_t& matched);

std::optional<std::int64_t> fuzzy_subsequence_score(std::string_view token,
                                                    std::string_view haystack);

// Build output and bundles: "build", "DerivedData", ".build", "target" components and bundle
// extensions.
bool is_generated_path(std::string_view path);

// Whether the file-name walk keeps an entry (and descends into it). `entry` and `root` are
// file-system paths; depth 0 is the walk's root.
bool file_search_entry_filter(std::string_view entry, std::size_t depth, std::string_view root,
                              const GlobSet& workspace_excludes);

}  // namespace kesto::workspace
