#include "kesto-workspace/content_search.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>

#include "kesto-support/posix.h"
#include "kesto-support/sha256.h"
#include "kesto-support/utf8.h"
#include "kesto-workspace/file_search.h"
#include "kesto-workspace/rule_helpers.h"

namespace kesto::workspace {

namespace {

using Kind = WorkspaceError::Kind;

constexpr std::size_t kMaxQueryCharacters = 256;
constexpr std::uint64_t kMaxContextLines = 20;
constexpr std::size_t kMaxGlobs = 16;
constexpr std::size_t kMaxGlobCharacters = 256;
constexpr int kNestingLimit = 64;
constexpr std::size_t kExcerptLimit = 4096;
constexpr std::size_t kExcerptWindow = 4090;
constexpr std::size_t kContextLimit = 2048;
constexpr std::size_t kContextKept = 2045;
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Unicode versions of the word, digit and space classes (RE2's own are ASCII).
constexpr std::string_view kWordItems = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view kSpaceItems = "\\s\\p{Z}\\x{85}";

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return a * b;
}

RuleResult<void> check_globs(const std::vector<std::string>& globs) {
    if (globs.size() > kMaxGlobs) {
        return fail(Kind::InvalidSearch,
                    "at most " + std::to_string(kMaxGlobs) + " globs are allowed");
    }
    for (const std::string& glob : globs) {
        if (glob.empty() || glob.find('\0') != std::string::npos ||
            support::count_code_points(glob) > kMaxGlobCharacters) {
            return fail(Kind::InvalidSearch, "globs must contain between 1 and 256 characters");
        }
    }
    return {};
}

// Rewrites a user pattern so that \w, \d, \s (and their negations outside classes) are Unicode
// aware, and checks its nesting depth and that it names no line feed or NUL outside a class.
RuleResult<std::string> prepare_pattern(std::string_view pattern) {
    const auto refuse = [](std::string text) { return fail(Kind::InvalidSearch, text); };
    const std::string terminator_text =
        "the pattern names a line feed or NUL byte, which a line-oriented search never matches";
    std::string out;
    out.reserve(pattern.size() + 16);
    int depth = 0;
    bool in_class = false;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\n' || c == '\0') return refuse(terminator_text);
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[i + 1];
            if (e == 'Q') {
                // A quoted run ends at \E or at the end of the pattern.
                const std::size_t stop = pattern.find("\\E", i + 2);
                const std::size_t end = stop == std::string_view::npos ? pattern.size() : stop + 2;
                const std::string_view quoted = pattern.substr(i, end - i);
                if (quoted.find('\n') != std::string_view::npos ||
                    quoted.find('\0') != std::string_view::npos) {
                    return refuse(terminator_text);
                }
                out.append(quoted);
                i = end;
                continue;
            }
            if (!in_class && (e == 'n' || e == '0')) return refuse(terminator_text);
            if (!in_class && e == 'x') {
                // \x0A, \x00, \x{A}, \x{0}: a line feed or NUL spelled in hexadecimal.
                std::size_t j = i + 2;
                std::string digits;
                if (j < pattern.size() && pattern[j] == '{') {
                    const std::size_t close = pattern.find('}', j);
                    if (close != std::string_view::npos)
                        digits = pattern.substr(j + 1, close - j - 1);
                } else {
                    digits = pattern.substr(j, 2);
                }
                if (!digits.empty() && digits.size() <= 8 &&
                    digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                    const unsigned long value = std::strtoul(digits.c_str(), nullptr, 16);
                    if (value == 0x0A || value == 0) return refuse(terminator_text);
                }
            }
            switch (e) {
                case 'w':
                    out += in_class ? std::string(kWordItems) : "[" + std::string(kWordItems) + "]";
                    break;
                case 'W':
                    out += in_class ? "\\W" : "[^" + std::string(kWordItems) + "]";
                    break;
                case 'd':
                    out += "\\p{Nd}";
                    break;
                case 'D':
                    out += "\\P{Nd}";
                    break;
                case 's':
                    out +=
                        in_class ? std::string(kSpaceItems) : "[" + std::string(kSpaceItems) + "]";
                    break;
                case 'S':
                    out += in_class ? "\\S" : "[^" + std::string(kSpaceItems) + "]";
                    break;
                default:
                    out += c;
                    out += e;
                    break;
            }
            i += 2;
            continue;
        }
        if (in_class) {
            if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
                const std::size_t close = pattern.find(":]", i + 2);
                if (close != std::string_view::npos) {
                    out.append(pattern.substr(i, close + 2 - i));
                    i = close + 2;
                    continue;
                }
            }
            if (c == ']') in_class = false;
            out += c;
            ++i;
            continue;
        }
        if (c == '[') {
            in_class = true;
            out += c;
            ++i;
            // A "]" right after the opening (or after "^") is a member.
            if (i < pattern.size() && pattern[i] == '^') out += pattern[i++];
            if (i < pattern.size() && pattern[i] == ']') out += pattern[i++];
            continue;
        }
        if (c == '(') {
            if (++depth > kNestingLimit) {
                return refuse("the pattern nests groups more than " +
                              std::to_string(kNestingLimit) + " levels deep");
            }
        } else if (c == ')') {
            depth = std::max(0, depth - 1);
        }
        out += c;
        ++i;
    }
    return out;
}

