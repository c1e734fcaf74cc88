// Contract records: the checked read (definition first, then the fields), the field kinds,
// encoding, equality and the enumerations' raw strings.

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;

constexpr std::uint64_t kRecordsMaxU64 = std::numeric_limits<std::uint64_t>::max();

json record_step(const char* kind) {
    return {{"id", "s1"},         {"timestamp", "2024-05-01T10:00:00Z"},
            {"kind", kind},       {"state", "started"},
            {"title", "Reading"}, {"modelTurn", 2}};
}

json record_subagent() {
    return {{"id", "a1"},
            {"question", "q"},
            {"state", "running"},
            {"elapsedMs", 1500.0},
            {"lastActivityAt", "2024-05-01T10:00:00Z"},
            {"modelTurns", kRecordsMaxU64},
            {"toolCalls", 0}};
}

json diagnostic() {
    return {
        {"source", "unknown"},
        {"severity", "warning"},
        {"provenance", "buffer"},
        {"message", "m"},
        {"range",
         {{"start", {{"line", 1}, {"character", 0}}}, {"end", {{"line", 1}, {"character", 3}}}}},
        {"revision", {{"kind", "bufferRevision"}, {"value", 7}}},
        {"stale", false},
        {"checkGeneration", 4}};
}

json diagnostics_event_of(json files) {
    return {{"workspaceId", "ws"},       {"projectRoot", "/p"},
            {"sessionGeneration", 1},    {"sequence", 7},
            {"checkGeneration", 4},      {"checkState", "checking"},
            {"files", std::move(files)}, {"truncated", false},
            {"externalCount", 0},        {"serverId", "rust-analyzer"}};
}

TEST(RecordRead, OnlyObjectsThatPassTheirDefinition) {
    for (const json& value : {json::array(), json("{}"), json(nullptr)}) {
        EXPECT_FALSE(KAPModelUsage::from_json(value)) << value.dump();
        EXPECT_EQ(KAPModelUsage::from_json(value).error(), KAPDecodeError::invalidContract);
    }
    EXPECT_TRUE(KAPModelUsage::from_json(json::object()));
    // Keys the record does not declare are refused by the closed definition.
    EXPECT_FALSE(KAPModelUsage::from_json(json{{"totalTokens", 1}}));
    // A reason of 121 scalars fails the check although the field reader alone would take it.
    json progress = record_subagent();
    progress["reason"] = std::string(121, 'r');
    EXPECT_FALSE(KAPSubagentProgress::from_json(progress));
}

TEST(RecordRead, RequiredAndOptionalFields) {
    const auto read = KAPLiveRunStep::from_json(record_step("model"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, KAPLiveRunStepKind::model);
    EXPECT_EQ(read->modelTurn, 2U);
    EXPECT_FALSE(read->detail);
    EXPECT_FALSE(read->contentReset);
    EXPECT_FALSE(read->activity);
    EXPECT_EQ(read->to_json(), record_step("model"));

    json value = record_step("model");
    value.erase("title");
    EXPECT_FALSE(KAPLiveRunStep::from_json(value));
    value = record_step("model");
    value["title"] = nullptr;
    EXPECT_FALSE(KAPLiveRunStep::from_json(value));
    value = record_step("model");
    value["detail"] = nullptr;
    EXPECT_FALSE(KAPLiveRunStep::from_json(value));
    value = record_step("Model");
    EXPECT_FALSE(KAPLiveRunStep::from_json(value));

    // A flag given as false is present and differs from an absent one.
    value = record_step("tool");
    value["contentReset"] = false;
    const auto with_flag = KAPLiveRunStep::from_json(value);
    const auto without_flag = KAPLiveRunStep::from_json(record_step("tool"));
    ASSERT_TRUE(with_flag && without_flag);
    EXPECT_EQ(with_flag->contentReset, false);
    EXPECT_FALSE(*with_flag == *without_flag);
}

TEST(RecordRead, CountsAndAmounts) {
    struct Case {
        json count;
        std::optional<std::uint64_t> read;
    };
    const Case cases[] = {
        {3.0, 3},  {-0.0, 0},  {json(kRecordsMaxU64), kRecordsMaxU64}, {std::int64_t{5}, 5},
        {3.5, {}}, {-0.5, {}}, {18446744073709551616.0, {}},           {std::int64_t{-1}, {}},
        {"3", {}}, {true, {}},
    };
    for (const Case& c : cases) {
        const auto usage = KAPModelUsage::from_json(json{{"outputTokens", c.count}});
        ASSERT_EQ(usage.has_value(), c.read.has_value()) << c.count.dump();
        if (c.read) {
            EXPECT_EQ(usage->outputTokens, c.read) << c.count.dump();
        }
    }
    const auto signed_cost = KAPModelUsage::from_json(json{{"cost", std::int64_t{7}}});
    ASSERT_TRUE(signed_cost);
    EXPECT_EQ(signed_cost->cost, 7.0);
    EXPECT_EQ(KAPModelUsage::from_json(json{{"cost", 1.25}})->cost, 1.25);
    EXPECT_FALSE(KAPModelUsage::from_json(json{{"cost", "1.25"}}));

    const auto progress = KAPSubagentProgress::from_json(record_subagent());
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->elapsedMs, 1500U);
    EXPECT_EQ(progress->modelTurns, kRecordsMaxU64);
    EXPECT_FALSE(KAPPosition::from_json(json{{"line", 18446744073709551616.0}, {"character", 0}}));
}

