#include "kesto-protocol/record_reading.h"

#include <gtest/gtest.h>

#include <string>

// Small records shaped like the ones the agent core reads, to exercise the reading rules on all
// three paths.
namespace fixture {

struct SessionListParams {
    std::string workspace_id;
};
struct SessionCreateParams {
    std::string workspace_id;
    std::optional<std::string> title;
};
struct ReviewListParams {
    std::string workspace_id;
    std::string session_id;
    std::uint64_t offset = 0;
    std::uint32_t limit = 50;
};
struct Position {
    std::uint32_t line = 0;
    std::uint32_t character = 0;
};
struct SourceRange {
    Position start;
    Position end;
};
struct Counters {
    std::uint8_t small = 0;
    std::uint32_t medium = 0;
    std::uint64_t large = 0;
    std::uint64_t size = 0;
    std::int64_t signed_value = 0;
    std::optional<bool> flag;
    std::vector<std::string> names;
    nlohmann::json any;
};

enum class AuthenticationMode { ApiKey, OAuth };
enum class EvidenceDepth { Quick, Balanced, Deep };
enum class AccessMode { ReadOnlyByDefault };

struct Settings {
    AuthenticationMode mode = AuthenticationMode::ApiKey;
    std::optional<EvidenceDepth> depth;
    std::vector<AccessMode> access;
};

// Settings that stand in the job's own object, not nested.
struct Job {
    std::string id;
    Settings settings;
};

struct Stamp {
    kesto::support::UtcTime at;
    std::optional<std::array<std::uint8_t, 32>> digest;
};

// A record tagged by `type`, as store lines are.
struct Header {
    std::uint32_t version = 0;
};
struct Turn {
    std::string text;
    std::uint64_t count = 0;
    std::vector<std::string> tags;
};
struct End {};
using Line = std::variant<Header, Turn, End>;

struct Page {
    std::string id;
    Line line;
};

}  // namespace fixture

namespace kesto::protocol::read {
using namespace fixture;

template <>
struct RecordTraits<SessionListParams> {
    static constexpr std::string_view name = "SessionListParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("workspaceId", &SessionListParams::workspace_id)};
};
template <>
struct RecordTraits<SessionCreateParams> {
    static constexpr std::string_view name = "SessionCreateParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("workspaceId", &SessionCreateParams::workspace_id),
                   field("title", &SessionCreateParams::title)};
};
template <>
struct RecordTraits<ReviewListParams> {
    static constexpr std::string_view name = "ReviewListParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("workspaceId", &ReviewListParams::workspace_id),
                                              field("sessionId", &ReviewListParams::session_id),
                                              defaulted("offset", &ReviewListParams::offset),
                                              defaulted("limit", &ReviewListParams::limit)};
};
template <>
struct RecordTraits<Position> {
    static constexpr std::string_view name = "Position";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields =
        std::tuple{field("line", &Position::line), field("character", &Position::character)};
};
template <>
struct RecordTraits<SourceRange> {
    static constexpr std::string_view name = "SourceRange";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields =
        std::tuple{field("start", &SourceRange::start), field("end", &SourceRange::end)};
};
template <>
struct RecordTraits<Counters> {
    static constexpr std::string_view name = "Counters";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{defaulted("small", &Counters::small),
                                              defaulted("medium", &Counters::medium),
                                              defaulted("large", &Counters::large),
                                              defaulted("size", &Counters::size).named("usize"),
                                              defaulted("signed", &Counters::signed_value),
                                              field("flag", &Counters::flag),
                                              defaulted("names", &Counters::names),
                                              defaulted("any", &Counters::any)};
};
template <>
struct EnumTraits<AuthenticationMode> {
    static constexpr std::array<std::string_view, 2> names{"apiKey", "oauth"};
};
template <>
struct EnumTraits<EvidenceDepth> {
    static constexpr std::array<std::string_view, 3> names{"quick", "balanced", "deep"};
};
template <>
struct EnumTraits<AccessMode> {
    static constexpr std::array<std::string_view, 1> names{"readOnlyByDefault"};
};
template <>
struct RecordTraits<Settings> {
    static constexpr std::string_view name = "Settings";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("mode", &Settings::mode), field("depth", &Settings::depth),
                   defaulted("access", &Settings::access)};
};
template <>
struct RecordTraits<Job> {
    static constexpr std::string_view name = "Job";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple_cat(std::tuple{field("id", &Job::id)}, flatten(&Job::settings));
};
template <>
struct RecordTraits<Stamp> {
    static constexpr std::string_view name = "Stamp";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("at", &Stamp::at), field("digest", &Stamp::digest)};
};
template <>
struct RecordTraits<Header> {
    static constexpr std::string_view name = "Header";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("version", &Header::version)};
};
template <>
struct RecordTraits<Turn> {
    static constexpr std::string_view name = "Turn";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("text", &Turn::text), field("count", &Turn::count), defaulted("tags", &Turn::tags)};
};
template <>
struct RecordTraits<End> {
    static constexpr std::string_view name = "End";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{};
};
template <>
struct TaggedTraits<Line> {
    static constexpr std::string_view name = "Line";
    static constexpr std::string_view tag = "type";
    static constexpr std::array<std::string_view, 3> names{"header", "turn", "end"};
};
template <>
struct RecordTraits<Page> {
    static constexpr std::string_view name = "Page";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("id", &Page::id), field("line", &Page::line)};
};