std::size_t character_start(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        --at;
    }
    return at;
}

std::uint32_t utf16_units(std::string_view bytes) {
    std::uint64_t units = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto cp = support::decode_utf8_at(bytes, i);
        units += cp.value > 0xFFFF ? 2 : 1;
        i += cp.length;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(units, 0xFFFFFFFFu));
}

std::string_view strip_terminator(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

std::string invalid_utf8_text(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        const auto cp = support::decode_utf8_at(line, at);
        if (cp.value == 0xFFFD && !support::is_valid_utf8(line.substr(at, cp.length))) break;
        at += cp.length;
    }
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "stream did not contain valid UTF-8 (invalid byte at %zu)",
                  at);
    return buffer;
}

// Line feeds in bytes[0, size), eight bytes at a time: a byte of w ^ 0x0A.. is zero exactly where
// a line feed stands, and the expression below sets bit 7 of exactly the zero bytes.
std::uint64_t count_line_feeds(const char* bytes, std::size_t size) {
    constexpr std::uint64_t kFeeds = 0x0A0A0A0A0A0A0A0AULL;
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    std::uint64_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        const std::uint64_t t = word ^ kFeeds;
        const std::uint64_t zero = ~(((t & kLow7) + kLow7) | t | kLow7);
        // One bit 7 per line feed; the multiply adds the eight bytes into the top one.
        count += ((zero >> 7) * 0x0101010101010101ULL) >> 56;
    }
    for (; i < size; ++i) count += bytes[i] == '\n' ? 1 : 0;
    return count;
}

// The first occurrence of a literal of two or more bytes in text[0, size). With AVX2, 32 start
// positions at a time are tested on the literal's first and last byte together, which few
// positions pass, and only those are compared in full; `at` is where the block test stopped.
#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* find_literal_avx2(const char* text, std::size_t size,
                                                              std::string_view literal,
                                                              std::size_t& at) {
    const std::size_t k = literal.size();
    const std::size_t starts = size - k + 1;
    const __m256i first = _mm256_set1_epi8(literal.front());
    const __m256i last = _mm256_set1_epi8(literal.back());
    for (; at + 32 <= starts; at += 32) {
        const __m256i heads = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
        const __m256i tails =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at + k - 1));
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(heads, first), _mm256_cmpeq_epi8(tails, last))));
        while (mask != 0) {
            const char* candidate = text + at + static_cast<unsigned>(__builtin_ctz(mask));
            if (std::memcmp(candidate + 1, literal.data() + 1, k - 2) == 0) return candidate;
            mask &= mask - 1;
        }
    }
    return nullptr;
}
#endif

const char* find_literal(const char* text, std::size_t size, std::string_view literal) {
    const std::size_t k = literal.size();
    if (k > size) return nullptr;
    std::size_t at = 0;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        if (const char* hit = find_literal_avx2(text, size, literal, at)) return hit;
    }
#endif
    // The last few start positions, or every one without the vector instructions.
    return static_cast<const char*>(::memmem(text + at, size - at, literal.data(), k));
}

enum class SinkStep { Continue, Stop };
enum class ContextKind { Before, After };

