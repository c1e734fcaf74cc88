#include "kesto-protocol/session_results.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/review_results.h"

namespace kesto::protocol {
namespace {

using namespace std::chrono_literals;
using support::UtcTime;

// 2024-03-01T12:00:00Z
constexpr UtcTime kNoon{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 12h};

std::vector<std::string> keys_of(const nlohmann::json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Review

ReviewFinding finding() {
    return ReviewFinding{
        "f-1",
        "m:0123456789abcdef0123",
        "run-7",
        "Off by one",
        "i <= n",
        {ReviewLocation{"src/a.c", 3, 9}, ReviewLocation{"src/b.c", std::nullopt, std::nullopt}},
        {nlohmann::json::object_t{{"type", "file"}, {"workspaceId", "w"}}},
        ReviewDisposition::FalsePositive,
        "",
        2,
        false,
    };
}

TEST(ReviewPage, EmptyPageWritesEmptyFindingsNullOffsetAndZeroTotal) {
    EXPECT_EQ(ReviewPage{}.to_json_value().dump(),
              R"({"findings":[],"nextOffset":null,"total":0})");
}

TEST(ReviewPage, WritesFindingsAndNextOffset) {
    const ReviewPage page{{finding()}, 3, 1};

    const nlohmann::json out = page.to_json_value();

    EXPECT_EQ(out.at("nextOffset"), 1);
    EXPECT_EQ(out.at("total"), 3);
    EXPECT_EQ(out.at("findings"), nlohmann::json::array({finding().to_json_value()}));
}

TEST(ReviewFinding, WritesEveryMemberInKeyOrder) {
    const nlohmann::json out = finding().to_json_value();

    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"active", "context", "disposition", "excerpt",
                                                      "id", "locations", "reason", "responseId",
                                                      "revision", "runId", "title"}));
    EXPECT_EQ(out.dump(), R"({"active":false,"context":[{"type":"file","workspaceId":"w"}],)"
                          R"("disposition":"falsePositive","excerpt":"i <= n","id":"f-1",)"
                          R"("locations":[{"endLine":9,"path":"src/a.c","startLine":3},)"
                          R"({"endLine":null,"path":"src/b.c","startLine":null}],"reason":"",)"
                          R"("responseId":"m:0123456789abcdef0123","revision":2,"runId":"run-7",)"
                          R"("title":"Off by one"})");
}

TEST(ReviewFinding, EmptyListsStayPresent) {
    ReviewFinding bare = finding();
    bare.locations.clear();
    bare.context.clear();

    const nlohmann::json out = bare.to_json_value();

    EXPECT_EQ(out.at("locations").dump(), "[]");
    EXPECT_EQ(out.at("context").dump(), "[]");
}

TEST(ReviewLocation, LineWithoutTheOtherKeepsBothKeys) {
    EXPECT_EQ(to_json_value(ReviewLocation{"a", 4, std::nullopt}).dump(),
              R"({"endLine":null,"path":"a","startLine":4})");
}

// ---------------------------------------------------------------------------------------------
// Run activity

using contract::KAPLiveToolAction;
using contract::KAPLiveToolActivity;
using contract::KAPLiveToolTarget;