namespace {

// Reads `json` as T from a parsed value and returns the fault text ("" when it reads).
template <class T>
std::string value_fault(std::string_view json, Dialect dialect = kNullDialect) {
    auto value = support::parse_json(json);
    if (!value) return "unparsable fixture: " + value.error().display();
    auto record = from_json_value<T>(std::move(*value), dialect);
    return record ? std::string() : record.error().display();
}

template <class T>
std::string text_fault(std::string_view json, Dialect dialect = kNullDialect) {
    auto record = from_json_text<T>(json, dialect);
    return record ? std::string() : record.error().display();
}

struct Case {
    const char* json;
    const char* fault;
};

void expect_value_faults(std::string (*read)(std::string_view, Dialect),
                         std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(read(c.json, kNullDialect), c.fault) << c.json;
}

TEST(RecordReaderValuePath, RequestParameterFaults) {
    expect_value_faults(
        value_fault<SessionListParams>,
        {
            {"null", "invalid type: null, expected struct SessionListParams"},
            {"\"x\"", "invalid type: string \"x\", expected struct SessionListParams"},
            {"[]", "invalid length 0, expected struct SessionListParams with 1 element"},
            {"[\"w1\"]", ""},
            {"[\"w1\", 2]", "invalid length 2, expected fewer elements in array"},
            {R"({"workspaceId":"a","workspaceId":"b"})", ""},
            {R"({"workspaceId":null})", "invalid type: null, expected a string"},
            {R"({"aaa":1})", "unknown field `aaa`, expected `workspaceId`"},
            {R"({"zzz":1,"workspaceId":1})", "invalid type: integer `1`, expected a string"},
            {"{}", "missing field `workspaceId`"},
        });
    expect_value_faults(
        value_fault<SessionCreateParams>,
        {
            {R"({"workspaceId":"w","note":1})",
             "unknown field `note`, expected `workspaceId` or `title`"},
            {R"({"workspaceId":"w","title":null})", ""},
            {R"(["w"])", "invalid length 1, expected struct SessionCreateParams with 2 elements"},
            {R"(["w", null])", ""},
        });
    expect_value_faults(
        value_fault<ReviewListParams>,
        {
            {R"({"workspaceId":"w","sessionId":"s","extra":1})",
             "unknown field `extra`, expected one of `workspaceId`, `sessionId`, `offset`, "
             "`limit`"},
            {R"({"workspaceId":"w","sessionId":"s","offset":null})",
             "invalid type: null, expected u64"},
            {R"(["w","s"])", ""},
            {R"(["w"])", "invalid length 1, expected struct ReviewListParams with 4 elements"},
            {R"(["w","s",1,2,3])", "invalid length 5, expected fewer elements in array"},
        });
    expect_value_faults(
        value_fault<SourceRange>,
        {
            {R"([{"line":1,"character":2,"extra":[]},[3,4]])", ""},
            {R"([[1,2],[3,4],[5,6]])", "invalid length 3, expected fewer elements in array"},
            {R"([[1,2]])", "invalid length 1, expected struct SourceRange with 2 elements"},
            {R"({"start":[1,2],"end":"x"})",
             "invalid type: string \"x\", expected struct Position"},
        });
}

TEST(RecordReaderValuePath, DefaultsAndPositionalFormsRead) {
    auto params = from_json_value<ReviewListParams>(nlohmann::json::parse(R"(["w","s"])"));
    ASSERT_TRUE(params);
    EXPECT_EQ(params->offset, 0u);
    EXPECT_EQ(params->limit, 50u);
    auto given = from_json_value<ReviewListParams>(
        nlohmann::json::parse(R"({"limit":7,"sessionId":"s","workspaceId":"w"})"));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->limit, 7u);
    EXPECT_EQ(given->session_id, "s");
}

