#include "kesto-workspace/file_search.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <limits>

#include "kesto-support/utf8.h"
#include "kesto-workspace/rule_helpers.h"

namespace kesto::workspace {

namespace {

using Score = std::int64_t;

Score add(Score a, Score b) {
    Score out;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<Score>::max() : std::numeric_limits<Score>::min();
    }
    return out;
}

Score sub(Score a, Score b) {
    Score out;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<Score>::max() : std::numeric_limits<Score>::min();
    }
    return out;
}

Score characters(std::string_view text) {
    return static_cast<Score>(support::count_code_points(text));
}

std::string_view name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Characters before the first occurrence of `needle`, or none.
std::optional<Score> find_characters(std::string_view haystack, std::string_view needle) {
    const std::size_t at = haystack.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return characters(haystack.substr(0, at));
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = support::decode_utf8_at(text, i);
        out.push_back(cp.value);
        i += cp.length;
    }
    return out;
}

bool is_mark(UChar32 c) {
    const std::int8_t type = u_charType(c);
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK ||
           type == U_ENCLOSING_MARK;
}

bool sorts_after(const FileSearchMatch& entry, Score score, std::string_view name,
                 std::string_view path) {
    if (entry.score != score) return entry.score < score;
    if (entry.name != name) return std::string_view(entry.name) > name;
    return std::string_view(entry.path) > path;
}

}  // namespace

bool has_uppercase_letter(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = support::decode_utf8_at(text, i);
        if (u_hasBinaryProperty(static_cast<UChar32>(cp.value), UCHAR_UPPERCASE)) return true;
        i += cp.length;
    }
    return false;
}

std::string fold_search_text(std::string_view text, bool case_sensitive) {
    if (is_ascii(text)) return case_sensitive ? std::string(text) : lower_ascii(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(source, status) : source;
    if (U_FAILURE(status)) decomposed = source;
    icu::UnicodeString folded;
    for (std::int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        i = decomposed.moveIndex32(i, 1);
        if (is_mark(c)) continue;
        if (case_sensitive) {
            folded.append(c);
            continue;
        }
        UChar single[2];
        std::int32_t length = 0;
        U16_APPEND_UNSAFE(single, length, c);
        UChar lowered[8];
        UErrorCode lower_status = U_ZERO_ERROR;
        const std::int32_t n = u_strToLower(lowered, 8, single, length, "", &lower_status);
        if (U_SUCCESS(lower_status)) {
            folded.append(lowered, n);
        } else {
            folded.append(c);
        }
    }
    std::string out;
    folded.toUTF8String(out);
    return out;
}

std::optional<Score> fuzzy_subsequence_score(std::string_view token, std::string_view haystack) {
    const std::vector<char32_t> t = code_points(token);
    const std::vector<char32_t> h = code_points(haystack);
    if (t.empty() || t.size() > h.size()) return std::nullopt;
    std::vector<std::size_t> positions;
    positions.reserve(t.size());
    std::size_t from = 0;
    for (char32_t c : t) {
        while (from < h.size() && h[from] != c) ++from;
        if (from == h.size()) return std::nullopt;
        positions.push_back(from++);
    }
    const Score k = static_cast<Score>(t.size());
    const Score first = static_cast<Score>(positions.front());
    const Score gaps = static_cast<Score>(positions.back()) - first + 1 - k;
    Score adjacent = 0;
    Score boundary = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (i > 0 && positions[i] == positions[i - 1] + 1) ++adjacent;
        const std::size_t p = positions[i];
        if (p == 0) {
            ++boundary;
        } else {
            const char32_t before = h[p - 1];
            if (before == U' ' || before == U'-' || before == U'.' || before == U'/' ||
                before == U'_') {
                ++boundary;
            }
        }
    }
    return 8000 - 25 * gaps - 3 * first - static_cast<Score>(h.size()) + 20 * adjacent +
           35 * boundary;
}

