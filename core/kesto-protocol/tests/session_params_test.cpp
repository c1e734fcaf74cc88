#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-protocol/common.h"
#include "kesto-protocol/review.h"
#include "kesto-protocol/session.h"
#include "kesto-protocol/tests/support/read_fault.h"
#include "kesto-support/json_reader.h"

namespace kesto::protocol {
namespace {

using test_support::expect_faults;
using test_support::read_fault;
using test_support::read_ok;

// The validation message of `params` read as T ("" when valid); reading must succeed.
template <class T>
std::string validation(nlohmann::json params) {
    const std::string shown = params.dump();
    auto record = read::from_json_value<T>(std::move(params));
    if (!record) return "unreadable fixture " + shown + ": " + record.error().display();
    return std::string(record->validate().text());
}

// What every strict session and review record shares: its name in type and length faults, and the
// list of its keys when an unknown one is met.
struct RecordShape {
    std::string name;
    std::string (*fault)(std::string_view);
    std::string singular_or_plural_length;  // "1 element", "4 elements"
    std::string expected_keys;
};

TEST(SessionAndReviewParams, EveryRecordNamesItselfAndItsKeys) {
    const std::vector<RecordShape> shapes = {
        {"SessionCreateParams", read_fault<SessionCreateParams>, "2 elements",
         "expected `workspaceId` or `title`"},
        {"SessionListParams", read_fault<SessionListParams>, "1 element", "expected `workspaceId`"},
        {"SessionClearParams", read_fault<SessionClearParams>, "1 element",
         "expected `workspaceId`"},
        {"SessionReadParams", read_fault<SessionReadParams>, "4 elements",
         "expected one of `workspaceId`, `sessionId`, `beforeTurnId`, `turnLimit`"},
        {"SessionRenameParams", read_fault<SessionRenameParams>, "3 elements",
         "expected one of `workspaceId`, `sessionId`, `title`"},
        {"SessionDeleteParams", read_fault<SessionDeleteParams>, "2 elements",
         "expected `workspaceId` or `sessionId`"},
        {"SessionOpenParams", read_fault<SessionOpenParams>, "2 elements",
         "expected `workspaceId` or `sessionId`"},
        {"SessionCloseParams", read_fault<SessionCloseParams>, "3 elements",
         "expected one of `workspaceId`, `sessionId`, `reason`"},
        {"SessionForkParams", read_fault<SessionForkParams>, "5 elements",
         "expected one of `workspaceId`, `sourceSessionId`, `throughTurnId`, `forkRequestId`, "
         "`title`"},
        {"SessionArchivedSetParams", read_fault<SessionArchivedSetParams>, "3 elements",
         "expected one of `workspaceId`, `sessionId`, `archived`"},
        {"SessionPinnedSetParams", read_fault<SessionPinnedSetParams>, "3 elements",
         "expected one of `workspaceId`, `sessionId`, `pinned`"},
        {"RunActivityReadParams", read_fault<RunActivityReadParams>, "4 elements",
         "expected one of `workspaceId`, `sessionId`, `runId`, `language`"},
        {"ReviewListParams", read_fault<ReviewListParams>, "4 elements",
         "expected one of `workspaceId`, `sessionId`, `offset`, `limit`"},
        {"ReviewRecordParams", read_fault<ReviewRecordParams>, "7 elements",
         "expected one of `workspaceId`, `sessionId`, `requestId`, `responseId`, `title`, "
         "`excerpt`, `locations`"},
        {"ReviewUpdateParams", read_fault<ReviewUpdateParams>, "7 elements",
         "expected one of `workspaceId`, `sessionId`, `requestId`, `findingId`, "
         "`expectedRevision`, `disposition`, `reason`"},
        {"ReviewLocation", read_fault<ReviewLocation>, "3 elements",
         "expected one of `path`, `startLine`, `endLine`"},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.fault("null"), "invalid type: null, expected struct " + s.name);
        EXPECT_EQ(s.fault(R"("x")"), "invalid type: string \"x\", expected struct " + s.name);
        EXPECT_EQ(s.fault("true"), "invalid type: boolean `true`, expected struct " + s.name);
        EXPECT_EQ(s.fault("[]"), "invalid length 0, expected struct " + s.name + " with " +
                                     s.singular_or_plural_length);
        EXPECT_EQ(s.fault(R"({"note":1})"), "unknown field `note`, " + s.expected_keys);
        // Keys are compared exactly: a difference of case is an unknown key.
        EXPECT_EQ(s.fault(R"({"WorkspaceId":"w"})").substr(0, 30),
                  "unknown field `WorkspaceId`, e");
    }
}

TEST(SessionParamsReading, FaultsAndForms) {
    expect_faults<SessionListParams>({
        {R"(["w1"])", ""},
        {R"(["w1","w2"])", "invalid length 2, expected fewer elements in array"},
        {R"({"workspaceId":"w","sessionId":"s"})",
         "unknown field `sessionId`, expected `workspaceId`"},
        // The unknown key `aaa` comes before the missing key is noticed.
        {R"({"aaa":1})", "unknown field `aaa`, expected `workspaceId`"},
        // `workspaceId` sorts before `zzz`, so its type fault wins.
        {R"({"zzz":1,"workspaceId":1})", "invalid type: integer `1`, expected a string"},
        {R"({"workspaceId":null})", "invalid type: null, expected a string"},
        // A repeated key keeps its last value once decoded.
        {R"({"workspaceId":1,"workspaceId":"w"})", ""},
    });
    expect_faults<SessionClearParams>({
        {R"({"workspaceId":"w","sessionId":"s"})",
         "unknown field `sessionId`, expected `workspaceId`"},
    });
    expect_faults<SessionCreateParams>({
        {"{}", "missing field `workspaceId`"},
        {R"({"workspaceId":"w"})", "missing field `title`"},
        {R"({"workspaceId":"w","title":5})", "invalid type: integer `5`, expected a string"},
        {R"({"workspaceId":"w","title":null})", "invalid type: null, expected a string"},
        {R"({"workspaceId":"w","title":"t","note":1})",
         "unknown field `note`, expected `workspaceId` or `title`"},
        {R"(["w","t","x"])", "invalid length 3, expected fewer elements in array"},
        {R"(["w"])", "invalid length 1, expected struct SessionCreateParams with 2 elements"},
        {R"({"workspaceId":"","title":""})", ""},
    });
    expect_faults<SessionReadParams>({
        {R"({"workspaceId":"w","sessionId":"s","turnLimit":null})",
         "invalid type: null, expected usize"},
        {R"({"workspaceId":"w","sessionId":"s","turnLimit":-1})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"workspaceId":"w","sessionId":"s","turnLimit":2.5})",
         "invalid type: floating point `2.5`, expected usize"},
        {R"({"workspaceId":"w","sessionId":"s","turnLimit":500})", ""},
        {R"({"workspaceId":"w","sessionId":"s","beforeTurnId":7})",
         "invalid type: integer `7`, expected a string"},
        {R"(["w"])", "invalid length 1, expected struct SessionReadParams with 4 elements"},
        {R"(["w","s",null,10,1])", "invalid length 5, expected fewer elements in array"},
        {R"({"workspaceId":"w"})", "missing field `sessionId`"},
    });
    expect_faults<SessionForkParams>({
        {R"({"workspaceId":"w","sourceSessionId":"s","throughTurnId":"t","forkRequestId":"f"})",
         "missing field `title`"},
        {R"(["w","s","t","f"])",
         "invalid length 4, expected struct SessionForkParams with 5 elements"},
        {R"(["w","s","t","f","x"])", ""},
    });
    expect_faults<SessionPinnedSetParams>({
        {R"({"workspaceId":"w","sessionId":"s","pinned":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"workspaceId":"w","sessionId":"s"})", "missing field `pinned`"},
    });
    expect_faults<SessionArchivedSetParams>({
        {R"({"workspaceId":"w","sessionId":"s","archived":null})",
         "invalid type: null, expected a boolean"},
        {R"(["w","s",true])", ""},
    });
    expect_faults<SessionCloseParams>({
        {R"({"workspaceId":"w","sessionId":"s"})", "missing field `reason`"},
        {R"({"workspaceId":"w","sessionId":"s","reason":""})", ""},
    });
    expect_faults<RunActivityReadParams>({
        {R"({"workspaceId":"w","sessionId":"s","runId":"r","language":"fr"})",
         "unknown variant `fr`, expected `en` or `zh-Hans`"},
        {R"(["w","s","r"])",
         "invalid length 3, expected struct RunActivityReadParams with 4 elements"},
        {R"(["w","s","r","en","x"])", "invalid length 5, expected fewer elements in array"},
    });
}

TEST(SessionParamsReading, ReadDefaultsAndPositions) {
    auto object = read_ok<SessionReadParams>(R"({"workspaceId":"w","sessionId":"s"})");
    EXPECT_EQ(object.before_turn_id, std::nullopt);
    EXPECT_EQ(object.turn_limit, 100u);

    auto null_turn =
        read_ok<SessionReadParams>(R"({"workspaceId":"w","sessionId":"s","beforeTurnId":null})");
    EXPECT_EQ(null_turn.before_turn_id, std::nullopt);

    auto pair = read_ok<SessionReadParams>(R"(["w","s"])");
    EXPECT_EQ(pair.workspace_id, "w");
    EXPECT_EQ(pair.session_id, "s");
    EXPECT_EQ(pair.turn_limit, 100u);

    auto with_null = read_ok<SessionReadParams>(R"(["w","s",null])");
    EXPECT_EQ(with_null.before_turn_id, std::nullopt);
    EXPECT_EQ(with_null.turn_limit, 100u);

    auto full = read_ok<SessionReadParams>(R"(["w","s","m:0123456789abcdef0123",7])");
    EXPECT_EQ(full.before_turn_id, "m:0123456789abcdef0123");
    EXPECT_EQ(full.turn_limit, 7u);

    auto fork = read_ok<SessionForkParams>(
        R"({"title":"T","forkRequestId":"f","throughTurnId":"t","sourceSessionId":"s","workspaceId":"w"})");
    EXPECT_EQ(fork.workspace_id, "w");
    EXPECT_EQ(fork.source_session_id, "s");
    EXPECT_EQ(fork.through_turn_id, "t");
    EXPECT_EQ(fork.fork_request_id, "f");
    EXPECT_EQ(fork.title, "T");

    auto activity = read_ok<RunActivityReadParams>(R"(["w","s","r","zh-Hans"])");
    EXPECT_EQ(activity.run_id, "r");
    EXPECT_EQ(activity.language, ResponseLanguage::ZhHans);

    auto pinned =
        read_ok<SessionPinnedSetParams>(R"({"workspaceId":"w","sessionId":"s","pinned":true})");
    EXPECT_TRUE(pinned.pinned);
}

struct SessionValidationCase {
    std::string name;
    nlohmann::json params;
    std::string_view message;  // "" when valid
};

template <class T>
void expect_session_validations(const std::vector<SessionValidationCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(validation<T>(c.params), c.message) << c.name;
}

const std::string kParamsHex20 = "0123456789abcdef0123";
const std::string kWorkspace = "W-1";
const std::string kSession = "5C0F2B9E-0D43-4F0A-9A5B-7E1C2D3F4A5B";

// `base` with the members of `extra` added or replaced.
nlohmann::json with(nlohmann::json base, const nlohmann::json& extra) {
    for (const auto& item : extra.items()) base[item.key()] = item.value();
    return base;
}

nlohmann::json ids(const std::string& workspace, const std::string& session) {
    return {{"workspaceId", workspace}, {"sessionId", session}};
}

TEST(SessionParamsValidation, WorkspaceIdentifierOnly) {
    const std::string_view bad = kInvalidWorkspaceIdMessage;
    expect_session_validations<SessionListParams>({
        {"valid", {{"workspaceId", kWorkspace}}, ""},
        {"128 bytes", {{"workspaceId", std::string(128, 'a')}}, ""},
        {"129 bytes", {{"workspaceId", std::string(129, 'a')}}, bad},
        {"dot", {{"workspaceId", "."}}, bad},
        {"dot dot", {{"workspaceId", ".."}}, bad},
        {"empty", {{"workspaceId", ""}}, bad},
        {"slash", {{"workspaceId", "a/b"}}, bad},
    });
    expect_session_validations<SessionClearParams>({
        {"valid", {{"workspaceId", kWorkspace}}, ""},
        {"colon", {{"workspaceId", "a:b"}}, bad},
    });
}

TEST(SessionParamsValidation, SessionIdentifierPairs) {
    const std::string_view bad = kInvalidSessionIdentifiersMessage;
    expect_session_validations<SessionDeleteParams>({
        {"valid", ids(kWorkspace, kSession), ""},
        {"session dot dot", ids(kWorkspace, ".."), bad},
        {"workspace empty", ids("", kSession), bad},
    });
    expect_session_validations<SessionOpenParams>({
        {"valid", ids(kWorkspace, kSession), ""},
        {"session with a space", ids(kWorkspace, "a b"), bad},
    });
    expect_session_validations<SessionCloseParams>({
        {"valid", with(ids(kWorkspace, kSession), {{"reason", ""}}), ""},
        {"workspace dot", with(ids(".", kSession), {{"reason", "x"}}), bad},
    });
    expect_session_validations<SessionPinnedSetParams>({
        {"valid", with(ids(kWorkspace, kSession), {{"pinned", false}}), ""},
        {"session with a slash", with(ids(kWorkspace, "x/y"), {{"pinned", true}}), bad},
    });
    expect_session_validations<SessionArchivedSetParams>({
        {"valid", with(ids(kWorkspace, kSession), {{"archived", true}}), ""},
        {"session of 129 bytes", with(ids(kWorkspace, std::string(129, 's')), {{"archived", true}}),
         bad},
    });
}

TEST(SessionParamsValidation, ReadPageBoundsAndTurnIdentifier) {
    const nlohmann::json base = ids(kWorkspace, kSession);
    expect_session_validations<SessionReadParams>({
        {"absent limit", base, ""},
        {"limit 0", with(base, {{"turnLimit", 0}}), kInvalidTurnLimitMessage},
        {"limit 1", with(base, {{"turnLimit", 1}}), ""},
        {"limit 200", with(base, {{"turnLimit", 200}}), ""},
        {"limit 201", with(base, {{"turnLimit", 201}}), kInvalidTurnLimitMessage},
        {"before generated", with(base, {{"beforeTurnId", "m:" + kParamsHex20}}), ""},
        {"before durable", with(base, {{"beforeTurnId", "turn-1"}}), ""},
        {"before null", with(base, {{"beforeTurnId", nullptr}}), ""},
        // An empty identifier is given, not absent.
        {"before empty", with(base, {{"beforeTurnId", ""}}), kInvalidBeforeTurnIdMessage},
        {"before upper hex", with(base, {{"beforeTurnId", "m:0123456789ABCDEF0123"}}),
         kInvalidBeforeTurnIdMessage},
        {"before 19 digits", with(base, {{"beforeTurnId", "m:" + kParamsHex20.substr(1)}}),
         kInvalidBeforeTurnIdMessage},
        // The turn identifier is checked before the page size.
        {"before and limit", with(base, {{"beforeTurnId", ""}, {"turnLimit", 0}}),
         kInvalidBeforeTurnIdMessage},
        // The identifier pair is checked first.
        {"pair first", with(ids(kWorkspace, ".."), {{"beforeTurnId", ""}, {"turnLimit", 0}}),
         kInvalidSessionIdentifiersMessage},
    });
}

nlohmann::json fork_params(const std::string& source, const std::string& through,
                           const std::string& request, const std::string& title) {
    return {{"workspaceId", kWorkspace},
            {"sourceSessionId", source},
            {"throughTurnId", through},
            {"forkRequestId", request},
            {"title", title}};
}

TEST(SessionParamsValidation, ForkChecksInOrder) {
    const std::string turn = "m:" + kParamsHex20;
    expect_session_validations<SessionForkParams>({
        {"valid", fork_params(kSession, turn, "fork-1", "Copy"), ""},
        {"durable turn", fork_params(kSession, "turn-7", "fork-1", "Copy"), ""},
        // The source session is reported under the name "sessionId".
        {"bad source", fork_params("..", "", "", ""), kInvalidSessionIdentifiersMessage},
        {"bad workspace", with(fork_params(kSession, turn, "f", "t"), {{"workspaceId", ""}}),
         kInvalidSessionIdentifiersMessage},
        {"bad turn", fork_params(kSession, "", "", ""), kInvalidThroughTurnIdMessage},
        {"bad turn digits", fork_params(kSession, "m:xyz", "f", "t"), kInvalidThroughTurnIdMessage},
        {"generated request id", fork_params(kSession, turn, "m:" + kParamsHex20, ""),
         kInvalidForkRequestIdMessage},
        {"bad title", fork_params(kSession, turn, "f", ""), kInvalidTitleMessage},
    });
}

std::string repeated(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

TEST(SessionParamsValidation, ForkTitleRuleAtItsBoundaries) {
    struct TitleCase {
        std::string name;
        std::string title;
        bool valid;
    };
    const std::string e_acute = "\xC3\xA9";  // 2 bytes
    const std::vector<TitleCase> cases = {
        {"240 bytes", std::string(240, 'a'), true},
        {"241 bytes", std::string(241, 'a'), false},
        {"empty", "", false},
        {"spaces only", std::string(5, ' '), false},
        {"tabs and line ends", "\t\r\n\v\f", false},
        {"leading spaces and 238 bytes", "  " + std::string(238, 'a'), true},
        // White space counts towards the length although it does not count as content.
        {"239 bytes and two trailing spaces", std::string(239, 'a') + "  ", false},
        {"one letter among spaces", "  x  ", true},
        {"no-break space only", "\xC2\xA0", false},
        {"next line only", "\xC2\x85", false},
        {"ideographic spaces only", repeated("\xE3\x80\x80", 2), false},
        {"line separator only", "\xE2\x80\xA8", false},
        // U+200B is not white space.
        {"zero-width space", "\xE2\x80\x8B", true},
        {"120 two-byte letters", repeated(e_acute, 120), true},
        {"121 two-byte letters", repeated(e_acute, 121), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view expected = c.valid ? "" : kInvalidTitleMessage;
        EXPECT_EQ(session::validate_title(c.title).text(), expected);
        EXPECT_EQ(
            validation<SessionForkParams>(fork_params(kSession, "m:" + kParamsHex20, "f", c.title)),
            expected);
        // Create and rename leave every title to the store, which trims before it measures.
        EXPECT_EQ(
            validation<SessionCreateParams>({{"workspaceId", kWorkspace}, {"title", c.title}}), "");
        EXPECT_EQ(
            validation<SessionRenameParams>(with(ids(kWorkspace, kSession), {{"title", c.title}})),
            "");
    }
}

TEST(SessionParamsValidation, CreateAndRenameCheckOnlyTheirIdentifiers) {
    expect_session_validations<SessionCreateParams>({
        {"workspace", {{"workspaceId", ".."}, {"title", ""}}, kInvalidWorkspaceIdMessage},
    });
    expect_session_validations<SessionRenameParams>({
        {"session", with(ids(kWorkspace, ""), {{"title", ""}}), kInvalidSessionIdentifiersMessage},
    });
}

TEST(SessionParamsValidation, ForkKeepsTheTitleAsGiven) {
    auto fork = read_ok<SessionForkParams>(
        R"({"workspaceId":"w","sourceSessionId":"s","throughTurnId":"t","forkRequestId":"f","title":"  T  "})");
    EXPECT_TRUE(fork.validate().is_valid());
    EXPECT_EQ(fork.title, "  T  ");
}

TEST(SessionParamsValidation, RunActivityIdentifiers) {
    auto activity = [](const std::string& workspace, const std::string& session,
                       const std::string& run) {
        return with(ids(workspace, session), {{"runId", run}, {"language", "en"}});
    };
    const std::string_view bad = kInvalidRunActivityIdentifiersMessage;
    expect_session_validations<RunActivityReadParams>({
        {"valid", activity(kWorkspace, kSession, "run-1"), ""},
        {"run of 100 bytes", activity(kWorkspace, kSession, std::string(100, 'r')), ""},
        {"run of 101 bytes", activity(kWorkspace, kSession, std::string(101, 'r')), bad},
        {"run dot dot", activity(kWorkspace, kSession, ".."), bad},
        {"bad workspace", activity("", kSession, "run-1"), bad},
        {"bad session", activity(kWorkspace, "a b", "run-1"), bad},
    });
}

// ---------------------------------------------------------------------------------------------
// Review params

TEST(ReviewParamsReading, ListFaults) {
    expect_faults<ReviewListParams>({
        {R"({"workspaceId":"w","sessionId":"s"})", "missing field `offset`"},
        {R"({"workspaceId":"w","sessionId":"s","offset":0})", "missing field `limit`"},
        {R"({"workspaceId":"w","sessionId":"s","offset":-1,"limit":1})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"workspaceId":"w","sessionId":"s","offset":null,"limit":1})",
         "invalid type: null, expected usize"},
        {R"({"workspaceId":"w","sessionId":"s","offset":0,"limit":0})", ""},
        {R"({"workspaceId":"w","sessionId":"s","offset":0,"limit":20,"extra":1})",
         "unknown field `extra`, expected one of `workspaceId`, `sessionId`, `offset`, `limit`"},
        {R"({"workspaceId":"w","sessionId":"s","offset":0,"limmit":20})",
         "unknown field `limmit`, expected one of `workspaceId`, `sessionId`, `offset`, `limit`"},
        {R"(["w","s",0,20])", ""},
        {R"(["w","s",0])", "invalid length 3, expected struct ReviewListParams with 4 elements"},
        {R"(["w","s",0,20,1])", "invalid length 5, expected fewer elements in array"},
    });
    auto page = read_ok<ReviewListParams>(R"(["w","s",40,20])");
    EXPECT_EQ(page.offset, 40u);
    EXPECT_EQ(page.limit, 20u);
}

const char* const kRecordPrefix =
    R"({"workspaceId":"w","sessionId":"s","requestId":"q","responseId":"r","title":"t","excerpt":"e",)";

std::string record_with_locations(std::string_view locations) {
    return std::string(kRecordPrefix) + R"("locations":)" + std::string(locations) + "}";
}

TEST(ReviewParamsReading, RecordAndLocationFaults) {
    expect_faults<ReviewRecordParams>({
        {record_with_locations("[]"), ""},
        {record_with_locations("null"), "invalid type: null, expected a sequence"},
        {record_with_locations("{}"), "invalid type: map, expected a sequence"},
        {record_with_locations(R"([{"path":"a"}])"), ""},
        {record_with_locations(R"([{"path":"a","startLine":4294967296}])"),
         "invalid value: integer `4294967296`, expected u32"},
        {record_with_locations(R"([{"path":"a","startLine":-1}])"),
         "invalid value: integer `-1`, expected u32"},
        {record_with_locations(R"([{"path":"a","startLine":1.0}])"),
         "invalid type: floating point `1.0`, expected u32"},
        {record_with_locations(R"([{"path":"a","line":3}])"),
         "unknown field `line`, expected one of `path`, `startLine`, `endLine`"},
        {record_with_locations(R"([{"startLine":3}])"), "missing field `path`"},
        {record_with_locations(R"([["a"]])"),
         "invalid length 1, expected struct ReviewLocation with 3 elements"},
        {record_with_locations(R"([["a",null]])"),
         "invalid length 2, expected struct ReviewLocation with 3 elements"},
        {record_with_locations(R"([["a",null,null]])"), ""},
        {record_with_locations(R"([["a",1,2,3]])"),
         "invalid length 4, expected fewer elements in array"},
        {record_with_locations(R"(["a"])"),
         "invalid type: string \"a\", expected struct ReviewLocation"},
        // Only the faulty third location is reported, with nothing added.
        {record_with_locations(R"([{"path":"a"},["b",1,2],{"path":7}])"),
         "invalid type: integer `7`, expected a string"},
        {std::string(kRecordPrefix) + R"("locations":[],"findingId":"f"})",
         "unknown field `findingId`, expected one of `workspaceId`, `sessionId`, `requestId`, "
         "`responseId`, "
         "`title`, `excerpt`, `locations`"},
        {R"({"workspaceId":"w","sessionId":"s","requestId":"q","responseId":"r","title":"t","excerpt":"e"})",
         "missing field `locations`"},
        {R"(["w","s","q","r","t","e"])",
         "invalid length 6, expected struct ReviewRecordParams with 7 elements"},
        {R"(["w","s","q","r","t","e",[]])", ""},
    });

    auto record = read_ok<ReviewRecordParams>(record_with_locations(
        R"([{"path":"src/a.rs"},["src/b.rs",3,null],{"path":"c","startLine":1,"endLine":2}])"));
    ASSERT_EQ(record.locations.size(), 3u);
    EXPECT_EQ(record.locations[0].path, "src/a.rs");
    EXPECT_EQ(record.locations[0].start_line, std::nullopt);
    EXPECT_EQ(record.locations[0].end_line, std::nullopt);
    EXPECT_EQ(record.locations[1].start_line, 3u);
    EXPECT_EQ(record.locations[1].end_line, std::nullopt);
    EXPECT_EQ(record.locations[2].end_line, 2u);
    EXPECT_EQ(record.request_id, "q");
    EXPECT_EQ(record.response_id, "r");
    EXPECT_EQ(record.excerpt, "e");
}

const char* const kUpdatePrefix =
    R"({"workspaceId":"w","sessionId":"s","requestId":"q","findingId":"f","expectedRevision":3,)";

std::string update_with(std::string_view tail) {
    return std::string(kUpdatePrefix) + std::string(tail) + "}";
}

TEST(ReviewParamsReading, UpdateFaults) {
    expect_faults<ReviewUpdateParams>({
        {update_with(R"("disposition":"fixed","reason":"r")"), ""},
        {update_with(R"("disposition":{"fixed":null},"reason":"r")"), ""},
        {update_with(R"("disposition":"Fixed","reason":"r")"),
         "unknown variant `Fixed`, expected one of `pending`, `confirmed`, `falsePositive`, "
         "`intentional`, "
         "`deferred`, `fixed`"},
        {update_with(R"("disposition":"done","reason":"r")"),
         "unknown variant `done`, expected one of `pending`, `confirmed`, `falsePositive`, "
         "`intentional`, "
         "`deferred`, `fixed`"},
        {update_with(R"("disposition":{"fixed":1},"reason":"r")"),
         "invalid type: integer `1`, expected unit"},
        {update_with(R"("disposition":{"fixed":null,"pending":null},"reason":"r")"),
         "invalid value: map, expected map with a single key"},
        {update_with(R"("disposition":3,"reason":"r")"),
         "invalid type: integer `3`, expected string or map"},
        {update_with(R"("disposition":"fixed","reason":null)"),
         "invalid type: null, expected a string"},
        {update_with(R"("disposition":"fixed")"), "missing field `reason`"},
        {R"({"workspaceId":"w","sessionId":"s","requestId":"q","findingId":"f","reason":"r"})",
         "missing field `expectedRevision`"},
        {R"({"workspaceId":"w","sessionId":"s","requestId":"q","findingId":"f","expectedRevision":"1",
            "disposition":"fixed","reason":"r"})",
         "invalid type: string \"1\", expected u64"},
        {R"({"workspaceId":"w","sessionId":"s","requestId":"q","findingId":"f","expectedRevision":-1,
            "disposition":"fixed","reason":"r"})",
         "invalid value: integer `-1`, expected u64"},
        {R"(["w","s","q","f",1,"deferred"])",
         "invalid length 6, expected struct ReviewUpdateParams with 7 elements"},
        {R"(["w","s","q","f",1,"deferred","later",0])",
         "invalid length 8, expected fewer elements in array"},
    });
    auto update = read_ok<ReviewUpdateParams>(
        R"(["w","s","q","f",18446744073709551615,"falsePositive","r"])");
    EXPECT_EQ(update.expected_revision, 18446744073709551615u);
    EXPECT_EQ(update.disposition, ReviewDisposition::FalsePositive);
    EXPECT_EQ(update.finding_id, "f");
}

