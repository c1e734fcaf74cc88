#include "kesto-workspace/content_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kesto-support/posix.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::workspace {
namespace {

using contract::KAPWorkspaceSearchCaseMode;
using contract::KAPWorkspaceSearchMode;
using testing::TempFolder;

ContentSearchRequest request_for(std::string query, bool regex = false) {
    ContentSearchRequest request;
    request.query = std::move(query);
    request.mode = regex ? KAPWorkspaceSearchMode::regex : KAPWorkspaceSearchMode::literal;
    request.limit = 1000;
    request.output_bytes = 1 << 24;
    return request;
}

std::shared_ptr<const SearchMatcher> matcher_for(const ContentSearchRequest& request) {
    auto matcher = build_search_matcher(request);
    EXPECT_TRUE(matcher) << matcher.error().text();
    return *matcher;
}

struct Searched {
    ContentSearchTotals totals;
    RuleResult<void> merged;
};

Searched search_overlay(const ContentSearchRequest& request, std::string_view text,
                        const support::CancellationToken& cancel = support::CancellationToken(),
                        support::Deadline deadline = support::Deadline::never()) {
    Searched result;
    auto matcher = matcher_for(request);
    auto outcome = search_text(*matcher, text, "f.txt", SearchRevision{"bufferRevision", 3},
                               request, result.totals, cancel, deadline);
    result.merged = merge_file_outcome(result.totals, std::move(outcome), cancel);
    return result;
}

std::vector<std::uint32_t> match_lines(const ContentSearchTotals& totals) {
    std::vector<std::uint32_t> lines;
    for (const auto& m : totals.matches) lines.push_back(m.range.start.line);
    return lines;
}

std::vector<std::uint32_t> context_lines(const std::vector<ContextLine>& lines) {
    std::vector<std::uint32_t> out;
    for (const auto& l : lines) out.push_back(l.line);
    return out;
}

std::string numbered_lines(int count, const std::vector<int>& matching) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        const bool hit = std::find(matching.begin(), matching.end(), i) != matching.end();
        text += (hit ? "needle " : "line ") + std::to_string(i) + "\n";
    }
    return text;
}

