// Bounded fuzzing of the tool-argument path a model's call takes: argument text as a model may
// garble it, read as the providers read it, adjusted and checked against the tool's schema, then
// read by the tool's strict reader. Nothing throws, every refusal has its fixed form, and what is
// prepared once prepares again unchanged.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/tools/prepare.h"
#include "kesto-core/tools/tool_args.h"
#include "kesto-core/tools/tool_catalog.h"
#include "kesto-models/stream_events.h"
#include "kesto-models/tests/support/agent_message_samples.h"
#include "kesto-support/testing/byte_mutations.h"

namespace kesto::core::tool_args {
namespace {

using nlohmann::json;
namespace ids = tool_ids;

const char* const kFragments[] = {
    "{",         "}",         "[",       "]",     ",",          ":",        "\"",
    "null",      "0",         "-1",      "1e400", "4294967296", "10.0",     "true",
    "\\u0000",   "\\ud800",   "\xff",    "\xc3",  "\"path\"",   "\"line\"", "\"character\"",
    "\"limit\"", "\"items\"", "\"../\"", "\"\"",  "[]",         "{}",       "\"sha256:\"",
};

// One reader per tool, with a valid argument text to start from.
struct ToolCase {
    ToolId id;
    std::string sample;
    std::function<std::optional<std::string>(const json&)> read;
};

template <class T>
std::function<std::optional<std::string>(const json&)> reader() {
    return [](const json& arguments) -> std::optional<std::string> {
        auto read = parse_args<T>(arguments);
        if (read) return std::nullopt;
        return read.error();
    };
}

const std::string kRevision = "sha256:" + std::string(64, 'a');

std::vector<ToolCase> tool_cases() {
    return {
        {ids::kDelegateInvestigation,
         R"({"summary":"Find the parser","question":"Where is JSON read?","startingPaths":["src"]})",
         reader<DelegateInvestigationArgs>()},
        {ids::kUpdatePlan,
         R"({"explanation":"x","plan":[{"step":"a","status":"pending"},{"step":"b","status":"inProgress"},{"step":"c","status":"completed"}]})",
         reader<UpdatePlanArgs>()},
        {ids::kWorkspaceList, R"({"path":"src","limit":500})", reader<WorkspaceListArgs>()},
        {ids::kWorkspaceFileSearch, R"({"query":"main","limit":5,"includeHidden":true})",
         reader<WorkspaceFileSearchArgs>()},
        {ids::kWorkspaceReadContext, R"({"referenceId":"r1","maxBytes":200000})",
         reader<WorkspaceReadContextArgs>()},
        {ids::kWorkspaceRead,
         R"({"items":[{"path":"a.cpp","startLine":1,"endLine":40,"maxBytes":4096},{"path":"b.h","revision":"HEAD"}]})",
         reader<WorkspaceReadArgs>()},
        {ids::kWorkspaceSearch,
         R"({"query":"x+","mode":"regex","caseMode":"smart","wholeWord":false,"path":"","includeGlobs":["*.cpp"],"excludeGlobs":[],"contextLines":2,"limit":80})",
         reader<WorkspaceSearchArgs>()},
        {ids::kWorkspaceSymbols, R"({"query":"parse","path":"src/a.rs","limit":10})",
         reader<WorkspaceSymbolsArgs>()},
        {ids::kWorkspaceSymbolLocations,
         R"({"kind":"references","path":"a.cpp","symbol":"f","line":3,"character":4,"includeDeclaration":true})",
         reader<SymbolLocationsArgs>()},
        {ids::kWorkspaceCallHierarchy, R"({"path":"a.cpp","symbol":"f","lineHint":9})",
         reader<CallHierarchyArgs>()},
        {ids::kWorkspaceOutline,
         R"({"path":"a.cpp","startLine":1,"endLine":9,"maxDepth":3,"maxSymbols":50})",
         reader<WorkspaceOutlineArgs>()},
        {ids::kWorkspaceStat, R"({"path":"a.cpp"})", reader<WorkspaceStatArgs>()},
        {ids::kWorkspaceGit, R"({"arguments":["log","--max-count=3"],"maxBytes":1000})",
         reader<WorkspaceGitArgs>()},
        {ids::kGitComparisonOverview, R"({"operation":"changedFiles","maxBytes":1000})",
         reader<GitComparisonOverviewArgs>()},
        {ids::kGitComparisonDiff, R"({"path":"a.cpp","maxBytes":1000})",
         reader<GitComparisonDiffArgs>()},
        {ids::kWorkspaceReplaceText,
         (R"({"path":"a.cpp","expectedRevision":")" + kRevision +
          R"(","replacements":[{"oldText":"a","newText":"b"}]})"),
         reader<ReplaceTextArgs>()},
        {ids::kWorkspaceCreateFile, R"({"path":"n.txt","content":"hello\n"})",
         reader<CreateFileArgs>()},
        {ids::kWorkspaceDeleteFile, R"({"path":"a.cpp","expectedRevision":")" + kRevision + R"("})",
         reader<DeleteFileArgs>()},
    };
}

