#pragma once

// Matching a code reference (a path as a person or a model writes it) against workspace paths:
// exact, trailing part, file name, or a fuzzy match of the same extension.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-protocol/workspace_results.h"

namespace kesto::workspace {

struct ReferenceMatch {
    std::string path;
    protocol::CodeReferenceMatchKind kind = protocol::CodeReferenceMatchKind::Exact;
    std::uint64_t score = 0;

    friend bool operator==(const ReferenceMatch&, const ReferenceMatch&) = default;
};

// `reference` is the normalised reference path, `candidate` a workspace-relative path.
std::optional<ReferenceMatch> match_reference_candidate(std::string_view reference,
                                                        std::string_view candidate);

// Keeps the matches of the best kind present, ordered by score (highest first) and then by path,
// cut to `count`. Returns whether the cut dropped any.
bool rank_reference_matches(std::vector<ReferenceMatch>& matches, std::size_t count);

}  // namespace kesto::workspace