TEST(RecordRead, NestedRecordsAndLists) {
    json value = record_step("tool");
    value["activity"] = {{"action", "search"},
                         {"targets",
                          {{{"path", "a"}, {"lines", {{"start", 0}, {"end", 3}}}},
                           {{"path", "b"}, {"side", "head"}}}},
                         {"resultCount", 0}};
    const auto read = KAPLiveRunStep::from_json(value);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->activity);
    EXPECT_EQ(read->activity->action, KAPLiveToolAction::search);
    ASSERT_EQ(read->activity->targets.size(), 2U);
    EXPECT_EQ(read->activity->targets[0].lines, (KAPLiveToolLineSpan{0, 3}));
    EXPECT_EQ(read->activity->targets[1].side, KAPLiveToolTargetSide::head);
    EXPECT_EQ(read->activity->resultCount, 0U);
    EXPECT_EQ(read->to_json(), value);

    value["activity"]["targets"][1].erase("path");
    EXPECT_FALSE(KAPLiveRunStep::from_json(value));
    value["activity"]["targets"] = json::array();
    EXPECT_TRUE(KAPLiveRunStep::from_json(value));
    value["activity"].erase("action");
    EXPECT_FALSE(KAPLiveRunStep::from_json(value));

    const auto activity =
        KAPLiveToolActivity::from_json(json{{"action", "read"}, {"targets", json::array()}});
    ASSERT_TRUE(activity);
    EXPECT_TRUE(activity->targets.empty());
    const auto counted = KAPLiveToolActivity::from_json(
        json{{"action", "read"}, {"targets", json::array()}, {"resultCount", 0}});
    ASSERT_TRUE(counted);
    EXPECT_FALSE(*activity == *counted);  // zero is not absent
}

TEST(RecordRead, RecoveryProgressPresentButEmptyDiffersFromAbsent) {
    const json bare = {{"resumable", true}, {"durable", false}, {"recommendedAction", "startOver"}};
    json with_progress = bare;
    with_progress["progress"] = json::object();
    const auto without = KAPRuntimeRecovery::from_json(bare);
    const auto with = KAPRuntimeRecovery::from_json(with_progress);
    ASSERT_TRUE(without && with);
    EXPECT_EQ(without->recommendedAction, KAPRuntimeRecoveryRecommendedAction::startOver);
    EXPECT_FALSE(without->progress);
    ASSERT_TRUE(with->progress);
    EXPECT_FALSE(with->progress->elapsedMs);
    EXPECT_FALSE(*without == *with);
    EXPECT_EQ(with->to_json(), with_progress);
    with_progress["progress"] = nullptr;
    EXPECT_FALSE(KAPRuntimeRecovery::from_json(with_progress));
    EXPECT_FALSE(KAPContextUsage::from_json(json{{"usedTokens", 1}, {"windowTokens", 8192}}));
}