// Replaces one member anywhere in the value with a random value.
void replace_somewhere(json& value, models::testing::AgentMessageSamples& samples) {
    json* at = &value;
    while ((at->is_object() || at->is_array()) && !at->empty() && samples.below(3) != 0) {
        auto it = at->begin();
        std::advance(it, static_cast<long>(samples.below(at->size())));
        at = &*it;
    }
    *at = samples.value(2);
}

void check(const ToolCase& tool, const json& arguments) {
    ASSERT_NO_THROW({
        // The reader alone, as a path that skipped preparation would use it.
        if (auto refused = tool.read(arguments)) {
            EXPECT_TRUE(refused->starts_with("Invalid arguments: ")) << *refused;
            EXPECT_TRUE(refused->ends_with(".")) << *refused;
        }
        auto prepared = prepare(tool.id, arguments);
        if (!prepared) {
            EXPECT_TRUE(prepared.error().starts_with("Arguments do not match the "))
                << prepared.error();
            return;
        }
        // Preparing again changes nothing more.
        auto again = prepare(tool.id, prepared->arguments);
        ASSERT_TRUE(again) << again.error() << "\n" << prepared->arguments.dump();
        EXPECT_EQ(again->arguments, prepared->arguments);
        EXPECT_TRUE(again->adjustments.empty()) << prepared->arguments.dump();
        if (auto refused = tool.read(prepared->arguments)) {
            EXPECT_TRUE(refused->starts_with("Invalid arguments: ")) << *refused;
        }
        for (const json& adjustment : prepared->adjustments) (void)adjustment_note(adjustment);
    }) << arguments.dump();
}

TEST(ToolArgsFuzzTest, GarbledArgumentTextIsReadOrRefusedInItsFixedForm) {
    std::mt19937_64 rng(0x746f6f6c);
    const std::vector<ToolCase> tools = tool_cases();
    for (const ToolCase& tool : tools) {
        // Each sample is valid as it stands.
        const auto [arguments, malformed] = models::parse_tool_arguments(tool.sample);
        ASSERT_FALSE(malformed) << tool.sample;
        ASSERT_FALSE(tool.read(arguments)) << tool.sample;
        ASSERT_TRUE(prepare(tool.id, arguments)) << tool.sample;
    }
    int objects = 0;
    for (int round = 0; round < 30000; ++round) {
        const ToolCase& tool = tools[rng() % tools.size()];
        const std::string text = support::testing::mutate_bytes(tool.sample, rng, kFragments);
        const auto [arguments, malformed] = models::parse_tool_arguments(text);
        if (malformed) {
            EXPECT_FALSE(arguments.is_object()) << text;
            continue;
        }
        ++objects;
        check(tool, arguments);
        if (HasFatalFailure()) return;
    }
    // Enough garbled texts still read as objects to reach the readers.
    EXPECT_GT(objects, 1000);
}

TEST(ToolArgsFuzzTest, MembersOfAnyTypeAreReadOrRefusedInTheirFixedForm) {
    models::testing::AgentMessageSamples samples(0x61726773);
    const std::vector<ToolCase> tools = tool_cases();
    for (int round = 0; round < 6000; ++round) {
        const ToolCase& tool = tools[samples.below(tools.size())];
        json arguments = models::parse_tool_arguments(tool.sample).first;
        for (std::size_t n = 1 + samples.below(2); n > 0; --n)
            replace_somewhere(arguments, samples);
        if (!arguments.is_object()) continue;
        check(tool, arguments);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace kesto::core::tool_args