// Turns matching and context lines into match records within the search's shared limits.
class FileSearchSink {
  public:
    FileSearchSink(const SearchMatcher& matcher, const ContentSearchRequest& request,
                   const ContentSearchTotals& totals, std::string path, SearchRevision revision,
                   bool from_disk, const support::CancellationToken& cancel,
                   support::Deadline deadline, const struct stat* status = nullptr)
        : matcher_(matcher),
          path_(std::move(path)),
          revision_(std::move(revision)),
          status_(status),
          context_lines_(request.context_lines),
          max_matches_(request.limit),
          max_output_bytes_(request.output_bytes),
          matches_before_(totals.matches.size()),
          output_bytes_before_(totals.output_bytes),
          from_disk_(from_disk),
          cancel_(cancel),
          deadline_(deadline) {}

    support::Expected<SinkStep, SearchIoError> matched(std::uint64_t index, std::string_view raw) {
        auto line = common(index, raw);
        if (!line) return support::unexpected(std::move(line).error());
        const std::string_view text = *line;
        pending_after_.clear();
        std::size_t from = 0;
        std::optional<std::size_t> last_end;
        while (from <= text.size()) {
            const auto found = matcher_.find(text, from);
            if (!found) break;
            const auto [s, e] = *found;
            if (s == e && last_end && s == *last_end) {
                from = s + 1;
                continue;
            }
            last_end = e;
            from = s == e ? e + 1 : e;
            if (saturating_add(matches_before_, matches_.size()) >= max_matches_) {
                limit_reason_ = SearchLimitReason::Matches;
                break;
            }
            auto [excerpt, truncated] = make_excerpt(text, s, e);
            std::uint64_t cost = excerpt.size();
            for (const ContextLine& b : before_) cost = saturating_add(cost, b.text.size());
            if (saturating_add(saturating_add(output_bytes_before_, output_bytes_), cost) >
                max_output_bytes_) {
                limit_reason_ = SearchLimitReason::OutputBytes;
                break;
            }
            output_bytes_ = saturating_add(output_bytes_, cost);
            ContentSearchMatch record;
            record.path = path_;
            const auto line_number = static_cast<std::uint32_t>(index);
            record.range.start = {line_number, utf16_units(text.substr(0, s))};
            record.range.end = {line_number, utf16_units(text.substr(0, e))};
            record.line_text = std::move(excerpt);
            record.line_text_truncated = truncated;
            record.before_context.assign(before_.begin(), before_.end());
            record.from_disk = from_disk_;
            record.revision = revision();
            pending_after_.push_back(matches_.size());
            matches_.push_back(std::move(record));
        }
        before_.clear();
        return limit_reason_ ? SinkStep::Stop : SinkStep::Continue;
    }

    support::Expected<SinkStep, SearchIoError> context(ContextKind kind, std::uint64_t index,
                                                       std::string_view raw) {
        auto line = common(index, raw);
        if (!line) return support::unexpected(std::move(line).error());
        ContextLine context_line;
        context_line.line = static_cast<std::uint32_t>(index);
        if (line->size() > kContextLimit) {
            context_line.text.assign(line->substr(0, character_start(*line, kContextKept)));
            context_line.text.append(kEllipsis);
            context_line.truncated = true;
        } else {
            context_line.text.assign(*line);
        }
        if (kind == ContextKind::Before) {
            pending_after_.clear();
            before_.push_back(std::move(context_line));
            while (before_.size() > context_lines_) before_.pop_front();
            return SinkStep::Continue;
        }
        const std::uint64_t cost = saturating_mul(context_line.text.size(), pending_after_.size());
        if (saturating_add(saturating_add(output_bytes_before_, output_bytes_), cost) >
            max_output_bytes_) {
            limit_reason_ = SearchLimitReason::OutputBytes;
            return SinkStep::Stop;
        }
        output_bytes_ = saturating_add(output_bytes_, cost);
        for (std::size_t at : pending_after_) matches_[at].after_context.push_back(context_line);
        return SinkStep::Continue;
    }

