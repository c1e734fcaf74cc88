// Every record that has optional fields, read and written back twice: with every optional field
// absent (the written object holds the required keys only, never a null) and with every optional
// field present. Each reads back equal, and the two are not equal to each other.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;

const std::string kDigest(64, 'c');

json round_trip_range() {
    return {{"start", {{"line", 1}, {"character", 0}}}, {"end", {{"line", 1}, {"character", 4}}}};
}

json query_context() {
    return {{"workspaceId", "ws"},
            {"path", "src/main.rs"},
            {"expectedRevision", {{"kind", "bufferRevision"}, {"value", 3}}},
            {"overlayGeneration", 0},
            {"sessionGeneration", 1}};
}

json trip_diagnostic(bool with_optionals) {
    json value = {{"source", "rustc"},     {"severity", "error"},         {"provenance", "buffer"},
                  {"message", "mismatch"}, {"range", round_trip_range()}, {"stale", false},
                  {"checkGeneration", 4}};
    if (with_optionals) {
        value["code"] = "E0308";
        value["revision"] = {{"kind", "contentHash"}, {"value", "sha256:" + kDigest}};
        value["lspVersion"] = 12;
    }
    return value;
}

template <class T>
void expect_round_trips(const json& required_only, const json& complete) {
    SCOPED_TRACE(required_only.dump());
    const auto bare = T::from_json(required_only);
    ASSERT_TRUE(bare);
    const json bare_written = bare->to_json();
    EXPECT_EQ(bare_written, required_only);
    const auto bare_again = T::from_json(bare_written);
    ASSERT_TRUE(bare_again);
    EXPECT_TRUE(*bare_again == *bare);

    const auto full = T::from_json(complete);
    ASSERT_TRUE(full) << complete.dump();
    const json full_written = full->to_json();
    EXPECT_EQ(full_written, complete);
    const auto full_again = T::from_json(full_written);
    ASSERT_TRUE(full_again);
    EXPECT_TRUE(*full_again == *full);

    EXPECT_FALSE(*bare == *full);
}

TEST(RecordRoundTrip, SubagentProgress) {
    const json bare = {
        {"id", "sub-1"},     {"question", "Where is the overlay applied?"}, {"state", "running"},
        {"elapsedMs", 1200}, {"lastActivityAt", "2026-12-16T21:00:01Z"},    {"modelTurns", 2},
        {"toolCalls", 3}};
    json full = bare;
    full["phase"] = "usingTools";
    full["startedAt"] = "2026-12-16T21:00:00Z";
    full["reason"] = "";
    expect_round_trips<KAPSubagentProgress>(bare, full);
}

TEST(RecordRoundTrip, LiveToolTargetActivityAndStep) {
    expect_round_trips<KAPLiveToolTarget>({{"path", "README.md"}},
                                          {{"path", "README.md"},
                                           {"lines", {{"start", 0}, {"end", 9}}},
                                           {"side", "base"},
                                           {"revision", "4f2a9c1"}});

    const json bare_activity = {{"action", "read"}, {"targets", json::array()}};
    const json full_activity = {{"action", "search"},
                                {"targets", json::array({{{"path", "core"}}})},
                                {"omittedTargetCount", 0},
                                {"query", "apply"},
                                {"symbol", "OverlayStore::apply"},
                                {"gitCommand", "log"},
                                {"skill", "review"},
                                {"resultCount", 0},
                                {"resultUnit", "matches"},
                                {"failedCount", 0},
                                {"truncated", false},
                                {"reused", true}};
    expect_round_trips<KAPLiveToolActivity>(bare_activity, full_activity);

    const json bare_step = {{"id", "s1"},      {"timestamp", "2026-12-16T21:00:00Z"},
                            {"kind", "tool"},  {"state", "started"},
                            {"title", "Read"}, {"modelTurn", 1}};
    json full_step = bare_step;
    full_step.update({{"detail", ""},
                      {"contentDelta", "text"},
                      {"contentReset", false},
                      {"contentTruncated", false},
                      {"reasoningDelta", "why"},
                      {"reasoningReset", true},
                      {"reasoningTruncated", false},
                      {"contentPromoted", false},
                      {"elapsedMs", 0},
                      {"activity", bare_activity}});
    expect_round_trips<KAPLiveRunStep>(bare_step, full_step);
}