KAPLiveToolActivity full_activity() {
    return KAPLiveToolActivity{
        KAPLiveToolAction::gitComparisonDiff,
        {KAPLiveToolTarget{"src/x.rs", contract::KAPLiveToolLineSpan{0, 12},
                           contract::KAPLiveToolTargetSide::head, "abc123"},
         KAPLiveToolTarget{"", std::nullopt, std::nullopt, std::nullopt}},
        4,
        "needle",
        "Thing::new",
        contract::KAPLiveToolActivityGitCommand::blame,
        "rust",
        std::uint64_t{5'000'000'000},
        contract::KAPLiveToolActivityResultUnit::declarations,
        1,
        true,
        true,
    };
}

TEST(LiveToolActivity, WritesEveryMember) {
    EXPECT_EQ(full_activity().to_json().dump(),
              R"({"action":"gitComparisonDiff","failedCount":1,"gitCommand":"blame",)"
              R"("omittedTargetCount":4,"query":"needle","resultCount":5000000000,)"
              R"("resultUnit":"declarations","reused":true,"skill":"rust","symbol":"Thing::new",)"
              R"("targets":[{"lines":{"end":12,"start":0},"path":"src/x.rs","revision":"abc123",)"
              R"("side":"head"},{"path":""}],"truncated":true})");
}

TEST(LiveToolActivity, UnsetCountsAndFlagsAreLeftOutButTargetsStay) {
    const KAPLiveToolActivity bare{.action = KAPLiveToolAction::search};

    EXPECT_EQ(bare.to_json().dump(), R"({"action":"search","targets":[]})");
}

TEST(LiveToolActivity, ResultCountZeroIsWrittenBecauseItIsAValue) {
    const KAPLiveToolActivity activity{.action = KAPLiveToolAction::findFiles, .resultCount = 0};

    EXPECT_EQ(activity.to_json().dump(), R"({"action":"findFiles","resultCount":0,"targets":[]})");
}

using contract::KAPRunActivityItemKind;
using contract::KAPRunActivityItemState;

// The items the two makers give, each checked against the contract's rule for an item.
TEST(RunActivityItem, MakersGiveNarrationsAndToolStepsTheContractAccepts) {
    contract::KAPRunActivityItem with_extras =
        tool_item("t2", 3, KAPRunActivityItemState::failed, "grep",
                  KAPLiveToolActivity{.action = KAPLiveToolAction::search}, "searched");
    with_extras.timestamp = support::format_rfc3339_utc(kNoon + 250ms);
    with_extras.elapsedMs = 0;
    with_extras.detail = "";
    const struct {
        contract::KAPRunActivityItem item;
        KAPRunActivityItemKind kind;
        const char* text;
    } cases[] = {
        {narration_item("n1", 1, "Looking at the parser."), KAPRunActivityItemKind::narration,
         R"({"id":"n1","kind":"narration","modelTurn":1,"text":"Looking at the parser."})"},
        {tool_item("t1", 2, KAPRunActivityItemState::incomplete, "read_file",
                   KAPLiveToolActivity{.action = KAPLiveToolAction::read}),
         KAPRunActivityItemKind::tool,
         R"({"activity":{"action":"read","targets":[]},"id":"t1","kind":"tool",)"
         R"("modelTurn":2,"state":"incomplete","toolName":"read_file"})"},
        {with_extras, KAPRunActivityItemKind::tool,
         R"({"activity":{"action":"search","targets":[]},"detail":"","elapsedMs":0,)"
         R"("id":"t2","kind":"tool","modelTurn":3,"state":"failed","text":"searched",)"
         R"("timestamp":"2024-03-01T12:00:00.250Z","toolName":"grep"})"},
    };
    for (const auto& c : cases) {
        const nlohmann::json out = c.item.to_json();
        EXPECT_EQ(c.item.kind, c.kind) << c.text;
        EXPECT_EQ(out.dump(), c.text);
        EXPECT_TRUE(contract::KAPContract::validate(out, "runActivityItem")) << c.text;
    }
}

TEST(RunActivityReadResult, WithoutTimesOrEntriesKeepsListsAndCount) {
    const contract::KAPRunActivityReadResult result{.runId = "run-1"};

    EXPECT_EQ(result.to_json().dump(),
              R"({"items":[],"omittedItemCount":0,"plan":[],"runId":"run-1"})");
}

TEST(RunActivityReadResult, WritesTimesPlanAndItems) {
    const contract::KAPRunActivityReadResult result{
        "run-1",
        support::format_rfc3339_utc(kNoon),
        support::format_rfc3339_utc(kNoon + 90s),
        {contract::KAPRunPlanItem{"Read the code", contract::KAPRunPlanItemStatus::completed},
         contract::KAPRunPlanItem{"Explain", contract::KAPRunPlanItemStatus::inProgress}},
        {narration_item("n1", 1, "First.")},
        7,
    };

    const nlohmann::json out = result.to_json();

    EXPECT_EQ(out.dump(),
              R"({"completedAt":"2024-03-01T12:01:30Z",)"
              R"("items":[{"id":"n1","kind":"narration","modelTurn":1,"text":"First."}],)"
              R"("omittedItemCount":7,"plan":[{"status":"completed","step":"Read the code"},)"
              R"({"status":"inProgress","step":"Explain"}],"runId":"run-1",)"
              R"("startedAt":"2024-03-01T12:00:00Z"})");
    EXPECT_TRUE(contract::KAPContract::validate(out, "runActivityReadResult"));
}

// ---------------------------------------------------------------------------------------------
// Times

TEST(ResultTimes, FractionHasTheFewestExactDigits) {
    const struct {
        UtcTime time;
        const char* text;
    } cases[] = {
        {kNoon, "2024-03-01T12:00:00Z"},
        {kNoon + 500ms, "2024-03-01T12:00:00.500Z"},
        {kNoon + 1us, "2024-03-01T12:00:00.000001Z"},
        {kNoon + 1ns, "2024-03-01T12:00:00.000000001Z"},
        {kNoon + 120us, "2024-03-01T12:00:00.000120Z"},
        {UtcTime{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        StoredSessionSummary summary{.id = "s", .created_at = c.time, .updated_at = c.time};
        EXPECT_EQ(summary.to_json_value().at("createdAt"), c.text) << c.text;
    }
}

// ---------------------------------------------------------------------------------------------
// Sessions

StoredSessionSummary bare_summary() {
    return StoredSessionSummary{
        .id = "s1", .title = "Parser questions", .created_at = kNoon, .updated_at = kNoon + 1ms};
}

TEST(StoredSessionSummary, WithoutLineagePinOrArchiveLeavesThemOut) {
    StoredSessionSummary summary = bare_summary();
    summary.state = SessionState::Idle;

    EXPECT_EQ(summary.to_json_value().dump(),
              R"({"createdAt":"2024-03-01T12:00:00Z","id":"s1","state":"idle",)"
              R"("title":"Parser questions","updatedAt":"2024-03-01T12:00:00.001Z"})");
}

TEST(StoredSessionSummary, WritesEveryOptionalMember) {
    StoredSessionSummary summary = bare_summary();
    summary.pinned_at = kNoon + 2s;
    summary.archived_at = kNoon + 3s;
    summary.active_run_id = "run-9";
    summary.state = SessionState::Running;
    summary.lineage =
        contract::KAPSessionLineage{"root", "parent", "turn-4", "2024-03-01T11:00:00Z", 3};

    EXPECT_EQ(summary.to_json_value().dump(),
              R"({"activeRunID":"run-9","archivedAt":"2024-03-01T12:00:03Z",)"
              R"("createdAt":"2024-03-01T12:00:00Z","id":"s1",)"
              R"("lineage":{"depth":3,"forkedAt":"2024-03-01T11:00:00Z",)"
              R"("forkedFromTurnId":"turn-4","parentSessionId":"parent","rootSessionId":"root"},)"
              R"("pinnedAt":"2024-03-01T12:00:02Z","state":"running",)"
              R"("title":"Parser questions","updatedAt":"2024-03-01T12:00:00.001Z"})");
}

TEST(ConversationSession, EmptyPageWritesTheSummaryAndEmptyTurns) {
    const ConversationSession session{bare_summary(), {}};

    nlohmann::json expected = bare_summary().to_json_value();
    expected["turns"] = nlohmann::json::array();
    EXPECT_EQ(session.to_json_value(), expected);
    EXPECT_EQ(session.to_json_value().at("turns").dump(), "[]");
}

TEST(ConversationSession, SummaryOfASessionHasNoTurns) {
    ConversationSession session{
        bare_summary(),
        {contract::KAPSessionTurn{.id = "t", .text = "hi", .createdAt = "2024-03-01T12:00:00Z"}}};

    const StoredSessionSummary& summary = session;

    EXPECT_FALSE(summary.to_json_value().contains("turns"));
    EXPECT_EQ(session.to_json_value().at("turns").size(), 1u);
}

using contract::KAPSessionTurn;
using contract::KAPSessionTurnRole;

TEST(SessionTurn, WithNothingOptionalWritesOnlyTheAlwaysMembers) {
    const KAPSessionTurn turn{.id = "m:0123456789abcdef0123",
                              .role = KAPSessionTurnRole::user,
                              .text = "",
                              .createdAt = "2024-03-01T12:00:00Z"};

    EXPECT_EQ(turn.to_json().dump(),
              R"({"createdAt":"2024-03-01T12:00:00Z","id":"m:0123456789abcdef0123",)"
              R"("role":"user","state":"complete","text":"","workspaceWriteEnabled":false})");
}

// An assistant answer of run-3 written at noon.
KAPSessionTurn assistant_turn(std::string text, contract::KAPSessionTurnResponseKind kind) {
    KAPSessionTurn turn{.id = "a1",
                        .role = KAPSessionTurnRole::assistant,
                        .text = std::move(text),
                        .createdAt = "2024-03-01T12:00:00Z"};
    turn.responseKind = kind;
    turn.runID = "run-3";
    return turn;
}

// A runtime answer: the notice, its recovery and progress nest through their writers, and the
// history rule for an assistant turn accepts what is written.
TEST(SessionTurn, RuntimeAnswerWritesItsNoticeWithRecovery) {
    KAPSessionTurn turn = assistant_turn("Stopped.", contract::KAPSessionTurnResponseKind::runtime);
    contract::KAPRuntimeRecovery recovery{
        true, false, contract::KAPRuntimeRecoveryRecommendedAction::openProviderSettings,
        contract::KAPRuntimeRecoveryProgress{1500, 2, 0}};
    turn.runtimeNotice = contract::KAPRuntimeNotice{
        "run-3", contract::KAPNonSuccessRunTerminal::interrupted, "core", "restart", recovery};

    const nlohmann::json out = turn.to_json();

    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"createdAt", "id", "responseKind", "role",
                                                      "runID", "runtimeNotice", "state", "text",
                                                      "workspaceWriteEnabled"}));
    EXPECT_EQ(out.at("runtimeNotice").dump(),
              R"({"category":"core","reason":"restart","recovery":{"durable":false,)"
              R"("progress":{"completedToolCalls":0,"elapsedMs":1500,"modelTurns":2},)"
              R"("recommendedAction":"openProviderSettings","resumable":true},"runId":"run-3",)"
              R"("terminal":"interrupted"})");
    EXPECT_TRUE(contract::KAPContract::validate(out, "historyAssistantTurn"));

    turn.runtimeNotice->recovery->progress.reset();
    turn.runtimeNotice->recovery->recommendedAction =
        contract::KAPRuntimeRecoveryRecommendedAction::continue_;
    EXPECT_EQ(turn.to_json().at("runtimeNotice").at("recovery").dump(),
              R"({"durable":false,"recommendedAction":"continue","resumable":true})");
}