TEST(ReviewLocationValidation, PathsAndLineRanges) {
    struct LocationCase {
        std::string name;
        ReviewLocation location;
        bool valid;
    };
    auto at = [](std::string path, std::optional<std::uint32_t> start = std::nullopt,
                 std::optional<std::uint32_t> end = std::nullopt) {
        return ReviewLocation{std::move(path), start, end};
    };
    const std::vector<LocationCase> cases = {
        {"lines 3 to 3", at("src/main.rs", 3, 3), true},
        {"no lines", at("src/main.rs"), true},
        {"start alone", at("a", 1), true},
        {"start 0", at("a", 0), false},
        {"start 0 with end", at("a", 0, 4), false},
        {"end before start", at("a", 5, 2), false},
        {"end alone", at("a", std::nullopt, 2), false},
        {"tilde", at("~/notes.md"), false},
        {"tilde inside", at("a/~b"), true},
        {"drive letter", at("C:/src/a.rs"), false},
        {"absolute", at("/etc/passwd"), false},
        {"empty", at(""), false},
        {"leading dot part", at("./a"), false},
        {"dot dot part", at("a/../b"), false},
        {"trailing slash", at("a/"), false},
        {"doubled slash", at("a//b"), false},
        {"three dots", at("a/..."), true},
        {"hidden file", at(".github/ci.yml"), true},
        {"backslash", at("a\\b"), false},
        {"nul", at(std::string("a\0b", 3)), false},
        {"tab", at("a\tb"), false},
        {"delete", at("a\x7f"), false},
        {"C1 control", at("a\xC2\x85"), false},
        {"C1 last", at("a\xC2\x9F"), false},
        {"no-break space", at("a\xC2\xA0"), true},
        {"non-ASCII name", at("docs/\xC3\xA9t\xC3\xA9.md"), true},
        {"4096 bytes", at(std::string(4096, 'a')), true},
        {"4097 bytes", at(std::string(4097, 'a')), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.location.validate(), c.valid) << c.name;
}

}  // namespace
}  // namespace kesto::protocol