    FileSearchOutcome finish(std::optional<SearchIoError> error, std::uint64_t bytes_read) {
        FileSearchOutcome outcome;
        outcome.path = std::move(path_);  // the sink is done once it has its outcome
        outcome.bytes_read = bytes_read;
        // An over-long line, or a reported line that is not UTF-8 (a binary file whose head
        // happens to match), passes the text over instead of failing the whole search.
        if (error &&
            ((error->kind == SearchIoError::Kind::Other && error->text == kLineLimitText) ||
             error->kind == SearchIoError::Kind::InvalidData)) {
            return outcome;
        }
        outcome.matches = std::move(matches_);
        outcome.output_bytes = output_bytes_;
        outcome.limit_reason = limit_reason_;
        outcome.error = std::move(error);
        return outcome;
    }

  private:
    // Most files have no match: their metadata is hashed only once one is found.
    const SearchRevision& revision() {
        if (status_ != nullptr) {
            revision_ = metadata_revision(*status_);
            status_ = nullptr;
        }
        return revision_;
    }

    support::Expected<std::string_view, SearchIoError> common(std::uint64_t index,
                                                              std::string_view raw) const {
        if (cancel_.is_cancelled()) {
            return support::unexpected(
                SearchIoError{SearchIoError::Kind::Interrupted, "search cancelled"});
        }
        if (deadline_.expired()) {
            return support::unexpected(
                SearchIoError{SearchIoError::Kind::TimedOut, "search timed out"});
        }
        if (index > std::numeric_limits<std::uint32_t>::max()) {
            return support::unexpected(
                SearchIoError{SearchIoError::Kind::Other, "search line number exceeds range"});
        }
        const std::string_view line = strip_terminator(raw);
        if (!support::is_valid_utf8(line)) {
            return support::unexpected(
                SearchIoError{SearchIoError::Kind::InvalidData, invalid_utf8_text(line)});
        }
        return line;
    }

    static std::pair<std::string, bool> make_excerpt(std::string_view line, std::size_t s,
                                                     std::size_t e) {
        const std::size_t n = line.size();
        if (n <= kExcerptLimit) return {std::string(line), false};
        const std::size_t middle = (s + e) / 2;
        std::size_t start = middle > 2045 ? std::min(middle - 2045, n) : 0;
        start = character_start(line, start);
        std::size_t end = character_start(line, std::min(start + kExcerptWindow, n));
        if (e > end) {
            end = character_start(line, e);
            start = character_start(line, end > kExcerptWindow ? end - kExcerptWindow : 0);
        }
        std::string text;
        if (start > 0) text.append(kEllipsis);
        text.append(line.substr(start, end - start));
        if (end < n) text.append(kEllipsis);
        return {std::move(text), true};
    }

    const SearchMatcher& matcher_;
    std::string path_;
    SearchRevision revision_;
    const struct stat* status_;
    std::uint64_t context_lines_;
    std::uint64_t max_matches_;
    std::uint64_t max_output_bytes_;
    std::uint64_t matches_before_;
    std::uint64_t output_bytes_before_;
    bool from_disk_;
    const support::CancellationToken& cancel_;
    support::Deadline deadline_;
    std::vector<ContentSearchMatch> matches_;
    std::deque<ContextLine> before_;
    std::vector<std::size_t> pending_after_;
    std::uint64_t output_bytes_ = 0;
    std::optional<SearchLimitReason> limit_reason_;
};

// The line searcher over a buffer that holds whole lines: finds matching lines with one pass of
// the matcher over many lines at once and reports context lines around them.
class LineSearcher {
  public:
    LineSearcher(const SearchMatcher& matcher, FileSearchSink& sink, std::uint64_t context_lines)
        : matcher_(matcher), sink_(sink), context_lines_(context_lines) {}