TEST(ContentSearchRequestLimits, AreCheckedInOrderWithTheirTexts) {
    struct Case {
        std::function<void(ContentSearchRequest&)> change;
        std::string failure;  // empty: accepted
    };
    const std::string prefix = "invalid search expression: ";
    std::string two_byte_query;
    for (int i = 0; i < 256; ++i) two_byte_query += "\xC3\xA9";
    const std::vector<Case> cases = {
        {[](auto& r) { r.query = std::string(256, 'a'); }, ""},
        {[&](auto& r) { r.query = two_byte_query; }, ""},
        {[](auto& r) { r.query = std::string(257, 'a'); },
         "query must contain at most 256 characters"},
        {[](auto& r) { r.context_lines = 20; }, ""},
        {[](auto& r) { r.context_lines = 21; }, "context lines must not exceed 20"},
        {[](auto& r) { r.include_globs.assign(16, "*.rs"); }, ""},
        {[](auto& r) { r.include_globs.assign(17, "*.rs"); }, "at most 16 globs are allowed"},
        {[](auto& r) { r.exclude_globs = {""}; },
         "globs must contain between 1 and 256 characters"},
        {[](auto& r) { r.exclude_globs = {std::string("a\0b", 3)}; },
         "globs must contain between 1 and 256 characters"},
        {[](auto& r) { r.include_globs = {std::string(257, 'a')}; },
         "globs must contain between 1 and 256 characters"},
        // The query is checked before the context lines.
        {[](auto& r) {
             r.query = std::string(300, 'a');
             r.context_lines = 99;
         },
         "query must contain at most 256 characters"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto request = request_for("x");
        cases[i].change(request);
        auto result = validate_search_request(request);
        if (cases[i].failure.empty()) {
            EXPECT_TRUE(result) << i;
        } else {
            ASSERT_FALSE(result) << i;
            EXPECT_EQ(result.error().text(), prefix + cases[i].failure) << i;
        }
    }
}

TEST(ContentSearchMatcher, HonoursModeCaseWholeWordAndUnicodeClasses) {
    struct Case {
        std::string query;
        bool regex;
        bool whole_word;
        KAPWorkspaceSearchCaseMode case_mode;
        std::string line;
        std::vector<std::pair<std::size_t, std::size_t>> matches;
    };
    using M = KAPWorkspaceSearchCaseMode;
    const std::vector<Case> cases = {
        {"a.b", false, false, M::smart, "axb a.b", {{4, 7}}},
        {"a.b", true, false, M::smart, "axb a.b", {{0, 3}, {4, 7}}},
        {"foo", false, true, M::smart, "foobar foo", {{7, 10}}},
        {"foo", false, true, M::smart, "foo,foo", {{0, 3}, {4, 7}}},
        {"foo",
         false,
         true,
         M::smart,
         "\xC3\xA9"
         "foo",
         {}},  // é is a word character
        {"foo", false, false, M::smart, "FOO", {{0, 3}}},
        {"Foo", false, false, M::smart, "foo", {}},
        {"foo", false, false, M::sensitive, "FOO", {}},
        {"FOO", false, false, M::insensitive, "foo", {{0, 3}}},
        {"\xC3\xA9t\xC3\xA9", false, false, M::smart, "\xC3\x89T\xC3\x89", {{0, 5}}},
        {"\\w+", true, false, M::smart, "caf\xC3\xA9!", {{0, 5}}},
        {"\\d", true, false, M::smart, "\xD9\xA3", {{0, 2}}},  // Arabic-Indic three
        {"x$", true, false, M::smart, "ax", {{1, 2}}},
        {"^a", true, false, M::smart, "aa", {{0, 1}}},
        {"[^a]+", true, false, M::smart, "bb", {{0, 2}}},
    };
    for (const auto& c : cases) {
        auto request = request_for(c.query, c.regex);
        request.whole_word = c.whole_word;
        request.case_mode = c.case_mode;
        auto matcher = matcher_for(request);
        std::vector<std::pair<std::size_t, std::size_t>> found;
        std::size_t from = 0;
        while (auto m = matcher->find(c.line, from)) {
            found.push_back(*m);
            from = m->second == m->first ? m->second + 1 : m->second;
            if (from > c.line.size()) break;
        }
        EXPECT_EQ(found, c.matches) << c.query << " in " << c.line;
    }
}

// A literal is found wherever it stands against the blocks the finder tests at once, among
// decoys that share its first and last byte, and never outside [from, end).
TEST(ContentSearchMatcher, FindsALiteralAtEveryOffsetAmongDecoys) {
    const std::vector<std::string> literals = {"q", "qz", "q-z", "needle_marker",
                                               std::string(40, 'q') + "z"};
    for (const std::string& literal : literals) {
        auto matcher = matcher_for(request_for(literal));
        std::string decoy = literal;
        if (decoy.size() >= 3) decoy[decoy.size() / 2] = '#';
        for (std::size_t size = 0; size <= 100; ++size) {
            for (std::size_t at = 0; at + literal.size() <= size; at += 7) {
                std::string text(size, '.');
                // Decoys before the literal, then the literal itself.
                for (std::size_t d = 0; d + decoy.size() <= at && decoy != literal;
                     d += decoy.size() + 1) {
                    text.replace(d, decoy.size(), decoy);
                }
                text.replace(at, literal.size(), literal);
                for (const std::size_t from : {std::size_t{0}, at, at + 1}) {
                    for (const std::size_t end :
                         {size, at + literal.size(), at + literal.size() - 1}) {
                        if (from > end) continue;
                        const std::string_view window = std::string_view(text).substr(0, end);
                        const std::size_t expected = window.find(literal, from);
                        const auto found = matcher->find(text, from, end);
                        if (expected == std::string_view::npos) {
                            EXPECT_FALSE(found) << literal << " " << size << " " << at;
                        } else {
                            ASSERT_TRUE(found) << literal << " " << size << " " << at;
                            EXPECT_EQ(found->first, expected)
                                << literal << " " << size << " " << at;
                            EXPECT_EQ(found->second, expected + literal.size());
                        }
                    }
                }
            }
        }
    }
}

TEST(ContentSearchMatcher, RefusesLineTerminatorsDeepNestingAndBadPatterns) {
    std::string deep;
    for (int i = 0; i < 65; ++i) deep += "(";
    deep += "a";
    for (int i = 0; i < 65; ++i) deep += ")";
    for (const std::string& pattern :
         {std::string("a\\nb"), std::string("a\\x0Ab"), std::string("\\x{0}"), std::string("a\nb"),
          deep, std::string("a(")}) {
        auto matcher = build_search_matcher(request_for(pattern, true));
        ASSERT_FALSE(matcher) << pattern;
        EXPECT_EQ(matcher.error().kind, WorkspaceError::Kind::InvalidSearch);
        EXPECT_TRUE(matcher.error().text().starts_with("invalid search expression: "));
    }
    EXPECT_FALSE(build_search_matcher(request_for("a\nb", false)));
    EXPECT_TRUE(build_search_matcher(request_for(deep.substr(1, deep.size() - 2), true)));
    EXPECT_TRUE(build_search_matcher(request_for("[\\n]x", true)));
}

TEST(ContentSearchCandidates, FollowScopeGlobsExclusionsAndSensitivity) {
    auto rs = compile_search_globs({"*.rs"});
    auto generated = compile_search_globs({"generated/*"});
    auto none = compile_search_globs({});
    auto excludes = compile_excludes({"vendor/**"});
    ASSERT_TRUE(rs && generated && none && excludes);
    struct Case {
        std::string path;
        std::string scope;
        const GlobSet* include;
        const GlobSet* exclude;
        bool searched;
    };
    const std::vector<Case> cases = {
        {"src/a.rs", "src", &*none, &*none, true},
        {"src/x/b.rs", "src", &*none, &*none, true},
        {"srcx/a.rs", "src", &*none, &*none, false},
        {"src/a.rs", "src/a.rs", &*none, &*none, true},
        {"src/b.rs", "src/a.rs", &*none, &*none, false},
        {"a.rs", "", &*rs, &*none, true},
        {"deep/b.rs", "", &*rs, &*none, true},
        {"deep/b.py", "", &*rs, &*none, false},
        {"generated/x.rs", "", &*none, &*generated, false},
        {"generated/sub/x.rs", "", &*none, &*generated, true},
        {".env", "", &*none, &*none, false},
        {".git/config", "", &*none, &*none, false},
        {"x.rs", "", &*rs, &*none, true},
        {"vendor/x.rs", "", &*rs, &*none, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_search_candidate(c.path, c.scope, *c.include, *c.exclude, *excludes),
                  c.searched)
            << c.path << " in scope " << c.scope;
    }
}

TEST(ContentSearchWalk, ScopeFilterDescendsOnlyTowardsTheScope) {
    struct Case {
        std::string entry;
        std::string scope;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"/w", "src", true},       {"/w/src", "src", true},    {"/w/src/x/b.rs", "src", true},
        {"/w/docs", "src", false}, {"/w/srcx", "src", false},  {"/w/a", "a/b/c", true},
        {"/w/a/b", "a/b/c", true}, {"/w/a/x", "a/b/c", false}, {"/other/src", "src", false},
        {"/wx/src", "", false},    {"/w/anything", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_walk_scope_filter(c.entry, "/w", c.scope), c.kept)
            << c.entry << " with scope " << c.scope;
    }
}