TEST(SessionTurn, WritesEveryOptionalMember) {
    KAPSessionTurn turn = assistant_turn("Done.", contract::KAPSessionTurnResponseKind::model);
    turn.usage = contract::KAPModelUsage{.inputTokens = 10, .cost = 0.5};
    turn.warnings = std::vector<std::string>{"w1", ""};
    turn.context = nlohmann::json::array({{{"type", "none"}, {"workspaceId", "w"}}});
    const std::string digest(64, 'a');
    turn.images = std::vector<contract::KAPImageAttachment>{
        {"img1", contract::KAPImageMediaType::imagePng, 2, 3, 5000000000ULL, digest}};
    turn.workspaceWriteEnabled = true;
    turn.workspaceMutations = std::vector<contract::KAPWorkspaceMutationReceipt>{
        {"mu1", "run-3", "in1", "call1", contract::KAPWorkspaceMutationOperation::create, "new.txt",
         std::nullopt, "sha256:00", std::nullopt, 12, support::format_rfc3339_utc(kNoon + 7ns),
         contract::KAPWorkspaceMutationSource::normal}};

    EXPECT_EQ(
        turn.to_json().dump(),
        R"({"context":[{"type":"none","workspaceId":"w"}],"createdAt":"2024-03-01T12:00:00Z",)"
        R"("id":"a1","images":[{"attachmentId":"img1","byteSize":5000000000,"height":3,)"
        R"("mediaType":"image/png","sha256":")" +
            digest +
            R"(","width":2}],)"
            R"("responseKind":"model","role":"assistant","runID":"run-3","state":"complete",)"
            R"("text":"Done.","usage":{"cost":0.5,"inputTokens":10},"warnings":["w1",""],)"
            R"("workspaceMutations":[{"afterByteSize":12,"afterRevision":"sha256:00",)"
            R"("beforeByteSize":null,"beforeRevision":null,)"
            R"("committedAt":"2024-03-01T12:00:00.000000007Z","mutationId":"mu1",)"
            R"("operation":"create","path":"new.txt","runId":"run-3","runInputId":"in1",)"
            R"("source":"normal","toolCallId":"call1"}],"workspaceWriteEnabled":true})");
}