    // Searches buffer[pos_, end): whole lines, the last one unterminated only when `final`.
    // Returns false when the search stopped (limit or error).
    bool process(std::string_view buffer, std::size_t end, bool final) {
        while (pos_ < end) {
            if (after_remaining_ > 0) {
                const std::size_t line_end = line_end_of(buffer, pos_, end);
                if (!check_length(line_end - pos_)) return false;
                const std::string_view line = buffer.substr(pos_, line_end - pos_);
                const bool matches = matcher_.find(line, 0).has_value();
                if (matches) {
                    if (!report_match(line)) return false;
                    after_remaining_ = context_lines_;
                } else {
                    if (!report(sink_.context(ContextKind::After, line_index_, line))) return false;
                    --after_remaining_;
                }
                advance(line_end);
                continue;
            }
            const auto found = matcher_.find(buffer.substr(0, end), pos_, end);
            const bool unterminated_tail = final && end > 0 && buffer[end - 1] != '\n';
            if (!found || (found->first == end && !unterminated_tail)) {
                // No match in the rest: check its line lengths and move on; the line count
                // matters only to lines that later input may report.
                return skip_lines(buffer, end, !final);
            }
            const std::size_t line_start = line_start_of(buffer, found->first);
            if (!skip_lines(buffer, line_start)) return false;
            const std::size_t line_end = line_end_of(buffer, line_start, end);
            if (!check_length(line_end - line_start)) return false;
            if (context_lines_ > 0 && !report_before(buffer, line_start)) return false;
            if (!report_match(buffer.substr(line_start, line_end - line_start))) return false;
            after_remaining_ = context_lines_;
            advance(line_end);
        }
        return true;
    }

    // Bytes of the buffer before this offset may be dropped: keeps the lines that may still
    // become before-context.
    std::size_t keep_from(std::string_view buffer) const {
        std::size_t keep = pos_;
        for (std::uint64_t i = 0; i < context_lines_ && keep > reported_end_; ++i) {
            keep = line_start_of(buffer, keep - 1);
        }
        return std::max(keep, reported_end_);
    }

    void shift(std::size_t dropped) {
        pos_ -= dropped;
        reported_end_ = reported_end_ > dropped ? reported_end_ - dropped : 0;
    }

    std::size_t position() const { return pos_; }
    const std::optional<SearchIoError>& error() const { return error_; }

  private:
    static std::size_t line_start_of(std::string_view buffer, std::size_t at) {
        if (at == 0) return 0;
        const void* hit = memrchr(buffer.data(), '\n', at);
        return hit == nullptr ? 0 : static_cast<const char*>(hit) - buffer.data() + 1;
    }

    static std::size_t line_end_of(std::string_view buffer, std::size_t from, std::size_t end) {
        const void* hit = std::memchr(buffer.data() + from, '\n', end - from);
        return hit == nullptr ? end : static_cast<const char*>(hit) - buffer.data() + 1;
    }

    bool check_length(std::size_t length) {
        if (length <= kSearchLineLimit) return true;
        error_ = SearchIoError{SearchIoError::Kind::Other, std::string(kLineLimitText)};
        return false;
    }

    bool skip_lines(std::string_view buffer, std::size_t until, bool count = true) {
        // Every line must fit the limit: the last line feed within each limit-sized window shows
        // that all lines up to it do.
        const char* p = buffer.data() + pos_;
        const char* const stop = buffer.data() + until;
        while (p < stop) {
            const auto left = static_cast<std::size_t>(stop - p);
            const void* last = memrchr(p, '\n', std::min(left, kSearchLineLimit));
            if (last == nullptr) {
                if (left > kSearchLineLimit) return check_length(left);
                break;
            }
            p = static_cast<const char*>(last) + 1;
        }
        if (count) {
            line_index_ += count_line_feeds(buffer.data() + pos_, until - pos_);
            if (until > pos_ && buffer[until - 1] != '\n') ++line_index_;
        }
        pos_ = until;
        return true;
    }

    bool report_before(std::string_view buffer, std::size_t line_start) {
        // Up to context_lines_ lines before the match that were not reported yet.
        std::vector<std::size_t> starts;
        std::size_t at = line_start;
        while (starts.size() < context_lines_ && at > reported_end_) {
            at = line_start_of(buffer, at - 1);
            starts.push_back(at);
        }
        std::size_t end = line_start;
        std::vector<std::pair<std::size_t, std::size_t>> lines;
        for (std::size_t start : starts) {
            lines.emplace_back(start, end);
            end = start;
        }
        std::uint64_t index = line_index_ - lines.size();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it, ++index) {
            const auto step = sink_.context(ContextKind::Before, index,
                                            buffer.substr(it->first, it->second - it->first));
            if (!report(step)) return false;
        }
        return true;
    }

    bool report_match(std::string_view line) { return report(sink_.matched(line_index_, line)); }

    bool report(const support::Expected<SinkStep, SearchIoError>& step) {
        if (!step) {
            error_ = step.error();
            return false;
        }
        return *step == SinkStep::Continue;
    }

    void advance(std::size_t line_end) {
        pos_ = line_end;
        reported_end_ = line_end;
        ++line_index_;
    }

    const SearchMatcher& matcher_;
    FileSearchSink& sink_;
    std::uint64_t context_lines_;
    std::size_t pos_ = 0;
    std::size_t reported_end_ = 0;
    std::uint64_t line_index_ = 0;
    std::uint64_t after_remaining_ = 0;
    std::optional<SearchIoError> error_;
};

