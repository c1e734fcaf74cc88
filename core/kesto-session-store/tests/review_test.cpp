#include "kesto-session-store/review.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kesto-protocol/record_reading.h"
#include "kesto-session-store/tests/support/store_records.h"
#include "kesto-support/json_reader.h"

namespace kesto::store {
namespace {

using protocol::read::from_json_text;
using protocol::read::from_json_value;
using test_support::text_fault;

constexpr const char* kInvalid = "invalid review record or review capacity exhausted";

ReviewFinding finding(std::string id = "f1") {
    ReviewFinding f;
    f.id = std::move(id);
    f.response_id = "m:0123456789abcdef0123";
    f.run_id = "run-1";
    f.title = "Off by one";
    f.excerpt = "for i in 0..=n";
    f.locations = {{"src/a.rs", 3u, 4u}};
    f.revision = 1;
    f.active = true;
    return f;
}

ReviewChange change(std::string request, ReviewFinding f) {
    return ReviewChange{std::move(request), std::string(64, 'a'), std::move(f), 0};
}

std::string compact(const auto& record) {
    std::string out;
    record.to_json(out);
    return out;
}

// The state's length as written in full, without the size index.
std::uint64_t written_length(const ReviewState& state) {
    return compact(state).size();
}

TEST(ReviewRecords, CompactAndValueForms) {
    ReviewFinding f = finding();
    f.locations.push_back({"b.txt", std::nullopt, std::nullopt});
    f.context = {nlohmann::json{{"type", "file"}}};
    EXPECT_EQ(compact(f), R"({"id":"f1","responseId":"m:0123456789abcdef0123","runId":"run-1",)"
                          R"("title":"Off by one","excerpt":"for i in 0..=n","locations":[)"
                          R"({"path":"src/a.rs","startLine":3,"endLine":4},)"
                          R"({"path":"b.txt","startLine":null,"endLine":null}],)"
                          R"("context":[{"type":"file"}],"disposition":"pending","reason":"",)"
                          R"("revision":1,"active":true})");
    const nlohmann::json payload = change("r1", f).to_value();
    std::vector<std::string> top;
    for (const auto& [key, value] : payload.items()) top.push_back(key);
    EXPECT_EQ(top, (std::vector<std::string>{"digest", "finding", "requestId", "sequence"}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload["finding"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"active", "context", "disposition", "excerpt", "id",
                                              "locations", "reason", "responseId", "revision",
                                              "runId", "title"}));
    EXPECT_EQ(payload["finding"]["locations"][0].dump(),
              R"({"endLine":4,"path":"src/a.rs","startLine":3})");
    EXPECT_EQ(from_json_value<ReviewChange>(nlohmann::json(payload)).value(), change("r1", f));
}

TEST(ReviewRecords, RandomRecordsReadBackAsWritten) {
    test_support::RecordGenerator random(99);
    static constexpr ReviewDisposition kDispositions[] = {
        ReviewDisposition::Pending,       ReviewDisposition::Confirmed,
        ReviewDisposition::FalsePositive, ReviewDisposition::Intentional,
        ReviewDisposition::Deferred,      ReviewDisposition::Fixed};
    for (int round = 0; round < 200; ++round) {
        ReviewState state;
        for (auto n = random.below(4); n > 0; --n) {
            ReviewFinding f{random.text(),
                            random.text(),
                            random.text(),
                            random.text(),
                            random.text(),
                            {},
                            {},
                            kDispositions[random.below(6)],
                            random.text(),
                            random.below(1u << 31),
                            random.chance()};
            for (auto k = random.below(3); k > 0; --k) {
                f.locations.push_back({random.text(),
                                       random.chance() ? std::optional(7u) : std::nullopt,
                                       random.chance() ? std::optional(9u) : std::nullopt});
            }
            for (auto k = random.below(3); k > 0; --k) f.context.push_back(random.json_value());
            state.changes.push_back({random.text(), random.text(), f, random.below(1000)});
            state.findings.push_back(std::move(f));
        }
        EXPECT_EQ(from_json_text<ReviewState>(compact(state)).value(), state);
        for (const auto& c : state.changes)
            EXPECT_EQ(from_json_value<ReviewChange>(c.to_value()).value(), c);
    }
}

TEST(ReviewRecords, ReadersCheckFormOnly) {
    const std::string all =
        R"("id":"f","responseId":"m","runId":"r","title":"t","excerpt":"e","locations":[],)"
        R"("context":[{"a":1},2,null],"disposition":"fixed","reason":"","revision":2,"active":false)";
    auto read = from_json_text<ReviewFinding>("{" + all + "}");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->disposition, ReviewDisposition::Fixed);
    EXPECT_EQ(read->context.size(), 3u);
    const std::string reordered =
        R"({"active":false,"revision":2,"reason":"","disposition":{"fixed":null},"context":[{"a":1},2,null],)"
        R"("locations":[],"excerpt":"e","title":"t","runId":"r","responseId":"m","id":"f"})";
    EXPECT_EQ(from_json_text<ReviewFinding>(reordered).value(), *read);
    EXPECT_EQ(from_json_text<ReviewFinding>(
                  R"(["f","m","r","t","e",[],[{"a":1},2,null],"fixed","",2,false])")
                  .value(),
              *read);