TEST(RecordRoundTrip, UsageAndRecovery) {
    // Every field of the usage is optional: the bare record is the empty object.
    expect_round_trips<KAPModelUsage>(
        json::object(),
        {{"inputTokens", 10},
         {"outputTokens", 5},
         {"outputDurationMs", 300},
         {"cacheHitInputTokens", 0},
         {"cacheMissInputTokens", 10},
         {"cost", 0.25},
         {"context",
          {{"usedTokens", 15}, {"windowTokens", 200000}, {"compactionThresholdTokens", 150000}}}});
    expect_round_trips<KAPRuntimeRecoveryProgress>(
        json::object(), {{"elapsedMs", 1}, {"modelTurns", 2}, {"completedToolCalls", 0}});
    expect_round_trips<KAPRuntimeRecovery>(
        {{"resumable", true}, {"durable", false}, {"recommendedAction", "resume"}},
        {{"resumable", true},
         {"durable", false},
         {"recommendedAction", "resume"},
         {"progress", json::object()}});
}

TEST(RecordRoundTrip, RustDependencyRepairContext) {
    const json input = {{"path", "Cargo.lock"}, {"digest", kDigest}};
    expect_round_trips<KAPRustDependencyRepairContext>(
        {{"toolchainBin", "/usr/bin"}, {"inputs", json::array()}},
        {{"toolchainBin", "/usr/bin"},
         {"projectManifest", "/w/Cargo.toml"},
         {"standardLibraryManifest", "/r/library/Cargo.toml"},
         {"inputs", json::array({input})},
         {"issue", "missingLockfile"}});
}

TEST(RecordRoundTrip, EditorRecords) {
    json completion = {{"document", query_context()},
                       {"position", {{"line", 0}, {"character", 0}}},
                       {"trigger", "manual"}};
    json completion_full = completion;
    completion_full["triggerCharacter"] = ".";
    expect_round_trips<KAPEditorCompletionParams>(completion, completion_full);

    const json item = {{"handle", "h1"},
                       {"label", "push"},
                       {"insertFormat", "plain"},
                       {"additionalEdits", json::array()},
                       {"resolved", false}};
    json item_full = item;
    item_full.update({{"detail", "fn push(&mut self)"},
                      {"documentation", ""},
                      {"sortText", "0001"},
                      {"filterText", "push"},
                      {"edit", {{"range", round_trip_range()}, {"newText", "push"}}},
                      {"unavailableReason", "stale"}});
    expect_round_trips<KAPEditorCompletionItem>(item, item_full);

    expect_round_trips<KAPEditorSignature>({{"label", "fn f(a: u8)"}},
                                           {{"label", "fn f(a: u8)"},
                                            {"documentation", "Adds."},
                                            {"activeParameterStart", 5},
                                            {"activeParameterEnd", 10}});

    expect_round_trips<KAPEditorDiagnostic>(trip_diagnostic(false), trip_diagnostic(true));

    const json event = {
        {"workspaceId", "ws"},
        {"projectRoot", "/w"},
        {"sessionGeneration", 1},
        {"sequence", 7},
        {"checkGeneration", 4},
        {"checkState", "recent"},
        {"files", json::array({{{"path", "src/main.rs"},
                                {"diagnostics", json::array({trip_diagnostic(true)})},
                                {"truncated", false}}})},
        {"truncated", false},
        {"externalCount", 0},
        {"serverId", "rust-analyzer"}};
    json event_full = event;
    event_full["message"] = "cargo check finished";
    expect_round_trips<KAPEditorDiagnosticsEvent>(event, event_full);
}

}  // namespace
}  // namespace kesto::contract