std::optional<SearchIoError> reader_check(const support::CancellationToken& cancel,
                                          const support::Deadline& deadline) {
    if (cancel.is_cancelled()) {
        return SearchIoError{SearchIoError::Kind::Interrupted, "search cancelled"};
    }
    if (deadline.expired()) return SearchIoError{SearchIoError::Kind::TimedOut, "search timed out"};
    return std::nullopt;
}

// `path` equals `folder` or lies below it, by whole components.
bool at_or_below(std::string_view path, std::string_view folder) {
    return path == folder ||
           (path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
            path[folder.size()] == '/');
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> SearchMatcher::find(std::string_view text,
                                                                       std::size_t from,
                                                                       std::size_t end) const {
    if (from > end || end > text.size()) return std::nullopt;
    if (literal_) {
        // A plain case-sensitive literal: a substring search beats the automaton.
        const void* hit = literal_->size() == 1
                              ? std::memchr(text.data() + from, literal_->front(), end - from)
                              : find_literal(text.data() + from, end - from, *literal_);
        if (hit == nullptr) return std::nullopt;
        const auto s = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        return std::make_pair(s, s + literal_->size());
    }
    re2::StringPiece groups[2];
    const re2::StringPiece whole(text.data(), end);
    const int count = whole_word_ ? 2 : 1;
    if (!regex_->Match(whole, from, end, RE2::UNANCHORED, groups, count)) return std::nullopt;
    const re2::StringPiece& match = groups[count - 1];
    const auto s = static_cast<std::size_t>(match.data() - text.data());
    return std::make_pair(s, s + match.size());
}

RuleResult<void> validate_search_request(const ContentSearchRequest& request) {
    if (support::count_code_points(request.query) > kMaxQueryCharacters) {
        return fail(Kind::InvalidSearch, "query must contain at most 256 characters");
    }
    if (request.context_lines > kMaxContextLines) {
        return fail(Kind::InvalidSearch,
                    "context lines must not exceed " + std::to_string(kMaxContextLines));
    }
    if (auto include = check_globs(request.include_globs); !include) return include;
    return check_globs(request.exclude_globs);
}

RuleResult<std::shared_ptr<const SearchMatcher>> build_search_matcher(
    const ContentSearchRequest& request) {
    const bool regex = request.mode && *request.mode == contract::KAPWorkspaceSearchMode::regex;
    std::string pattern;
    if (regex) {
        auto prepared = prepare_pattern(request.query);
        if (!prepared) return support::unexpected(std::move(prepared).error());
        pattern = std::move(*prepared);
    } else {
        if (request.query.find('\n') != std::string::npos ||
            request.query.find('\0') != std::string::npos) {
            return fail(Kind::InvalidSearch,
                        "the pattern names a line feed or NUL byte, which a line-oriented search "
                        "never matches");
        }
        pattern = RE2::QuoteMeta(request.query);
    }
    bool insensitive = false;
    switch (request.case_mode) {
        case contract::KAPWorkspaceSearchCaseMode::sensitive:
            break;
        case contract::KAPWorkspaceSearchCaseMode::insensitive:
            insensitive = true;
            break;
        case contract::KAPWorkspaceSearchCaseMode::smart:
            insensitive = !has_uppercase_letter(request.query);
            break;
    }
    std::string full = "(?m)";
    if (request.whole_word) {
        const std::string word(kWordItems);
        full += "(?:^|[^" + word + "])(" + pattern + ")(?:$|[^" + word + "])";
    } else {
        full += pattern;
    }
    RE2::Options options;
    options.set_log_errors(false);
    options.set_never_nl(true);
    options.set_case_sensitive(!insensitive);
    // Program and lazy-automaton cache together: 1 MiB of program and 2 MiB of cache.
    options.set_max_mem(3 << 20);
    auto compiled = std::make_shared<const re2::RE2>(full, options);
    if (!compiled->ok()) return fail(Kind::InvalidSearch, compiled->error());
    auto matcher = std::make_shared<SearchMatcher>();
    matcher->regex_ = std::move(compiled);
    matcher->whole_word_ = request.whole_word;
    if (!regex && !insensitive && !request.whole_word && !request.query.empty()) {
        matcher->literal_ = request.query;
    }
    return std::shared_ptr<const SearchMatcher>(std::move(matcher));
}

bool content_search_candidate(std::string_view path, std::string_view scope, const GlobSet& include,
                              const GlobSet& exclude, const GlobSet& workspace_excludes) {
    if (!scope.empty() && !at_or_below(path, scope)) return false;
    if (workspace_excludes.matches(path) || is_sensitive_path(path)) return false;
    if (!include.empty() && !include.matches(path)) return false;
    return !exclude.matches(path);
}

bool content_walk_scope_filter(std::string_view entry, std::string_view root,
                               std::string_view scope) {
    const auto relative = relative_below_root(entry, root);
    if (!relative) return false;
    if (scope.empty()) return true;
    const std::string_view r = *relative;
    // The root, the scope and what lies below it, and the folders on the way down to it.
    return r.empty() || at_or_below(r, scope) || (scope.size() > r.size() && at_or_below(scope, r));
}

SearchRevision metadata_revision(const struct stat& status) {
    char text[160];
    std::snprintf(
        text, sizeof text, "%" PRIu64 ":%" PRIu64 ":%" PRId64 ":%" PRId64 ":%" PRId64,
        static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
        static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
        static_cast<std::int64_t>(status.st_mtim.tv_nsec));
    return SearchRevision{"metadataHash", "sha256:" + support::sha256_hex(text)};
}

FileSearchOutcome search_text(const SearchMatcher& matcher, std::string_view text, std::string path,
                              SearchRevision revision, const ContentSearchRequest& request,
                              const ContentSearchTotals& totals,
                              const support::CancellationToken& cancel,
                              support::Deadline deadline) {
    FileSearchSink sink(matcher, request, totals, std::move(path), std::move(revision), false,
                        cancel, deadline);
    if (auto stop = reader_check(cancel, deadline)) return sink.finish(std::move(stop), 0);
    const std::uint64_t delivered = text.size();
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    LineSearcher searcher(matcher, sink, request.context_lines);
    searcher.process(text, text.size(), true);
    return sink.finish(searcher.error(), delivered);
}

namespace {

// No size known: only a read of nothing ends the file.
constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

// Streams an open descriptor through the searcher. With the size its metadata gave, a short read
// that reaches that size ends the file without one more read to see the end.
FileSearchOutcome search_descriptor(const SearchMatcher& matcher, int fd, FileSearchSink& sink,
                                    std::uint64_t context_lines, std::uint64_t known_size,
                                    const support::CancellationToken& cancel,
                                    support::Deadline deadline) {
    LineSearcher searcher(matcher, sink, context_lines);
    // Kept per thread across files: a fresh zero-filled buffer per file costs more than the search.
    thread_local std::string buffer;
    std::size_t filled = 0;
    std::uint64_t delivered = 0;
    bool eof = false;
    while (!eof) {
        if (auto stop = reader_check(cancel, deadline))
            return sink.finish(std::move(stop), delivered);
        // Drop what no later line can need, then read more behind it.
        const std::size_t keep = searcher.keep_from(std::string_view(buffer.data(), filled));
        if (keep > 0) {
            std::memmove(buffer.data(), buffer.data() + keep, filled - keep);
            filled -= keep;
            searcher.shift(keep);
        }
        if (buffer.size() < filled + kReadChunk) buffer.resize(filled + kReadChunk);
        const ssize_t got = ::read(fd, buffer.data() + filled, kReadChunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return sink.finish(
                SearchIoError{SearchIoError::Kind::Other, support::errno_text(errno)}, delivered);
        }
        delivered = saturating_add(delivered, static_cast<std::uint64_t>(got));
        const std::size_t old = filled;
        filled += static_cast<std::size_t>(got);
        if (got == 0 || (delivered == known_size && static_cast<std::size_t>(got) < kReadChunk)) {
            eof = true;
        }
        if (const void* nul = std::memchr(buffer.data() + old, '\0', filled - old)) {
            filled = static_cast<const char*>(nul) - buffer.data();
            eof = true;
        }
        const std::string_view view(buffer.data(), filled);
        std::size_t end = filled;
        if (!eof) {
            const void* last =
                memrchr(buffer.data() + searcher.position(), '\n', filled - searcher.position());
            end = last == nullptr ? searcher.position()
                                  : static_cast<const char*>(last) - buffer.data() + 1;
            if (filled - end > kSearchLineLimit) {
                return sink.finish(
                    SearchIoError{SearchIoError::Kind::Other, std::string(kLineLimitText)},
                    delivered);
            }
        }
        if (!searcher.process(view, end, eof)) break;
    }
    // A file with long lines and many context lines may have grown the buffer: give that back.
    if (buffer.size() > 4 * kReadChunk) std::string().swap(buffer);
    return sink.finish(searcher.error(), delivered);
}

}  // namespace

FileSearchOutcome search_file(const SearchMatcher& matcher, int fd, std::string path,
                              SearchRevision revision, const ContentSearchRequest& request,
                              const ContentSearchTotals& totals,
                              const support::CancellationToken& cancel,
                              support::Deadline deadline) {
    FileSearchSink sink(matcher, request, totals, std::move(path), std::move(revision), true,
                        cancel, deadline);
    return search_descriptor(matcher, fd, sink, request.context_lines, kUnknownSize, cancel,
                             deadline);
}

FileSearchOutcome search_file(const SearchMatcher& matcher, int fd, std::string path,
                              const struct stat& status, const ContentSearchRequest& request,
                              const ContentSearchTotals& totals,
                              const support::CancellationToken& cancel,
                              support::Deadline deadline) {
    FileSearchSink sink(matcher, request, totals, std::move(path), SearchRevision{}, true, cancel,
                        deadline, &status);
    const std::uint64_t size =
        status.st_size >= 0 ? static_cast<std::uint64_t>(status.st_size) : kUnknownSize;
    return search_descriptor(matcher, fd, sink, request.context_lines, size, cancel, deadline);
}

RuleResult<void> merge_file_outcome(ContentSearchTotals& totals, FileSearchOutcome outcome,
                                    const support::CancellationToken& cancel) {
    const auto append = [&]() {
        totals.matches.insert(totals.matches.end(),
                              std::make_move_iterator(outcome.matches.begin()),
                              std::make_move_iterator(outcome.matches.end()));
        totals.output_bytes = saturating_add(totals.output_bytes, outcome.output_bytes);
    };
    if (outcome.error) {
        if (cancel.is_cancelled()) {
            return support::unexpected(WorkspaceError::bare(Kind::Cancelled));
        }
        if (outcome.error->kind == SearchIoError::Kind::TimedOut) {
            append();
            if (!totals.limit_reason) {
                totals.truncated = true;
                totals.limit_reason = SearchLimitReason::WallTime;
            }
            return {};
        }
        return support::unexpected(WorkspaceError::io(outcome.path, outcome.error->text));
    }
    append();
    if (outcome.limit_reason && !totals.limit_reason) {
        totals.limit_reason = outcome.limit_reason;
        totals.truncated = true;
    }
    return {};
}

RuleResult<bool> check_file_deadline(ContentSearchTotals& totals,
                                     const support::CancellationToken& cancel,
                                     support::Deadline deadline) {
    if (cancel.is_cancelled()) return support::unexpected(WorkspaceError::bare(Kind::Cancelled));
    if (deadline.expired()) {
        if (!totals.limit_reason) {
            totals.truncated = true;
            totals.limit_reason = SearchLimitReason::WallTime;
        }
        return true;
    }
    return false;
}

RuleResult<void> check_search_start(const support::CancellationToken& cancel,
                                    support::Deadline deadline, std::string_view scope) {
    if (cancel.is_cancelled()) return support::unexpected(WorkspaceError::bare(Kind::Cancelled));
    if (deadline.expired()) {
        return support::unexpected(WorkspaceError::io(std::string(scope), "search timed out"));
    }
    return {};
}

}  // namespace kesto::workspace