TEST(SessionTurn, EmptyUsageObjectIsStillWritten) {
    KAPSessionTurn turn{.id = "a1", .role = KAPSessionTurnRole::assistant, .text = "x"};
    turn.usage = contract::KAPModelUsage{};

    EXPECT_EQ(turn.to_json().at("usage").dump(), "{}");
}

TEST(ConversationSessionListResult, WritesSummariesAndRecoveryIssuesInOrder) {
    StoredSessionSummary second = bare_summary();
    second.id = "s2";
    const ConversationSessionListResult result{
        {bare_summary(), second},
        {ConversationSessionRecoveryIssue{.session_id = "s9"},
         ConversationSessionRecoveryIssue{.session_id = "s0"}}};

    const nlohmann::json out = result.to_json_value();

    EXPECT_EQ(out.at("recoveryIssues").dump(),
              R"([{"kind":"corrupt","sessionId":"s9"},{"kind":"corrupt","sessionId":"s0"}])");
    EXPECT_EQ(out.at("sessions").at(0).at("id"), "s1");
    EXPECT_EQ(out.at("sessions").at(1).at("id"), "s2");
    EXPECT_EQ(ConversationSessionListResult{}.to_json_value().dump(),
              R"({"recoveryIssues":[],"sessions":[]})");
}