TEST(ContentSearchRevision, FollowsTheFileMetadata) {
    TempFolder folder;
    const auto a = folder.write("a.txt", "same");
    const auto b = folder.write("b.txt", "same");
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
    struct stat sa {
    }, sb{};
    ASSERT_EQ(::stat(a.c_str(), &sa), 0);
    ASSERT_EQ(::stat(b.c_str(), &sb), 0);
    const auto ra = metadata_revision(sa);
    EXPECT_EQ(ra.kind, "metadataHash");
    ASSERT_TRUE(ra.value.is_string());
    EXPECT_EQ(ra.value.get<std::string>().size(), 71u);
    EXPECT_TRUE(ra.value.get<std::string>().starts_with("sha256:"));
    EXPECT_EQ(ra, metadata_revision(sa));
    sb.st_ino = sa.st_ino;  // only the modification time differs now
    sb.st_dev = sa.st_dev;
    EXPECT_NE(ra, metadata_revision(sb));
}

TEST(ContentSearchOneText, RecordsEveryMatchWithUtf16ColumnsAndSharedContext) {
    auto request = request_for("abc");
    request.context_lines = 1;
    auto result = search_overlay(request, "before\nabc abc\n");
    ASSERT_TRUE(result.merged);
    ASSERT_EQ(result.totals.matches.size(), 2u);
    const auto& first = result.totals.matches[0];
    const auto& second = result.totals.matches[1];
    EXPECT_EQ(first.range.start.character, 0u);
    EXPECT_EQ(first.range.end.character, 3u);
    EXPECT_EQ(second.range.start.character, 4u);
    EXPECT_EQ(second.range.end.character, 7u);
    EXPECT_EQ(first.range.start.line, 1u);
    EXPECT_EQ(first.before_context, second.before_context);
    ASSERT_EQ(first.before_context.size(), 1u);
    EXPECT_EQ(first.before_context[0].text, "before");
    EXPECT_FALSE(first.from_disk);
    EXPECT_EQ(first.revision, (SearchRevision{"bufferRevision", 3}));
    EXPECT_EQ(first.line_text, "abc abc");

    auto emoji = search_overlay(request_for("x"), "\xF0\x9F\x98\x80x\r\n");
    ASSERT_EQ(emoji.totals.matches.size(), 1u);
    EXPECT_EQ(emoji.totals.matches[0].range.start.character, 2u);
    EXPECT_EQ(emoji.totals.matches[0].range.end.character, 3u);
    EXPECT_EQ(emoji.totals.matches[0].line_text, "\xF0\x9F\x98\x80x");
}