TEST(RecordReaderFlattened, FieldsStandInTheOuterRecord) {
    expect_value_faults(
        value_fault<Job>,
        {
            {R"({"id":"j","mode":"oauth","depth":null})", ""},
            {R"(["j","oauth",null])", ""},
            {R"({"id":"j","settings":{"mode":"oauth","depth":null}})",
             "unknown field `settings`, expected one of `id`, `mode`, `depth`, `access`"},
            {R"({"id":"j","depth":"deep"})", "missing field `mode`"},
            {R"({"id":"j","mode":"sso","depth":null})",
             "unknown variant `sso`, expected `apiKey` or `oauth`"},
            {R"(["j"])", "invalid length 1, expected struct Job with 4 elements"},
            {R"(["j","oauth",null,[],5])", "invalid length 5, expected fewer elements in array"},
        });
    EXPECT_EQ(text_fault<Job>(R"({"id":"j","mode":"oauth","mode":"apiKey"})"),
              "duplicate field `mode` at line 1 column 40");

    auto job = from_json_text<Job>(
        R"({"depth":"deep","access":["readOnlyByDefault"],"mode":"oauth","id":"j"})");
    ASSERT_TRUE(job) << job.error().display();
    EXPECT_EQ(job->id, "j");
    EXPECT_EQ(job->settings.mode, AuthenticationMode::OAuth);
    EXPECT_EQ(job->settings.depth, EvidenceDepth::Deep);
    EXPECT_EQ(job->settings.access, std::vector<AccessMode>{AccessMode::ReadOnlyByDefault});
}

TEST(RecordReaderValuePath, ScalarFaults) {
    expect_value_faults(
        value_fault<Counters>,
        {
            {R"({"small":255,"medium":4294967295,"large":18446744073709551615})", ""},
            {R"({"small":256})", "invalid value: integer `256`, expected u8"},
            {R"({"medium":4294967296})", "invalid value: integer `4294967296`, expected u32"},
            {R"({"medium":-1})", "invalid value: integer `-1`, expected u32"},
            {R"({"medium":2.5})", "invalid type: floating point `2.5`, expected u32"},
            {R"({"large":2.0})", "invalid type: floating point `2.0`, expected u64"},
            {R"({"large":1e3})", "invalid type: floating point `1000.0`, expected u64"},
            {R"({"large":true})", "invalid type: boolean `true`, expected u64"},
            {R"({"size":-1})", "invalid value: integer `-1`, expected usize"},
            {R"({"signed":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64"},
            {R"({"signed":-9223372036854775808})", ""},
            {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
            {R"({"flag":null})", ""},
            {R"({"names":{}})", "invalid type: map, expected a sequence"},
            {R"({"names":["a","b",3]})", "invalid type: integer `3`, expected a string"},
            {R"({"names":[[]]})", "invalid type: sequence, expected a string"},
            {R"({"names":["tab\there \"q\" back\\slash \u0001 \u0085"]})", ""},
            {R"({"any":null})", ""},
        });
}

TEST(RecordReaderValuePath, StringsAreQuotedWithEscapes) {
    EXPECT_EQ(
        value_fault<SessionListParams>(R"("a\"b\\c\td\re\nf\u0000g\u0001h\u0085i é")"),
        "invalid type: string \"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1}h\\u{85}i é\", expected struct "
        "SessionListParams");
}

TEST(RecordReaderValuePath, NullIsNamedByTheDialect) {
    EXPECT_EQ(value_fault<SessionListParams>(R"({"workspaceId":null})", kUnitValueDialect),
              "invalid type: unit value, expected a string");
}

TEST(RecordReaderValuePath, AnyValueKeepsNumberForms) {
    auto record = from_json_value<Counters>(
        support::parse_json(R"({"any":[1,-1,1.0,{"b":0,"a":null}]})").value());
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->any[0].is_number_unsigned());
    EXPECT_TRUE(record->any[1].is_number_integer());
    EXPECT_TRUE(record->any[2].is_number_float());
    EXPECT_EQ(record->any.dump(), R"([1,-1,1.0,{"a":null,"b":0}])");
}

