#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-core/tests/support/json_text.h"
#include "kesto-core/tools/tool_args.h"

namespace kesto::core::tool_args {
namespace {

using nlohmann::json;

using testing::parse;

// The reader's error text, or "" when it read the record.
template <class T>
std::string error_of(const char* text) {
    auto read = from_json<T>(parse(text));
    return read ? std::string() : read.error();
}

TEST(ToolArgsReader, ErrorTexts) {
    struct Case {
        std::function<std::string(const char*)> read;
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {error_of<WorkspaceListArgs>, "{}", "missing field `path`"},
        {error_of<WorkspaceSearchArgs>, R"({"query":"q"})", "missing field `path`"},
        {error_of<SymbolLocationsArgs>, "{}", "missing field `kind`"},
        {error_of<SymbolLocationsArgs>, R"({"kind":"definition"})", "missing field `path`"},
        {error_of<WorkspaceListArgs>, R"({"path":"src","Limit":5})",
         "unknown field `Limit`, expected `path` or `limit`"},
        {error_of<WorkspaceStatArgs>, R"({"path":"a","depth":1})",
         "unknown field `depth`, expected `path`"},
        {error_of<WorkspaceSearchArgs>, R"({"paths":[]})",
         "unknown field `paths`, expected one of `query`, `mode`, `caseMode`, `wholeWord`, "
         "`path`, `includeGlobs`, `excludeGlobs`, `contextLines`, `limit`"},
        // Keys are visited in byte order: `limit` before `zzz`.
        {error_of<WorkspaceSymbolsArgs>, R"({"query":"x","path":"","zzz":1,"limit":-1})",
         "invalid value: integer `-1`, expected u32"},
        {error_of<WorkspaceSymbolsArgs>, R"({"query":"x","path":"","zzz":1})",
         "unknown field `zzz`, expected one of `query`, `path`, `limit`"},
        {error_of<WorkspaceListArgs>, R"({"path":"","limit":4294967295})", ""},
        {error_of<WorkspaceListArgs>, R"({"path":"","limit":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {error_of<WorkspaceListArgs>, R"({"path":"","limit":10.0})",
         "invalid type: floating point `10.0`, expected u32"},
        {error_of<WorkspaceListArgs>, R"({"path":"","limit":1.5e-7})",
         "invalid type: floating point `1.5e-7`, expected u32"},
        {error_of<WorkspaceListArgs>, R"({"path":"","limit":1e21})",
         "invalid type: floating point `1e+21`, expected u32"},
        {error_of<WorkspaceListArgs>, R"({"path":"","limit":null})", ""},
        {error_of<WorkspaceListArgs>, R"({"path":"","limit":true})",
         "invalid type: boolean `true`, expected u32"},
        {error_of<WorkspaceListArgs>, R"({"path":"","limit":"5"})",
         "invalid type: string \"5\", expected u32"},
        {error_of<WorkspaceOutlineArgs>, R"({"path":"a","endLine":5000000000})",
         "invalid value: integer `5000000000`, expected u32"},
        {error_of<WorkspaceStatArgs>, R"({"path":null})", "invalid type: null, expected a string"},
        {error_of<WorkspaceFileSearchArgs>, R"({"query":"q","includeHidden":1})",
         "invalid type: integer `1`, expected a boolean"},
        {error_of<WorkspaceSearchArgs>, R"({"query":"q","path":"","mode":"Regex"})",
         "unknown variant `Regex`, expected `literal` or `regex`"},
        {error_of<WorkspaceSearchArgs>, R"({"query":"q","path":"","caseMode":"upper"})",
         "unknown variant `upper`, expected one of `smart`, `sensitive`, `insensitive`"},
        {error_of<WorkspaceSearchArgs>, R"({"query":"q","path":"","mode":{"regex":true}})",
         "invalid type: boolean `true`, expected unit"},
        {error_of<WorkspaceSearchArgs>, R"({"query":"q","path":"","mode":{}})",
         "invalid value: map, expected map with a single key"},
        {error_of<WorkspaceSearchArgs>, R"({"query":"q","path":"","mode":1})",
         "invalid type: integer `1`, expected string or map"},
        {error_of<WorkspaceSearchArgs>, R"({"query":"q","path":"","includeGlobs":null})",
         "invalid type: null, expected a sequence"},
        {error_of<SymbolLocationsArgs>, R"({"kind":null})",
         "invalid type: null, expected string or map"},
        {error_of<WorkspaceGitArgs>, "{}", "missing field `arguments`"},
        {error_of<WorkspaceGitArgs>, R"({"arguments":["log",1]})",
         "invalid type: integer `1`, expected a string"},
        {error_of<WorkspaceGitArgs>, R"({"arguments":"log"})",
         "invalid type: string \"log\", expected a sequence"},
        {error_of<WorkspaceReadArgs>, R"({"items":[{"path":"a"},5]})",
         "invalid type: integer `5`, expected struct ReadItemArgs"},
        {error_of<WorkspaceReadArgs>, R"({"items":[{"path":"a"},{"revision":"r"}]})",
         "missing field `path`"},
        {error_of<WorkspaceReadArgs>, R"({"items":[{"path":"a","startLine":10.0}]})",
         "invalid type: floating point `10.0`, expected u32"},
        {error_of<WorkspaceReadArgs>, R"({"items":[{"path":"a","max_bytes":1}]})",
         "unknown field `max_bytes`, expected one of `path`, `revision`, `startLine`, `endLine`, "
         "`maxBytes`"},
        {error_of<WorkspaceReadContextArgs>, R"({"referenceId":"r","MaxBytes":1})",
         "unknown field `MaxBytes`, expected `referenceId` or `maxBytes`"},
        {error_of<WorkspaceGitArgs>, "null",
         "invalid type: null, expected struct WorkspaceGitArgs"},
        {error_of<WorkspaceStatArgs>, R"("a\u0301\u200b\u0007\t\"")",
         "invalid type: string \"a\\u{301}\\u{200b}\\u{7}\\t\\\"\", expected struct "
         "WorkspaceStatArgs"},
        {error_of<WorkspaceStatArgs>, "true",
         "invalid type: boolean `true`, expected struct WorkspaceStatArgs"},
        {error_of<WorkspaceStatArgs>, "2.5",
         "invalid type: floating point `2.5`, expected struct WorkspaceStatArgs"},
        // The array form, field by field in declaration order.
        {error_of<WorkspaceStatArgs>, R"(["src"])", ""},
        {error_of<WorkspaceStatArgs>, "[]",
         "invalid length 0, expected struct WorkspaceStatArgs with 1 element"},
        {error_of<WorkspaceStatArgs>, R"(["a","b"])",
         "invalid length 2, expected fewer elements in array"},
        {error_of<WorkspaceListArgs>, R"(["a"])",
         "invalid length 1, expected struct WorkspaceListArgs with 2 elements"},
        {error_of<WorkspaceListArgs>, R"(["a",null])", ""},
        {error_of<WorkspaceSearchArgs>, R"(["q",null,null,null,""])",
         "invalid length 7, expected struct WorkspaceSearchArgs with 9 elements"},
        {error_of<PlanStatusArg>, R"("done")",
         "unknown variant `done`, expected one of `pending`, `inProgress`, `completed`"},
        {error_of<ComparisonOverviewOperationArg>, "[]",
         "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.input;
}

TEST(ToolArgsReader, ReadsWhatItAccepts) {
    auto search = from_json<WorkspaceSearchArgs>(
        parse(R"({"query":"q","path":"","mode":{"regex":null},"caseMode":null})"));
    ASSERT_TRUE(search.has_value());
    EXPECT_EQ(search->mode, SearchModeArg::Regex);
    EXPECT_FALSE(search->case_mode.has_value());
    EXPECT_TRUE(search->include_globs.empty());
    EXPECT_TRUE(search->exclude_globs.empty());

    auto diff = from_json<GitComparisonDiffArgs>(json::object());
    ASSERT_TRUE(diff.has_value());
    EXPECT_FALSE(diff->path.has_value());
    EXPECT_FALSE(diff->max_bytes.has_value());

    auto delegate = from_json<DelegateInvestigationArgs>(parse(R"(["s","q"])"));
    ASSERT_TRUE(delegate.has_value());
    EXPECT_TRUE(delegate->starting_paths.empty());

    auto read = from_json<WorkspaceReadArgs>(parse(R"({"items":[]})"));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->items.empty());

    auto plan = from_json<UpdatePlanArgs>(parse(
        R"({"plan":[{"step":"a","status":"inProgress"},["b","completed"]],"explanation":null})"));
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->plan.size(), 2u);
    EXPECT_EQ(plan->plan[0].status, PlanStatusArg::InProgress);
    EXPECT_EQ(plan->plan[1].step, "b");
    EXPECT_FALSE(plan->explanation.has_value());

    auto locations = from_json<SymbolLocationsArgs>(
        parse(R"({"kind":"references","path":"a","symbol":"s","line":5,"character":null})"));
    ASSERT_TRUE(locations.has_value());
    EXPECT_EQ(locations->line, 5u);
    EXPECT_FALSE(locations->character.has_value());
}

TEST(ToolArgsReader, ParseArgsWrapsTheReaderText) {
    EXPECT_EQ(parse_args<WorkspaceStatArgs>(json::object()).error(),
              "Invalid arguments: missing field `path`.");
    EXPECT_EQ(parse_args<WorkspaceReadArgs>(json("x")).error(),
              "Invalid arguments: invalid type: string \"x\", expected struct WorkspaceReadArgs.");
    EXPECT_EQ(parse_args<WorkspaceStatArgs>(parse(R"({"path":"p"})"))->path, "p");
}

}  // namespace
}  // namespace kesto::core::tool_args