void score_file_candidate(std::string_view folded_query, std::string_view candidate,
                          bool case_sensitive, std::size_t limit,
                          std::vector<FileSearchMatch>& list, std::uint64_t& matched) {
    std::optional<Score> score;
    if (folded_query.empty()) {
        score = 0;
    } else {
        const std::string folded = fold_search_text(candidate, case_sensitive);
        const std::string_view q = folded_query;
        const std::string_view p = folded;
        const std::string_view n = name_of(p);
        const Score P = std::min<Score>(characters(p), 2000);
        const Score Q = characters(q);
        const Score N = characters(n);
        const Score L = characters(p);
        std::optional<Score> whole;
        if (n == q) {
            whole = 50000 - P;
        } else if (p == q) {
            whole = 49000 - P;
        } else if (n.starts_with(q)) {
            whole = 45000 + Q - N - P;
        } else if (auto u = find_characters(n, q)) {
            whole = 42000 - 10 * *u - P;
        } else if (p.starts_with(q)) {
            whole = 39000 + Q - L;
        } else if (auto u2 = find_characters(p, q)) {
            whole = 36000 - 5 * *u2 - P;
        }
        // Token tiers over the white-space separated parts of the query.
        std::optional<Score> tokens;
        Score total = 0;
        bool any = false;
        bool complete = true;
        std::size_t i = 0;
        while (i < q.size() && complete) {
            auto cp = support::decode_utf8_at(q, i);
            if (support::is_unicode_white_space(cp.value)) {
                i += cp.length;
                continue;
            }
            std::size_t end = i;
            while (end < q.size()) {
                cp = support::decode_utf8_at(q, end);
                if (support::is_unicode_white_space(cp.value)) break;
                end += cp.length;
            }
            const std::string_view t = q.substr(i, end - i);
            i = end;
            any = true;
            std::optional<Score> token;
            if (n == t) {
                token = 20000;
            } else if (n.starts_with(t)) {
                token = 18000 + characters(t) - N;
            } else if (auto u = find_characters(n, t)) {
                token = 16000 - 5 * *u;
            } else if (auto fuzzy = fuzzy_subsequence_score(t, n)) {
                token = add(2000, *fuzzy);
            } else if (auto u3 = find_characters(p, t)) {
                token = 13000 - 3 * *u3;
            } else {
                token = fuzzy_subsequence_score(t, p);
            }
            if (!token) {
                complete = false;
            } else {
                total = add(total, *token);
            }
        }
        if (any && complete) tokens = sub(total, P);
        if (tokens) {
            score = whole ? std::max(*whole, *tokens) : *tokens;
        } else {
            score = whole;
        }
    }
    if (!score) return;
    if (matched != std::numeric_limits<std::uint64_t>::max()) ++matched;
    const std::string_view name = name_of(candidate);
    std::size_t at = 0;
    while (at < list.size() && !sorts_after(list[at], *score, name, candidate)) ++at;
    if (at >= limit) return;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at),
                FileSearchMatch{std::string(candidate), std::string(name), *score});
    if (list.size() > limit) list.pop_back();
}

bool is_generated_path(std::string_view path) {
    static constexpr std::array<std::string_view, 4> kFolders = {"build", "DerivedData", ".build",
                                                                 "target"};
    static constexpr std::array<std::string_view, 7> kBundles = {
        "app", "bundle", "xcassets", "framework", "xcodeproj", "playground", "xcworkspace"};
    bool generated = false;
    for_each_component(path, [&](std::string_view c) {
        if (std::find(kFolders.begin(), kFolders.end(), c) != kFolders.end()) {
            generated = true;
        } else if (const std::size_t dot = c.rfind('.');
                   c != ".." && dot != std::string_view::npos && dot != 0) {
            const std::string_view extension = c.substr(dot + 1);
            generated = std::any_of(kBundles.begin(), kBundles.end(), [&](std::string_view b) {
                return equal_ignoring_ascii_case(extension, b);
            });
        }
        return !generated;
    });
    return generated;
}

bool file_search_entry_filter(std::string_view entry, std::size_t depth, std::string_view root,
                              const GlobSet& workspace_excludes) {
    if (depth == 0) return true;
    const auto below = relative_below_root(entry, root);
    if (!below || below->empty()) return false;
    const std::string& relative = *below;
    if (!validate_relative_path(relative, false)) return false;
    return !workspace_excludes.matches(relative) && !is_sensitive_path(relative) &&
           !is_generated_path(relative);
}

}  // namespace kesto::workspace