    auto with = [&](std::string_view from, std::string_view to) {
        std::string text = "{" + all + "}";
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string text;
        std::string fault;
    };
    const std::vector<Case> findings = {
        {with(R"(,"reason":"")", ""), "missing field `reason`"},
        {with(R"("reason":"")", R"("reason":null)"), "invalid type: null, expected a string"},
        {with("false}", "1}"), "invalid type: integer `1`, expected a boolean"},
        {with("false}", R"("true"})"), "invalid type: string \"true\", expected a boolean"},
        {with(R"("id":"f",)", R"("id":"f","note":1,)"),
         "unknown field `note`, expected one of `id`, `responseId`, `runId`, `title`, "
         "`excerpt`, `locations`, `context`, `disposition`, `reason`, `revision`, `active`"},
        {with(R"("fixed")", R"("Fixed")"),
         "unknown variant `Fixed`, expected one of `pending`, `confirmed`, `falsePositive`, "
         "`intentional`, `deferred`, `fixed`"},
        {with(R"("fixed")", R"("false_positive")"),
         "unknown variant `false_positive`, expected one of `pending`, `confirmed`, "
         "`falsePositive`, `intentional`, `deferred`, `fixed`"},
        {with(R"("id":"f",)", R"("id":"f","id":"f",)"), "duplicate field `id`"},
        {with(R"("context":[{"a":1},2,null])", R"("context":null)"),
         "invalid type: null, expected a sequence"},
        {R"({"id":"f","responseId":"m","runId":"r","excerpt":"e","locations":[],"context":[],)"
         R"("disposition":"fixed","reason":"","revision":2})",
         "missing field `title`"},
        {R"(["f","m","r","t","e",[],[],"fixed","",2])",
         "invalid length 10, expected struct ReviewFinding with 11 elements"},
        {"3", "invalid type: integer `3`, expected struct ReviewFinding"},
        {with(R"("locations":[])", R"("locations":[{"path":"a","column":1}])"),
         "unknown field `column`, expected one of `path`, `startLine`, `endLine`"},
        {with(R"("locations":[])", R"("locations":[{"path":"a","startLine":4294967296}])"),
         "invalid value: integer `4294967296`, expected u32"},
        {with(R"("locations":[])", R"("locations":[{"path":"a","startLine":-1}])"),
         "invalid value: integer `-1`, expected u32"},
        {with(R"("locations":[])", R"("locations":[{"path":"a","startLine":1.5}])"),
         "invalid type: floating point `1.5`, expected u32"},
        {with(R"("locations":[])", R"("locations":[["a",1]])"),
         "invalid length 2, expected struct ReviewLocation with 3 elements"},
    };
    for (const auto& c : findings) EXPECT_EQ(text_fault<ReviewFinding>(c.text), c.fault) << c.text;

    // A location with lines 0 or reversed, or an absolute path, is well-formed.
    auto loose = from_json_text<ReviewLocation>(R"({"path":"/abs","startLine":0,"endLine":null})");
    ASSERT_TRUE(loose);
    EXPECT_EQ(*loose, (ReviewLocation{"/abs", 0u, std::nullopt}));
    EXPECT_EQ(from_json_text<ReviewLocation>(R"(["a",null,null])").value(),
              (ReviewLocation{"a", std::nullopt, std::nullopt}));

