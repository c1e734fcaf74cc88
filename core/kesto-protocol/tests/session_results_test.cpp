#include "kesto-protocol/session_results.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-protocol/responses.h"
#include "kesto-protocol/enumerations.h"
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

TEST(RunActivityItem, NarrationWritesItsTextAndNoToolMembers) {
    const RunActivityItem item{
        .id = "n1", .model_turn = 1, .body = RunActivityNarration{"Looking at the parser."}};

    EXPECT_EQ(item.kind(), RunActivityItemKind::Narration);
    EXPECT_EQ(item.to_json_value().dump(),
              R"({"id":"n1","kind":"narration","modelTurn":1,"text":"Looking at the parser."})");
}

TEST(RunActivityItem, ToolStepAlwaysWritesStateNameAndActivity) {
    const RunActivityItem bare{
        .id = "t1",
        .model_turn = 2,
        .body =
            RunActivityTool{RunActivityToolState::Incomplete, "read_file",
                            KAPLiveToolActivity{.action = KAPLiveToolAction::read}, std::nullopt}};

    EXPECT_EQ(bare.kind(), RunActivityItemKind::Tool);
    EXPECT_EQ(bare.to_json_value().dump(),
              R"({"activity":{"action":"read","targets":[]},"id":"t1","kind":"tool",)"
              R"("modelTurn":2,"state":"incomplete","toolName":"read_file"})");
}

TEST(RunActivityItem, ToolStepWritesItsOptionalMembers) {
    const RunActivityItem item{
        "t2",
        3,
        RunActivityTool{RunActivityToolState::Failed, "grep",
                        KAPLiveToolActivity{.action = KAPLiveToolAction::search}, "searched"},
        kNoon + 250ms,
        std::uint64_t{0},
        "",
    };

    EXPECT_EQ(item.to_json_value().dump(),
              R"({"activity":{"action":"search","targets":[]},"detail":"","elapsedMs":0,)"
              R"("id":"t2","kind":"tool","modelTurn":3,"state":"failed","text":"searched",)"
              R"("timestamp":"2024-03-01T12:00:00.250Z","toolName":"grep"})");
}

TEST(RunActivityReadResult, WithoutTimesOrEntriesKeepsListsAndCount) {
    const RunActivityReadResult result{.run_id = "run-1"};

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"items":[],"omittedItemCount":0,"plan":[],"runId":"run-1"})");
}

TEST(RunActivityReadResult, WritesTimesPlanAndItems) {
    const RunActivityReadResult result{
        "run-1",
        kNoon,
        kNoon + 90s,
        {contract::KAPRunPlanItem{"Read the code", contract::KAPRunPlanItemStatus::completed},
         contract::KAPRunPlanItem{"Explain", contract::KAPRunPlanItemStatus::inProgress}},
        {RunActivityItem{.id = "n1", .model_turn = 1, .body = RunActivityNarration{"First."}}},
        7,
    };

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"completedAt":"2024-03-01T12:01:30Z",)"
              R"("items":[{"id":"n1","kind":"narration","modelTurn":1,"text":"First."}],)"
              R"("omittedItemCount":7,"plan":[{"status":"completed","step":"Read the code"},)"
              R"({"status":"inProgress","step":"Explain"}],"runId":"run-1",)"
              R"("startedAt":"2024-03-01T12:00:00Z"})");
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
        SessionLineage lineage{"root", "parent", "m:0123456789abcdef0123", c.time, 2};
        EXPECT_EQ(lineage.to_json_value().at("forkedAt"), c.text) << c.text;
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
    summary.lineage = SessionLineage{"root", "parent", "turn-4", kNoon - 1h, 3};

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
        {ConversationTurn{.id = "t", .role = TurnRole::User, .text = "hi", .created_at = kNoon}}};

    const StoredSessionSummary& summary = session;

    EXPECT_FALSE(summary.to_json_value().contains("turns"));
    EXPECT_EQ(session.to_json_value().at("turns").size(), 1u);
}

TEST(ConversationTurn, WithNothingOptionalWritesOnlyTheAlwaysMembers) {
    const ConversationTurn turn{
        .id = "m:0123456789abcdef0123", .role = TurnRole::User, .text = "", .created_at = kNoon};

    EXPECT_EQ(turn.to_json_value().dump(),
              R"({"createdAt":"2024-03-01T12:00:00Z","id":"m:0123456789abcdef0123",)"
              R"("role":"user","state":"complete","text":"","workspaceWriteEnabled":false})");
}

TEST(ConversationTurn, RunIdSortsBeforeRuntimeNotice) {
    ConversationTurn turn{
        .id = "a1", .role = TurnRole::Assistant, .text = "Stopped.", .created_at = kNoon};
    turn.response_kind = TurnResponseKind::Runtime;
    turn.run_id = "run-3";
    turn.runtime_notice =
        RuntimeNoticeMetadata{"run-3", "failed", "provider", "timeout", std::nullopt};

    const std::vector<std::string> keys = keys_of(turn.to_json_value());

    EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "id", "responseKind", "role", "runID",
                                              "runtimeNotice", "state", "text",
                                              "workspaceWriteEnabled"}));
}