TEST(ContentSearchOneText, ExcerptsLongMatchingLinesAndShortensLongContextLines) {
    std::string line(10'000, 'a');
    line.replace(9000, 3, "xyz");
    line.replace(100, 3, "pqr");
    const std::string ellipsis = "\xE2\x80\xA6";
    auto late = search_overlay(request_for("xyz"), line);
    ASSERT_EQ(late.totals.matches.size(), 1u);
    EXPECT_TRUE(late.totals.matches[0].line_text_truncated);
    EXPECT_EQ(late.totals.matches[0].line_text, ellipsis + line.substr(6956));
    EXPECT_EQ(late.totals.matches[0].range.start.character, 9000u);
    auto early = search_overlay(request_for("pqr"), line);
    ASSERT_EQ(early.totals.matches.size(), 1u);
    EXPECT_EQ(early.totals.matches[0].line_text, line.substr(0, 4090) + ellipsis);

    auto request = request_for("hit");
    request.context_lines = 1;
    const std::string long_context(3000, 'c');
    const std::string exact_context(2048, 'd');
    auto context = search_overlay(request, long_context + "\nhit\n" + exact_context + "\n");
    ASSERT_EQ(context.totals.matches.size(), 1u);
    const auto& m = context.totals.matches[0];
    ASSERT_EQ(m.before_context.size(), 1u);
    EXPECT_EQ(m.before_context[0].text, std::string(2045, 'c') + ellipsis);
    EXPECT_TRUE(m.before_context[0].truncated);
    ASSERT_EQ(m.after_context.size(), 1u);
    EXPECT_EQ(m.after_context[0].text, exact_context);
    EXPECT_FALSE(m.after_context[0].truncated);
}

TEST(ContentSearchOneText, AfterContextBelongsToTheLatestMatchingLine) {
    auto request = request_for("needle");
    request.context_lines = 2;
    auto near = search_overlay(request, numbered_lines(30, {10, 12}));
    ASSERT_EQ(match_lines(near.totals), (std::vector<std::uint32_t>{10, 12}));
    EXPECT_EQ(context_lines(near.totals.matches[0].before_context),
              (std::vector<std::uint32_t>{8, 9}));
    EXPECT_EQ(context_lines(near.totals.matches[0].after_context),
              (std::vector<std::uint32_t>{11}));
    EXPECT_TRUE(near.totals.matches[1].before_context.empty());
    EXPECT_EQ(context_lines(near.totals.matches[1].after_context),
              (std::vector<std::uint32_t>{13, 14}));

    auto far = search_overlay(request, numbered_lines(30, {10, 20}));
    EXPECT_EQ(context_lines(far.totals.matches[0].after_context),
              (std::vector<std::uint32_t>{11, 12}));
    EXPECT_EQ(context_lines(far.totals.matches[1].before_context),
              (std::vector<std::uint32_t>{18, 19}));
}

TEST(ContentSearchOneText, LimitsEndTheSearchWithTheirReasons) {
    auto one = request_for("a");
    one.limit = 1;
    auto matches = search_overlay(one, "a\na\n");
    ASSERT_TRUE(matches.merged);
    EXPECT_EQ(matches.totals.matches.size(), 1u);
    EXPECT_TRUE(matches.totals.truncated);
    EXPECT_EQ(matches.totals.limit_reason, SearchLimitReason::Matches);

    auto small = request_for("abc");
    small.output_bytes = 2;
    auto bytes = search_overlay(small, "abc\n");
    EXPECT_TRUE(bytes.totals.matches.empty());
    EXPECT_EQ(bytes.totals.limit_reason, SearchLimitReason::OutputBytes);

    // Earlier files count against the same limits.
    auto shared = request_for("a");
    shared.limit = 2;
    auto matcher = matcher_for(shared);
    ContentSearchTotals totals;
    const support::CancellationToken token;
    ASSERT_TRUE(merge_file_outcome(totals,
                                   search_text(*matcher, "a\n", "one", {"bufferRevision", 1},
                                               shared, totals, token, support::Deadline::never()),
                                   token));
    ASSERT_TRUE(merge_file_outcome(totals,
                                   search_text(*matcher, "a\na\n", "two", {"bufferRevision", 1},
                                               shared, totals, token, support::Deadline::never()),
                                   token));
    EXPECT_EQ(totals.matches.size(), 2u);
    EXPECT_EQ(totals.limit_reason, SearchLimitReason::Matches);
}

TEST(ContentSearchOneText, NulEndsTheTextAndOverlongLinesPassTheTextOver) {
    std::string with_nul = std::string(90, 'x') + "\nneedle" + std::string(1, '\0') + "needle\n";
    auto cut = search_overlay(request_for("needle"), with_nul);
    EXPECT_EQ(cut.totals.matches.size(), 1u);

    const std::string overlong = "needle" + std::string(kSearchLineLimit + 10, 'x') + "\n";
    auto skipped = search_overlay(request_for("needle"), "needle\n" + overlong);
    ASSERT_TRUE(skipped.merged);
    EXPECT_TRUE(skipped.totals.matches.empty());
    EXPECT_FALSE(skipped.totals.truncated);
}

// A matching or context line that is not UTF-8 passes its text over; the search goes on.
TEST(ContentSearchOneText, TextWithInvalidUtf8InAReportedLineIsPassedOver) {
    TempFolder folder;
    const std::string png_head = "\x89PNG\r\n\x1A\n" + std::string(1, '\0') + "IHDR";
    const auto png = folder.write("image.png", png_head);
    const auto text = folder.write("notes.txt", "a png picture\n");
    auto request = request_for("png");
    request.context_lines = 1;
    auto matcher = matcher_for(request);
    ContentSearchTotals totals;
    const support::CancellationToken token;
    for (const auto& file : {png, text}) {
        support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        ASSERT_TRUE(merge_file_outcome(
            totals,
            search_file(*matcher, fd.get(), file.filename().string(), {"metadataHash", "x"},
                        request, totals, token, support::Deadline::never()),
            token));
    }
    ASSERT_EQ(totals.matches.size(), 1u);
    EXPECT_EQ(totals.matches[0].path, "notes.txt");

    // The same for a context line around a valid match.
    auto context = search_overlay(request_for("ok"), "bad \xFF\nok\n");
    ASSERT_TRUE(context.merged);
    EXPECT_EQ(context.totals.matches.size(), 1u);
    auto with_context = request_for("ok");
    with_context.context_lines = 1;
    auto skipped = search_overlay(with_context, "bad \xFF\nok\n");
    ASSERT_TRUE(skipped.merged);
    EXPECT_TRUE(skipped.totals.matches.empty());
}

TEST(ContentSearchOneText, CancellationFailsAndAPassedDeadlineTruncates) {
    support::CancellationToken cancelled;
    cancelled.cancel();
    auto stopped = search_overlay(request_for("a"), "a\n", cancelled);
    ASSERT_FALSE(stopped.merged);
    EXPECT_EQ(stopped.merged.error().text(), "workspace request was cancelled");

    auto late = search_overlay(request_for("a"), "a\n", support::CancellationToken(),
                               support::Deadline::after(std::chrono::seconds(-1)));
    ASSERT_TRUE(late.merged);
    EXPECT_TRUE(late.totals.truncated);
    EXPECT_EQ(late.totals.limit_reason, SearchLimitReason::WallTime);

    ContentSearchTotals totals;
    auto stop = check_file_deadline(totals, support::CancellationToken(),
                                    support::Deadline::after(std::chrono::seconds(-1)));
    ASSERT_TRUE(stop);
    EXPECT_TRUE(*stop);
    EXPECT_EQ(totals.limit_reason, SearchLimitReason::WallTime);
    auto start = check_search_start(support::CancellationToken(),
                                    support::Deadline::after(std::chrono::seconds(-1)), "src");
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().text(), "I/O error for src: search timed out");
    auto start_cancelled = check_search_start(cancelled, support::Deadline::never(), "src");
    ASSERT_FALSE(start_cancelled);
    EXPECT_EQ(start_cancelled.error().kind, WorkspaceError::Kind::Cancelled);
}