    const std::vector<Case> states = {
        {"{}", "missing field `changes`"},
        {R"({"changes":[]})", "missing field `findings`"},
        {R"({"changes":[],"findings":[],"x":1})",
         "unknown field `x`, expected `changes` or `findings`"},
        {R"({"changes":[{"requestId":"r","digest":"d","finding":{},"sequence":0}],"findings":[]})",
         "missing field `id`"},
    };
    for (const auto& c : states) EXPECT_EQ(text_fault<ReviewState>(c.text), c.fault) << c.text;
    EXPECT_EQ(from_json_text<ReviewState>(R"({"findings":[],"changes":[]})").value(),
              ReviewState{});
}

TEST(ReviewRecords, BufferedDispositionsTakeAnIndexOrAnEmptyMap) {
    struct Case {
        std::string disposition;
        std::string fault;  // empty: reads
    };
    const std::vector<Case> cases = {
        {"5", ""},
        {R"({"deferred":{}})", ""},
        {"6", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
        {R"({"deferred":1})", "invalid type: integer `1`, expected unit"},
        {"true", "invalid type: boolean `true`, expected string or map"},
    };
    for (const auto& c : cases) {
        auto content = support::parse_json_content(
            R"({"id":"f","responseId":"m","runId":"r","title":"t","excerpt":"e","locations":[],)"
            R"("context":[],"disposition":)" +
            c.disposition + R"(,"reason":"","revision":1,"active":true})");
        ASSERT_TRUE(content);
        auto read = protocol::read::from_buffered<ReviewFinding>(std::move(*content),
                                                                 protocol::read::kUnitValueDialect);
        if (c.fault.empty()) {
            EXPECT_TRUE(read) << c.disposition << ": " << read.error().message;
        } else {
            ASSERT_FALSE(read) << c.disposition;
            EXPECT_EQ(read.error().message, c.fault);
        }
    }
    // From text, a position is no disposition.
    EXPECT_FALSE(from_json_text<ReviewDisposition>("5"));
}

TEST(ReviewState, FindingRulesAtTheirBoundaries) {
    using Change = std::function<void(ReviewFinding&)>;
    struct Case {
        const char* label;
        Change change;
        bool accepted;
    };
    auto json_of_size = [](std::size_t bytes) {
        // ["xxx..."]: the item's text is the rest after the brackets and quotes.
        return std::vector<nlohmann::json>{std::string(bytes - 4, 'x')};
    };
    const std::vector<Case> cases = {
        {"title 512", [](ReviewFinding& f) { f.title = std::string(512, 't'); }, true},
        {"title 513", [](ReviewFinding& f) { f.title = std::string(513, 't'); }, false},
        {"blank title", [](ReviewFinding& f) { f.title = " \t\u3000"; }, false},
        {"excerpt 4096", [](ReviewFinding& f) { f.excerpt = std::string(4096, 'e'); }, true},
        {"excerpt 4097", [](ReviewFinding& f) { f.excerpt = std::string(4097, 'e'); }, false},
        {"blank excerpt", [](ReviewFinding& f) { f.excerpt = "\n"; }, false},
        {"reason 4096", [](ReviewFinding& f) { f.reason = std::string(4096, 'r'); }, true},
        {"reason 4097", [](ReviewFinding& f) { f.reason = std::string(4097, 'r'); }, false},
        {"16 locations",
         [](ReviewFinding& f) {
             f.locations.assign(16, {"a", 1u, 1u});
         },
         true},
        {"17 locations",
         [](ReviewFinding& f) {
             f.locations.assign(17, {"a", 1u, 1u});
         },
         false},
        {"bad location",
         [](ReviewFinding& f) {
             f.locations = {{"../a", 1u, 1u}};
         },
         false},
        {"16 context items", [](ReviewFinding& f) { f.context.assign(16, 1); }, true},
        {"17 context items", [](ReviewFinding& f) { f.context.assign(17, 1); }, false},
        {"context 32768 bytes", [&](ReviewFinding& f) { f.context = json_of_size(32768); }, true},
        {"context 32769 bytes", [&](ReviewFinding& f) { f.context = json_of_size(32769); }, false},
        {"bad answer id", [](ReviewFinding& f) { f.response_id = "m:xyz"; }, false},
        {"bad run id", [](ReviewFinding& f) { f.run_id = std::string(101, 'r'); }, false},
        {"bad finding id", [](ReviewFinding& f) { f.id = "a/b"; }, false},
        {"revision 2 for a new finding", [](ReviewFinding& f) { f.revision = 2; }, false},
    };
    for (const auto& c : cases) {
        ReviewFinding f = finding();
        c.change(f);
        ReviewState state;
        auto applied = state.apply_change(change("req", f), 7);
        EXPECT_EQ(static_cast<bool>(applied), c.accepted) << c.label;
        if (!applied) {
            EXPECT_EQ(applied.error().message(), kInvalid) << c.label;
        } else {
            EXPECT_EQ(state.changes.at(0).sequence, 7u);
        }
    }
    ReviewState state;
    EXPECT_EQ(state.apply_change(change("../x", finding()), 1).error().message(), kInvalid);
    ASSERT_TRUE(state.apply_change(change("req", finding()), 1));
    EXPECT_EQ(state.apply_change(change("req", finding("f2")), 2).error().message(), kInvalid);
}

TEST(ReviewState, UpdatesMoveTheRevisionAndKeepTheFixedFields) {
    ReviewState state;
    ASSERT_TRUE(state.apply_change(change("r1", finding()), 1));

    ReviewFinding skipped = finding();
    skipped.revision = 3;
    EXPECT_EQ(state.apply_change(change("r2", skipped), 2).error().message(), kInvalid);

    // The stored finding unchanged, its revision included, under a new request.
    ASSERT_TRUE(state.apply_change(change("r3", finding()), 3));

    using Change = std::function<void(ReviewFinding&)>;
    const std::vector<Change> fixed = {
        [](ReviewFinding& f) { f.title = "Other"; },
        [](ReviewFinding& f) { f.excerpt = "other"; },
        [](ReviewFinding& f) { f.locations = {}; },
        [](ReviewFinding& f) { f.context = {1}; },
        [](ReviewFinding& f) { f.run_id = "run-2"; },
        [](ReviewFinding& f) { f.response_id = "m:0123456789abcdef9999"; },
        [](ReviewFinding& f) { f.active = false; },
    };
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        ReviewFinding update = finding();
        update.revision = 2;
        fixed[i](update);
        EXPECT_EQ(state.apply_change(change("u" + std::to_string(i), update), 4).error().message(),
                  kInvalid)
            << i;
    }
    ReviewFinding update = finding();
    update.revision = 2;
    update.disposition = ReviewDisposition::Confirmed;
    update.reason = "seen it";
    ASSERT_TRUE(state.apply_change(change("u", update), 5));
    ASSERT_EQ(state.findings.size(), 1u);
    EXPECT_EQ(state.findings[0], update);
    EXPECT_EQ(state.changes.size(), 3u);
    EXPECT_EQ(state.encoded_len(), written_length(state));
}

TEST(ReviewState, ChangeAndFindingCapacities) {
    ReviewState changes;
    ReviewFinding f = finding();
    ASSERT_TRUE(changes.apply_change(change("r0", f), 1));
    for (int i = 1; i < 1023; ++i) {
        ++f.revision;
        ASSERT_TRUE(changes.apply_change(change("r" + std::to_string(i), f), 1));
    }
    ASSERT_EQ(changes.changes.size(), 1023u);
    ++f.revision;
    ASSERT_TRUE(changes.apply_change(change("last", f), 1));
    ++f.revision;
    EXPECT_EQ(changes.apply_change(change("over", f), 1).error().message(), kInvalid);

    ReviewState findings;
    for (int i = 0; i < 127; ++i) {
        const std::string id = "f" + std::to_string(i);
        ASSERT_TRUE(findings.apply_change(change("r" + id, finding(id)), 1));
    }
    ASSERT_TRUE(findings.apply_change(change("r127", finding("f127")), 1));
    EXPECT_EQ(findings.apply_change(change("r128", finding("f128")), 1).error().message(),
              kInvalid);
    ReviewFinding update = finding("f5");
    update.revision = 2;
    EXPECT_TRUE(findings.apply_change(change("u5", update), 1));
    EXPECT_EQ(findings.encoded_len(), written_length(findings));
}

TEST(ReviewState, CompactLengthIsCountedWithoutWritingTheState) {
    ReviewState state;
    EXPECT_EQ(state.encoded_len(), 28u);
    EXPECT_EQ(written_length(state), 28u);
    const ReviewChange c = change("r1", finding());
    ASSERT_TRUE(state.apply_change(c, 1));
    ReviewChange applied = c;
    applied.sequence = 1;
    EXPECT_EQ(state.encoded_len(), compact(applied).size() + compact(finding()).size() + 28);
    EXPECT_EQ(state.encoded_len(), written_length(state));
}

TEST(ReviewState, TheStateEndsAtEightMebibytes) {
    // Big findings fill the state close to the limit; the digest, which no rule bounds, pads the
    // last change to the exact byte.
    ReviewState state;
    int next = 0;
    auto big = [&next] {
        ReviewFinding f = finding("f" + std::to_string(next++));
        f.title = std::string(512, 't');
        f.excerpt = std::string(4096, 'e');
        f.reason = std::string(4096, 'r');
        f.context.assign(16, std::string(2000, 'c'));
        return f;
    };
    while (state.encoded_len() + 200000 < kMaxReviewStateBytes) {
        ASSERT_TRUE(state.apply_change(change("r" + std::to_string(next), big()), 1));
    }
    ReviewState probe = state;
    ASSERT_TRUE(probe.apply_change(ReviewChange{"pad", "", finding("small"), 1}, 1));
    const std::uint64_t pad = kMaxReviewStateBytes - probe.encoded_len();

    ReviewState exact = state;
    ASSERT_TRUE(
        exact.apply_change(ReviewChange{"pad", std::string(pad, 'd'), finding("small"), 1}, 1));
    EXPECT_EQ(exact.encoded_len(), kMaxReviewStateBytes);
    EXPECT_EQ(written_length(exact), kMaxReviewStateBytes);

    ReviewState over = state;
    auto refused =
        over.apply_change(ReviewChange{"pad", std::string(pad + 1, 'd'), finding("small"), 1}, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "session review records storage limit is exhausted");
}

TEST(ReviewState, ReplayedRequestsAndActiveFlags) {
    ReviewState state;
    ASSERT_TRUE(state.apply_change(change("r1", finding()), 1));
    EXPECT_FALSE(state.replayed_finding("r2", std::string(64, 'a')).value());
    EXPECT_EQ(state.replayed_finding("r1", std::string(64, 'a')).value(), finding());
    EXPECT_EQ(state.replayed_finding("r1", std::string(64, 'b')).error().message(), kInvalid);

    ASSERT_TRUE(state.apply_change(change("r2", finding("f2")), 2));
    const std::uint64_t before = state.encoded_len();
    state.mark_active({"m:ffffffffffffffffffff"});
    EXPECT_FALSE(state.findings[0].active);
    EXPECT_EQ(state.encoded_len(), before + 2);  // "false" for "true", twice
    EXPECT_EQ(state.encoded_len(), written_length(state));

    // An inactive finding stays inactive through updates.
    ReviewFinding update = state.findings[0];
    update.revision = 2;
    ASSERT_TRUE(state.apply_change(change("u1", update), 3));
    EXPECT_FALSE(state.findings[0].active);
    state.mark_active({"m:0123456789abcdef0123"});
    EXPECT_TRUE(state.findings[0].active);
}

TEST(ReviewState, RunContextPrefersContinuations) {
    review::RunInputs inputs;
    inputs.run_inputs = {{"run-1", "q1"}, {"run-2", "c1"}, {"run-3", "gone"}};
    QueryCommitIdentity q;
    q.context = {"query"};
    ContinuationCommitIdentity c;
    c.context = {"continuation"};
    inputs.queries = {{"q1", q}, {"c1", q}};
    inputs.continuations = {{"c1", c}};
    EXPECT_EQ(review::run_context(inputs, "run-1"), std::vector<nlohmann::json>{"query"});
    EXPECT_EQ(review::run_context(inputs, "run-2"), std::vector<nlohmann::json>{"continuation"});
    EXPECT_TRUE(review::run_context(inputs, "run-3").empty());
    EXPECT_TRUE(review::run_context(inputs, "unknown").empty());
}

TEST(ReviewState, RequestDigestsCoverTheRequestAsSent) {
    protocol::ReviewRecordParams record{"w", "s", "r", "m", "t", "e", {{"a", 1u, std::nullopt}}};
    const std::string digest = review::record_digest(record);
    EXPECT_EQ(digest,
              support::sha256_hex(R"({"workspaceId":"w","sessionId":"s","requestId":"r",)"
                                  R"("responseId":"m","title":"t","excerpt":"e",)"
                                  R"("locations":[{"path":"a","startLine":1,"endLine":null}]})"));
    EXPECT_EQ(review::record_digest(record), digest);
    record.title = " t ";
    EXPECT_NE(review::record_digest(record), digest);

    protocol::ReviewUpdateParams update{"w", "s", "r", "f", 2, ReviewDisposition::Fixed, ""};
    EXPECT_EQ(review::update_digest(update),
              support::sha256_hex(R"({"workspaceId":"w","sessionId":"s","requestId":"r",)"
                                  R"("findingId":"f","expectedRevision":2,"disposition":"fixed",)"
                                  R"("reason":""})"));
}

}  // namespace
}  // namespace kesto::store