TEST(RecordRead, AnyValueFieldsKeepTheirJson) {
    const auto read = KAPEditorDiagnostic::from_json(diagnostic());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->source, KAPEditorDiagnosticSource::unknown);
    ASSERT_TRUE(read->revision);
    EXPECT_EQ(*read->revision, (json{{"kind", "bufferRevision"}, {"value", 7}}));
    EXPECT_EQ(read->to_json(), diagnostic());

    // The same revision value written as an unsigned and as an integral double is equal.
    json as_double = diagnostic();
    as_double["revision"]["value"] = 7.0;
    const auto other = KAPEditorDiagnostic::from_json(as_double);
    ASSERT_TRUE(other);
    EXPECT_TRUE(*read == *other);

    json unversioned = diagnostic();
    unversioned["provenance"] = "unversioned";
    EXPECT_FALSE(KAPEditorDiagnostic::from_json(unversioned));
    unversioned.erase("revision");
    const auto without = KAPEditorDiagnostic::from_json(unversioned);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->revision);
    EXPECT_FALSE(without->lspVersion);
}

TEST(RecordRead, EventsWithFilesInOrder) {
    json first = {{"path", "a.rs"}, {"diagnostics", {diagnostic()}}, {"truncated", false}};
    json second = {{"path", "b.rs"}, {"diagnostics", json::array()}, {"truncated", true}};
    const auto event = KAPEditorDiagnosticsEvent::from_json(diagnostics_event_of({first, second}));
    const auto swapped =
        KAPEditorDiagnosticsEvent::from_json(diagnostics_event_of({second, first}));
    ASSERT_TRUE(event && swapped);
    EXPECT_EQ(event->serverId, KAPEditorDiagnosticsEventServerId::rustAnalyzer);
    EXPECT_EQ(event->checkState, KAPEditorCheckState::checking);
    EXPECT_FALSE(event->message);
    EXPECT_FALSE(*event == *swapped);
    EXPECT_EQ(event->to_json(), diagnostics_event_of({first, second}));

    json missing = second;
    missing.erase("truncated");
    EXPECT_FALSE(KAPEditorDiagnosticsEvent::from_json(diagnostics_event_of({first, missing})));
    json with_null_message = diagnostics_event_of(json::array());
    with_null_message["message"] = nullptr;
    EXPECT_FALSE(KAPEditorDiagnosticsEvent::from_json(with_null_message));
}

TEST(RecordWrite, OptionalFieldsLeaveNoKeyAndRoundTrip) {
    const KAPSubagentProgress progress{"a1",
                                       "q",
                                       KAPSubagentProgressState::queued,
                                       std::nullopt,
                                       std::nullopt,
                                       0,
                                       "2024-05-01T10:00:00Z",
                                       0,
                                       0,
                                       std::nullopt};
    const json written = progress.to_json();
    EXPECT_EQ(written.size(), 7U);
    EXPECT_FALSE(written.contains("phase"));
    EXPECT_EQ(written["state"], "queued");
    const auto read = KAPSubagentProgress::from_json(written);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == progress);

    KAPSubagentProgress with_reason = progress;
    with_reason.reason = "";
    EXPECT_FALSE(with_reason == progress);

    const KAPRustDependencyRepairContext context{"/usr/bin",
                                                 std::nullopt,
                                                 std::nullopt,
                                                 {{"Cargo.lock", std::string(64, 'a')}},
                                                 KAPRustDependencyRepairIssue::missingLockfile};
    const auto round_trip = KAPRustDependencyRepairContext::from_json(context.to_json());
    ASSERT_TRUE(round_trip);
    EXPECT_TRUE(*round_trip == context);
    EXPECT_EQ(context.to_json()["issue"], "missingLockfile");
}