// A file read in pieces gives the same records as the same text searched at once, also with
// context lines reaching across the pieces.
TEST(ContentSearchFile, ChunkedReadingMatchesWholeTextSearch) {
    std::string text;
    for (int i = 0; i < 40'000; ++i) {
        text += (i % 997 == 0 ? "the needle " : "hay ") + std::to_string(i) + "\n";
    }
    text += "needle at the unterminated end";
    TempFolder folder;
    const auto file = folder.write("big.txt", text);
    auto request = request_for("needle");
    request.context_lines = 3;
    auto matcher = matcher_for(request);
    support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    ContentSearchTotals from_disk;
    const support::CancellationToken token;
    auto outcome = search_file(*matcher, fd.get(), "big.txt", {"metadataHash", "x"}, request,
                               from_disk, token, support::Deadline::never());
    EXPECT_EQ(outcome.bytes_read, text.size());
    ASSERT_TRUE(merge_file_outcome(from_disk, std::move(outcome), token));
    auto whole = search_overlay(request, text);
    ASSERT_EQ(from_disk.matches.size(), whole.totals.matches.size());
    EXPECT_EQ(from_disk.matches.size(), 42u);
    for (std::size_t i = 0; i < whole.totals.matches.size(); ++i) {
        const auto& a = from_disk.matches[i];
        const auto& b = whole.totals.matches[i];
        EXPECT_EQ(a.range.start.line, b.range.start.line);
        EXPECT_EQ(a.line_text, b.line_text);
        EXPECT_EQ(a.before_context, b.before_context);
        EXPECT_EQ(a.after_context, b.after_context);
        EXPECT_TRUE(a.from_disk);
    }
    EXPECT_EQ(from_disk.matches.back().range.start.line, 40'000u);
}

// A file whose status gives its size ends at that size, wherever the size falls against the
// reads, and gives the records of the same text searched at once, revision made from the status.
TEST(ContentSearchFile, TheSizeFromItsStatusEndsAFileWithTheSameRecords) {
    std::string long_text;
    for (int i = 0; i < 30'000; ++i)
        long_text += (i % 1009 == 0 ? "a needle " : "hay ") + std::to_string(i) + "\n";
    const std::string one_read = std::string(kSearchLineLimit - 7, 'h') + "\nneedle";
    const std::vector<std::string> texts = {
        "hay\nneedle at the end",
        "hay\r\nneedle\r\nhay\r\n",
        "needle\rhay\n",
        long_text + "needle without a line feed",
        one_read,
        one_read + "\n",
        "",
    };
    TempFolder folder;
    auto request = request_for("needle");
    request.context_lines = 2;
    auto matcher = matcher_for(request);
    const support::CancellationToken token;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto file = folder.write("f" + std::to_string(i), texts[i]);
        support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        ASSERT_EQ(::fstat(fd.get(), &status), 0);
        ContentSearchTotals from_disk;
        auto outcome = search_file(*matcher, fd.get(), "f", status, request, from_disk, token,
                                   support::Deadline::never());
        EXPECT_EQ(outcome.bytes_read, texts[i].size()) << i;
        ASSERT_TRUE(merge_file_outcome(from_disk, std::move(outcome), token));
        auto whole = search_overlay(request, texts[i]);
        ASSERT_EQ(from_disk.matches.size(), whole.totals.matches.size()) << i;
        for (std::size_t m = 0; m < whole.totals.matches.size(); ++m) {
            const auto& a = from_disk.matches[m];
            const auto& b = whole.totals.matches[m];
            EXPECT_EQ(a.range, b.range) << i;
            EXPECT_EQ(a.line_text, b.line_text) << i;
            EXPECT_EQ(a.before_context, b.before_context) << i;
            EXPECT_EQ(a.after_context, b.after_context) << i;
            EXPECT_EQ(a.revision, metadata_revision(status)) << i;
        }
    }

    // Text added after the status was taken but before the read is searched too.
    const auto grown = folder.write("grown", "hay\n");
    support::UniqueFd fd(::open(grown.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat before {};
    ASSERT_EQ(::fstat(fd.get(), &before), 0);
    support::UniqueFd append(::open(grown.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(support::write_all(append.get(), "needle added\n"), 0);
    ContentSearchTotals totals;
    ASSERT_TRUE(merge_file_outcome(totals,
                                   search_file(*matcher, fd.get(), "grown", before, request, totals,
                                               token, support::Deadline::never()),
                                   token));
    ASSERT_EQ(totals.matches.size(), 1u);
    EXPECT_EQ(totals.matches[0].range.start.line, 1u);
}

// A line over the limit anywhere in a file read in pieces passes the whole file over, also when it
// fits inside one read and a match came before it.
TEST(ContentSearchFile, AnOverlongLineAnywherePassesTheFileOver) {
    TempFolder folder;
    const std::string filler(200'000, 'f');
    const std::vector<std::string> texts = {
        // With its line feed this line just fits the limit.
        "needle\n" + std::string(kSearchLineLimit - 1, 'x') + "\n",
        filler + "\nneedle\n" + std::string(kSearchLineLimit + 1, 'x') + "\nneedle\n",
        "needle\n" + std::string(kSearchLineLimit * 3, 'x'),
    };
    const std::vector<std::size_t> expected = {1, 0, 0};
    auto request = request_for("needle");
    auto matcher = matcher_for(request);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto file = folder.write("f" + std::to_string(i), texts[i]);
        support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ContentSearchTotals totals;
        const support::CancellationToken token;
        ASSERT_TRUE(
            merge_file_outcome(totals,
                               search_file(*matcher, fd.get(), "f", {"metadataHash", "x"}, request,
                                           totals, token, support::Deadline::never()),
                               token));
        EXPECT_EQ(totals.matches.size(), expected[i]) << i;
    }
}

// A pipe stands for a file that is still being read when the deadline passes or the request is
// cancelled.
TEST(ContentSearchFile, StopsInsideAFileOnDeadlineOrCancellation) {
    for (const bool cancel : {false, true}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        support::UniqueFd read_end(fds[0]);
        support::UniqueFd write_end(fds[1]);
        const auto deadline = support::Deadline::after(std::chrono::milliseconds(200));
        support::CancellationToken token;
        auto request = request_for("needle");
        auto matcher = matcher_for(request);
        ASSERT_EQ(support::write_all(write_end.get(), "needle one\n"), 0);
        std::thread writer([&] {
            // The second part arrives only after the stop condition holds.
            if (cancel) {
                token.cancel();
            } else {
                while (!deadline.expired())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            (void)support::write_all(write_end.get(), "needle two\n");
            write_end.reset();
        });
        ContentSearchTotals totals;
        auto outcome = search_file(*matcher, read_end.get(), "pipe", {"metadataHash", "x"}, request,
                                   totals, token, cancel ? support::Deadline::never() : deadline);
        writer.join();
        auto merged = merge_file_outcome(totals, std::move(outcome), token);
        if (cancel) {
            ASSERT_FALSE(merged);
            EXPECT_EQ(merged.error().kind, WorkspaceError::Kind::Cancelled);
        } else {
            ASSERT_TRUE(merged);
            EXPECT_EQ(totals.limit_reason, SearchLimitReason::WallTime);
            ASSERT_GE(totals.matches.size(), 1u);
            EXPECT_EQ(totals.matches[0].line_text, "needle one");
        }
    }
}

}  // namespace
}  // namespace kesto::workspace