TEST(ConversationTurn, WritesEveryOptionalMember) {
    ConversationTurn turn{
        .id = "a1", .role = TurnRole::Assistant, .text = "Done.", .created_at = kNoon};
    turn.response_kind = TurnResponseKind::Model;
    turn.run_id = "run-3";
    turn.usage = nlohmann::json::object_t{{"inputTokens", 10}, {"cost", 0.5}};
    turn.warnings = {"w1", ""};
    turn.context = {nlohmann::json::object_t{{"type", "none"}, {"workspaceId", "w"}}};
    turn.images = {AgentImage{"img1", "image/png", 2, 3, 4, "ab"}};
    turn.workspace_write_enabled = true;
    turn.workspace_mutations = {WorkspaceMutationReceipt{
        "mu1", "run-3", "in1", "call1", WorkspaceMutationOperation::Create, "new.txt", std::nullopt,
        "sha256:00", std::nullopt, 12, kNoon, WorkspaceMutationSource::Normal}};

    EXPECT_EQ(
        turn.to_json_value().dump(),
        R"({"context":[{"type":"none","workspaceId":"w"}],"createdAt":"2024-03-01T12:00:00Z",)"
        R"("id":"a1","images":[{"attachmentId":"img1","byteSize":4,"height":3,)"
        R"("mediaType":"image/png","sha256":"ab","width":2}],"responseKind":"model",)"
        R"("role":"assistant","runID":"run-3","state":"complete","text":"Done.",)"
        R"("usage":{"cost":0.5,"inputTokens":10},"warnings":["w1",""],)"
        R"("workspaceMutations":[{"afterByteSize":12,"afterRevision":"sha256:00",)"
        R"("beforeByteSize":null,"beforeRevision":null,"committedAt":"2024-03-01T12:00:00Z",)"
        R"("mutationId":"mu1","operation":"create","path":"new.txt","runId":"run-3",)"
        R"("runInputId":"in1","source":"normal","toolCallId":"call1"}],)"
        R"("workspaceWriteEnabled":true})");
}

TEST(ConversationTurn, EmptyUsageObjectIsStillWritten) {
    ConversationTurn turn{
        .id = "a1", .role = TurnRole::Assistant, .text = "x", .created_at = kNoon};
    turn.usage = nlohmann::json::object_t{};

    EXPECT_EQ(turn.to_json_value().at("usage").dump(), "{}");
}

TEST(WorkspaceMutationReceipt, WritesNullForMissingRevisionsAndSizes) {
    const WorkspaceMutationReceipt deleted{"mu2",
                                           "run-1",
                                           "in-1",
                                           "call-9",
                                           WorkspaceMutationOperation::Delete,
                                           "old.txt",
                                           "sha256:aa",
                                           std::nullopt,
                                           0,
                                           std::nullopt,
                                           kNoon + 7ns,
                                           WorkspaceMutationSource::Recovered};

    EXPECT_EQ(deleted.to_json_value().dump(),
              R"({"afterByteSize":null,"afterRevision":null,"beforeByteSize":0,)"
              R"("beforeRevision":"sha256:aa","committedAt":"2024-03-01T12:00:00.000000007Z",)"
              R"("mutationId":"mu2","operation":"delete","path":"old.txt","runId":"run-1",)"
              R"("runInputId":"in-1","source":"recovered","toolCallId":"call-9"})");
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
    static_assert(names_cover(TurnRole::Assistant));
    static_assert(names_cover(TurnResponseKind::Runtime));
    static_assert(names_cover(ConversationTurnState::Complete));
    static_assert(names_cover(WorkspaceMutationOperation::Delete));
    static_assert(names_cover(WorkspaceMutationSource::Recovered));
    static_assert(names_cover(SessionRecoveryIssueKind::Corrupt));
    static_assert(names_cover(RunActivityItemKind::Tool));
    static_assert(names_cover(RunActivityToolState::Incomplete));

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
    const RpcMessage message =
        rpc::success_response("r1", RunActivityReadResult{.run_id = "run-1"});
    const auto* response = std::get_if<RpcResponse>(&message.value);
    ASSERT_NE(response, nullptr);
    ASSERT_TRUE(response->result.has_value());
    EXPECT_EQ(response->result->at("runId"), "run-1");

    static_assert(rpc::JsonWritable<ReviewPage>);
    static_assert(rpc::JsonWritable<ReviewFinding>);
    static_assert(rpc::JsonWritable<ConversationSession>);
    static_assert(rpc::JsonWritable<StoredSessionSummary>);
    static_assert(rpc::JsonWritable<ConversationSessionListResult>);
}

}  // namespace
}  // namespace kesto::protocol