TEST(RecordReaderEnumerations, BothFormsAndEveryFault) {
    expect_value_faults(
        value_fault<Settings>,
        {
            {R"({"mode":"oauth"})", ""},
            {R"({"mode":{"oauth":null}})", ""},
            {R"({"mode":"ApiKey"})", "unknown variant `ApiKey`, expected `apiKey` or `oauth`"},
            {R"({"mode":1})", "invalid type: integer `1`, expected string or map"},
            {R"({"mode":null})", "invalid type: null, expected string or map"},
            {R"({"mode":{}})", "invalid value: map, expected map with a single key"},
            {R"({"mode":{"apiKey":null,"oauth":null}})",
             "invalid value: map, expected map with a single key"},
            {R"({"mode":{"apiKey":1}})", "invalid type: integer `1`, expected unit"},
            {R"({"mode":{"apiKey":true}})", "invalid type: boolean `true`, expected unit"},
            {R"({"mode":{"merge":1}})", "unknown variant `merge`, expected `apiKey` or `oauth`"},
            {R"({"mode":"apiKey","depth":"fast"})",
             "unknown variant `fast`, expected one of `quick`, `balanced`, `deep`"},
            {R"({"mode":"apiKey","depth":null})", ""},
            {R"({"mode":"apiKey","access":["readOnly"]})",
             "unknown variant `readOnly`, expected `readOnlyByDefault`"},
            {R"({"mode":"apiKey","access":[]})", ""},
        });
    auto settings = from_json_value<Settings>(
        nlohmann::json::parse(R"({"mode":{"oauth":null},"depth":"deep"})"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->mode, AuthenticationMode::OAuth);
    EXPECT_EQ(settings->depth, EvidenceDepth::Deep);
    EXPECT_EQ(enum_name(EvidenceDepth::Balanced), "balanced");
}

TEST(RecordReaderTextPath, FaultsCarryPositions) {
    struct TextCase {
        const char* text;
        const char* fault;
    };
    for (const auto& c : std::initializer_list<TextCase>{
             {"{}", "missing field `workspaceId` at line 1 column 2"},
             {"", "EOF while parsing a value at line 1 column 0"},
             {R"({"workspaceId":"a","workspaceId":"b"})",
              "duplicate field `workspaceId` at line 1 column 36"},
             {R"({"workspaceId":"a"} x)", "trailing characters at line 1 column 21"},
             {"{\"workspaceId\":\"a\"}\n{}", "trailing characters at line 2 column 1"},
             {R"(["a","b"])", "trailing characters at line 1 column 8"},
             {"{\"workspaceId\":\n  7}",
              "invalid type: integer `7`, expected a string at line 2 column 3"},
             {R"({"workspaceId":"a","note":1})",
              "unknown field `note`, expected `workspaceId` at line 1 column 27"},
         }) {
        EXPECT_EQ(text_fault<SessionListParams>(c.text), c.fault) << c.text;
    }
    EXPECT_EQ(text_fault<SessionListParams>("{\"workspaceId\":null}", kUnitValueDialect),
              "invalid type: unit value, expected a string at line 1 column 19");
}

TEST(RecordReaderTextPath, EnumerationsReadFromTextRefuseOtherKindsAsSyntax) {
    for (const auto& c : std::initializer_list<Case>{
             {R"({"mode":{"apiKey":null}})", ""},
             {R"({"mode":1})", "expected value at line 1 column 9"},
             {R"({"mode":{}})", "expected value at line 1 column 10"},
             {R"({"mode":{"apiKey":null,"oauth":null}})", "expected value at line 1 column 36"},
             {R"({"mode":{"bogus":null,"oauth":null}})",
              "unknown variant `bogus`, expected `apiKey` or `oauth` at line 1 column 35"},
             {R"({"mode":{"oauth":1}})",
              "invalid type: integer `1`, expected unit at line 1 column 18"},
         }) {
        EXPECT_EQ(text_fault<Settings>(c.json), c.fault) << c.json;
    }
}

TEST(RecordReaderTextPath, TimestampsAndDigests) {
    auto stamp = from_json_text<Stamp>(R"({"at":"2024-03-01T12:00:00+01:00","digest":null})");
    ASSERT_TRUE(stamp) << stamp.error().display();
    EXPECT_EQ(support::format_rfc3339_utc(stamp->at), "2024-03-01T11:00:00Z");
    EXPECT_FALSE(stamp->digest);

    std::string digest = "[" + std::string(31 * 2, ' ') + "]";
    std::string bytes;
    for (int i = 0; i < 32; ++i) bytes += (i ? "," : "") + std::to_string(i * 8);
    auto with_digest = from_json_value<Stamp>(
        nlohmann::json::parse(R"({"at":"2024-03-01T11:00:00Z","digest":[)" + bytes + "]}"));
    ASSERT_TRUE(with_digest) << with_digest.error().display();
    EXPECT_EQ((*with_digest->digest)[31], 248);

    EXPECT_EQ(value_fault<Stamp>(R"({"at":5})"),
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
    EXPECT_EQ(value_fault<Stamp>(R"({"at":"yesterday"})"), "input contains invalid characters");
    EXPECT_EQ(value_fault<Stamp>(R"({"at":"2024-03-01T11:00:00Z","digest":[1,2]})"),
              "invalid length 2, expected an array of length 32");
    EXPECT_EQ(value_fault<Stamp>(R"({"at":"2024-03-01T11:00:00Z","digest":[)" + bytes + ",0]}"),
              "invalid length 33, expected fewer elements in array");
    EXPECT_EQ(value_fault<Stamp>(R"({"at":"2024-03-01T11:00:00Z","digest":[256]})"),
              "invalid value: integer `256`, expected u8");
}

TEST(RecordReaderTagged, ObjectArrayAndFaults) {
    auto line = from_json_text<Line>(R"({"count":3,"text":"hi","type":"turn"})");
    ASSERT_TRUE(line) << line.error().display();
    ASSERT_EQ(line->index(), 1u);
    EXPECT_EQ(std::get<Turn>(*line).count, 3u);

    auto positional = from_json_value<Line>(nlohmann::json::parse(R"(["turn","hi",3])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(std::get<Turn>(*positional).text, "hi");

    auto end = from_json_text<Line>(R"({"type":"end","anything":[1]})");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->index(), 2u);

    for (const auto& c : std::initializer_list<Case>{
             {"{}", "missing field `type` at line 1 column 2"},
             {"[]", "missing field `type` at line 1 column 2"},
             {R"({"type":5})",
              "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
             {R"({"type":"nope"})",
              "unknown variant `nope`, expected one of `header`, `turn`, `end` at line 1 column "
              "14"},
             {R"({"type":"end","type":"end"})", "duplicate field `type` at line 1 column 26"},
             {"7",
              "invalid type: integer `7`, expected internally tagged enum Line at line 1 column 1"},
             // Faults inside the variant have no position when the tagged record is the whole text.
             {R"({"type":"turn","text":"hi"})", "missing field `count`"},
             {R"({"type":"turn","text":"a","count":1,"text":"b"})", "duplicate field `text`"},
             {R"({"type":"turn","text":"a","count":1,"note":1})",
              "unknown field `note`, expected one of `text`, `count`, `tags`"},
             {R"(["turn","hi"])", "invalid length 1, expected struct Turn with 3 elements"},
             {R"(["turn","hi",3,[],9])", "invalid length 4, expected 3 elements in sequence"},
             {R"(["header",1,2])", "invalid length 2, expected 1 element in sequence"},
             {R"(["end",1])", "invalid length 1, expected 0 elements in sequence"},
         }) {
        EXPECT_EQ(text_fault<Line>(c.json), c.fault) << c.json;
    }
    // Nested inside a record read from text, they take the position of the tagged value.
    EXPECT_EQ(text_fault<Page>(R"({"id":"p","line":{"type":"turn"}})"),
              "missing field `text` at line 1 column 32");
    // From a value: no positions, and the tag is still found wherever it stands.
    EXPECT_EQ(value_fault<Line>(R"({"type":"turn","text":"hi"})"), "missing field `count`");
    EXPECT_EQ(value_fault<Line>(R"({"type":"header","version":"1"})"),
              "invalid type: string \"1\", expected u32");
}

TEST(RecordReaderBufferedPath, EnumerationsAcceptAnEmptyMapAsUnit) {
    JsonContent content = support::to_content(nlohmann::json::parse(R"({"mode":{"oauth":{}}})"));
    auto settings = from_buffered<Settings>(std::move(content));
    ASSERT_TRUE(settings) << settings.error().display();
    EXPECT_EQ(settings->mode, AuthenticationMode::OAuth);
    auto refused = from_json_value<Settings>(nlohmann::json::parse(R"({"mode":{"oauth":{}}})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid type: map, expected unit");
}

TEST(RecordReaderNames, ExpectedListsAndFloats) {
    std::array<std::string_view, 0> none{};
    EXPECT_EQ(match_name("x", none.data(), 0).error(),
              "unknown variant `x`, there are no variants");
    EXPECT_EQ(describe_float(0.1), "floating point `0.1`");
    EXPECT_EQ(describe_float(-3.0), "floating point `-3.0`");
    EXPECT_EQ(describe_float(1e300), "floating point `1e+300`");
    EXPECT_EQ(text_fault<End>(R"({"x":1})"), "");
}

}  // namespace
}  // namespace kesto::protocol::read