// ---------------------------------------------------------------------------------------------
// Wire names whose spelling is easy to get wrong

template <class E>
constexpr bool names_cover(E last) {
    return read::EnumTraits<E>::names.size() == static_cast<std::size_t>(last) + 1;
}

TEST(ResultEnumerations, EveryValueHasItsContractName) {
    static_assert(names_cover(SessionState::Failed));
    static_assert(names_cover(SessionRecoveryIssueKind::Corrupt));

    // The contract's enumerations are named through their generated raw strings.
    static_assert(names_cover(KAPLiveToolAction::other));
    EXPECT_EQ(read::enum_name(KAPLiveToolAction::gitComparisonOverview), "gitComparisonOverview");
    EXPECT_EQ(read::enum_name(KAPLiveToolAction::delete_), "delete");
    EXPECT_EQ(read::enum_name(contract::KAPLiveToolActivityResultUnit::callees), "callees");
    EXPECT_EQ(read::enum_name(SessionState::Interrupted), "interrupted");
}

// ---------------------------------------------------------------------------------------------
// The records plug into the success response builder.

TEST(ResultRecords, AreWrittenAsSuccessResults) {
    const RpcMessage message = rpc::success_response("r1", StoredSessionSummary{.id = "s1"});
    const auto* response = std::get_if<RpcResponse>(&message.value);
    ASSERT_NE(response, nullptr);
    ASSERT_TRUE(response->result.has_value());
    EXPECT_EQ(response->result->at("id"), "s1");

    static_assert(rpc::JsonWritable<ReviewPage>);
    static_assert(rpc::JsonWritable<ReviewFinding>);
    static_assert(rpc::JsonWritable<ConversationSession>);
    static_assert(rpc::JsonWritable<StoredSessionSummary>);
    static_assert(rpc::JsonWritable<ConversationSessionListResult>);
}

}  // namespace
}  // namespace kesto::protocol