TEST(RecordRead, NullableFieldsReadNullAsAbsentAndWriteAbsentAsNull) {
    const json range = {{"start", {{"line", 2}, {"character", 1}}},
                        {"end", {{"line", 2}, {"character", 5}}}};
    const json hover = {{"serverId", "sourcekit-lsp"},
                        {"sessionGeneration", 3},
                        {"truncated", false},
                        {"overlayGeneration", 0},
                        {"path", "Sources/a.swift"},
                        {"revision", {{"kind", "bufferRevision"}, {"value", 4}}},
                        {"range", nullptr},
                        {"contents", {{{"language", nullptr}, {"text", "t"}}}}};
    const auto read = KAPHoverResult::from_json(hover);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->range);
    ASSERT_EQ(read->contents.size(), 1U);
    EXPECT_FALSE(read->contents[0].language);
    EXPECT_EQ(read->to_json(), hover);

    json ranged = hover;
    ranged["range"] = range;
    const auto with_range = KAPHoverResult::from_json(ranged);
    ASSERT_TRUE(with_range);
    EXPECT_EQ(with_range->range, KAPRange({{2, 1}, {2, 5}}));
    EXPECT_EQ(with_range->to_json(), ranged);

    // Nullable is not optional: the key itself is still required.
    json missing = hover;
    missing.erase("range");
    EXPECT_FALSE(KAPHoverResult::from_json(missing));
}

TEST(RecordRead, ARecordHoldsAListOfItselfToAnyDepth) {
    const json range = {{"start", {{"line", 0}, {"character", 0}}},
                        {"end", {{"line", 9}, {"character", 1}}}};
    json symbol = {{"name", "leaf"}, {"kind", "field"},         {"detail", nullptr},
                   {"range", range}, {"selectionRange", range}, {"children", json::array()}};
    for (int depth = 0; depth < 3; ++depth) {
        symbol = {{"name", "n" + std::to_string(depth)},
                  {"kind", "module"},
                  {"detail", "d"},
                  {"range", range},
                  {"selectionRange", range},
                  {"children", {symbol}}};
    }
    const auto read = KAPDocumentSymbol::from_json(symbol);
    ASSERT_TRUE(read);
    const KAPDocumentSymbol& leaf = read->children[0].children[0].children[0];
    EXPECT_EQ(leaf.name, "leaf");
    EXPECT_FALSE(leaf.detail);
    EXPECT_TRUE(leaf.children.empty());
    EXPECT_EQ(read->to_json(), symbol);

    symbol["children"][0]["children"][0]["children"][0]["detail"] = 7;
    EXPECT_FALSE(KAPDocumentSymbol::from_json(symbol));
}

TEST(Enumerations, NameTablesFollowTheCases) {
    constexpr auto& names = KAPEnumNames<KAPSemanticServerState>::names;
    static_assert(names.size() == 8);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(raw_value(static_cast<KAPSemanticServerState>(i)), names[i]);
    }
    static_assert(KAPEnumNames<KAPLiveToolAction>::names[static_cast<std::size_t>(
                      KAPLiveToolAction::delete_)] == "delete");
}

TEST(Enumerations, RawStringsBothWays) {
    const char* actions[] = {"continue",  "resume",          "openProviderSettings",
                             "retryCore", "reopenWorkspace", "adjustSettings",
                             "startOver"};
    for (const char* raw : actions) {
        const auto action = from_raw_value<KAPRuntimeRecoveryRecommendedAction>(raw);
        ASSERT_TRUE(action) << raw;
        EXPECT_EQ(raw_value(*action), raw);
    }
    EXPECT_EQ(from_raw_value<KAPRuntimeRecoveryRecommendedAction>("continue"),
              KAPRuntimeRecoveryRecommendedAction::continue_);
    EXPECT_EQ(static_cast<int>(KAPRuntimeRecoveryRecommendedAction::continue_), 0);
    EXPECT_FALSE(from_raw_value<KAPRuntimeRecoveryRecommendedAction>("Continue"));
    EXPECT_EQ(raw_value(KAPEditorDiagnosticsEventServerId::sourcekitLsp), "sourcekit-lsp");
    EXPECT_EQ(raw_value(KAPLiveToolAction::delete_), "delete");
    EXPECT_EQ(from_raw_value<KAPWorkspaceSearchCaseMode>("smart"),
              KAPWorkspaceSearchCaseMode::smart);
    EXPECT_FALSE(from_raw_value<KAPEditorInsertFormat>("Snippet"));
}

}  // namespace
}  // namespace kesto::contract
