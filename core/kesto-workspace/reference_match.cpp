#include "kesto-workspace/reference_match.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>

#include "kesto-support/utf8.h"
#include "kesto-workspace/rule_helpers.h"

namespace kesto::workspace {

namespace {

using Kind = protocol::CodeReferenceMatchKind;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string lower(std::string_view text) {
    if (is_ascii(text)) return lower_ascii(text);
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// The last real component; none for "..", "." alone or an empty path.
std::optional<std::string_view> file_name(std::string_view path) {
    while (true) {
        if (path.ends_with("/")) {
            path.remove_suffix(1);
        } else if (path.ends_with("/.")) {
            path.remove_suffix(2);
        } else {
            break;
        }
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == ".." || name == ".") return std::nullopt;
    return name;
}

std::optional<std::string_view> extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<std::uint64_t> fuzzy(std::string_view q, std::string_view t) {
    if (support::count_code_points(q) < 3) return std::nullopt;
    const std::uint64_t extra = t.size() > q.size() ? t.size() - q.size() : 0;
    if (const std::size_t p = t.find(q); p != std::string_view::npos) {
        const std::uint64_t penalty = saturating_add(extra, p);
        return penalty > 10000 ? 0 : 10000 - penalty;
    }
    std::uint64_t points = 0;
    std::size_t from = 0;
    std::optional<std::size_t> previous;
    for (std::size_t i = 0; i < q.size();) {
        const auto cp = support::decode_utf8_at(q, i);
        const std::string_view character = q.substr(i, cp.length);
        i += cp.length;
        const std::size_t at = t.find(character, from);
        if (at == std::string_view::npos) return std::nullopt;
        points = saturating_add(points, previous && at == *previous + character.size() ? 25 : 10);
        if (at == 0 || t[at - 1] == '-' || t[at - 1] == '.' || t[at - 1] == '/' ||
            t[at - 1] == '_') {
            points = saturating_add(points, 8);
        }
        previous = at;
        from = at + character.size();
    }
    return points > extra ? points - extra : 0;
}

int rank_of(Kind kind) {
    return static_cast<int>(kind);
}

}  // namespace

std::optional<ReferenceMatch> match_reference_candidate(std::string_view reference,
                                                        std::string_view candidate) {
    const std::string lower_reference = lower(reference);
    const std::string lower_candidate = lower(candidate);
    const auto match = [&](Kind kind, std::uint64_t score) {
        return ReferenceMatch{std::string(candidate), kind, score};
    };
    if (lower_candidate == lower_reference) return match(Kind::Exact, kMax);
    const bool has_slash = reference.find('/') != std::string_view::npos;
    if (has_slash) {
        const auto ends_with_part = [](std::string_view c, std::string_view r) {
            return c.size() > r.size() && c.ends_with(r) && c[c.size() - r.size() - 1] == '/';
        };
        if (ends_with_part(candidate, reference) ||
            ends_with_part(lower_candidate, lower_reference)) {
            return match(Kind::Suffix, reference.size());
        }
    }
    const auto reference_name = file_name(reference);
    const auto candidate_name = file_name(candidate);
    if (!reference_name || !candidate_name) return std::nullopt;
    if (equal_ignoring_ascii_case(*reference_name, *candidate_name)) {
        return match(Kind::FileName, candidate_name->size());
    }
    const auto reference_extension = extension(*reference_name);
    const auto candidate_extension = extension(*candidate_name);
    if (!reference_extension || !candidate_extension ||
        !equal_ignoring_ascii_case(*reference_extension, *candidate_extension)) {
        return std::nullopt;
    }
    const std::string q = has_slash ? lower_reference : lower(*reference_name);
    const std::string t = has_slash ? lower_candidate : lower(*candidate_name);
    const auto score = fuzzy(q, t);
    if (!score) return std::nullopt;
    return match(Kind::Fuzzy, *score);
}

bool rank_reference_matches(std::vector<ReferenceMatch>& matches, std::size_t count) {
    if (matches.empty()) return false;
    const int best =
        rank_of(std::min_element(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
                    return rank_of(a.kind) < rank_of(b.kind);
                })->kind);
    std::erase_if(matches, [&](const ReferenceMatch& m) { return rank_of(m.kind) != best; });
    std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.path < b.path;
    });
    if (matches.size() <= count) return false;
    matches.resize(count);
    return true;
}

}  // namespace kesto::workspace
