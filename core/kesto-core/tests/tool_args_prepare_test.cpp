#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kesto-core/tests/support/json_text.h"
#include "kesto-core/tools/prepare.h"
#include "kesto-core/tools/tool_args.h"

namespace kesto::core::tool_args {
namespace {

using nlohmann::json;

using testing::parse;

TEST(ToolArgsPrepare, AdjustsAndReportsWhatItChanged) {
    struct Case {
        ToolId id;
        const char* arguments;
        const char* prepared;
        const char* adjustments;
    };
    const Case cases[] = {
        {tool_ids::kGitComparisonOverview, R"({"operation":"summary","path":null})",
         R"({"operation":"summary"})", R"([{"ignored":true,"parameter":"path","requested":null}])"},
        {tool_ids::kGitComparisonOverview, R"({"operation":"changedFiles"})",
         R"({"operation":"changedFiles"})", "[]"},
        // Removals come before clamps.
        {tool_ids::kGitComparisonDiff, R"({"operation":"diff","path":" . ","maxBytes":999999999})",
         R"({"maxBytes":262144})",
         R"([{"ignored":true,"parameter":"operation","requested":"diff"},)"
         R"({"ignored":true,"parameter":"path","requested":" . "},)"
         R"({"applied":262144,"parameter":"maxBytes","requested":999999999}])"},
        {tool_ids::kGitComparisonDiff, "{\"path\":\"\\u3000\\t\"}", "{}",
         "[{\"ignored\":true,\"parameter\":\"path\",\"requested\":\"\\u3000\\t\"}]"},
        {tool_ids::kWorkspaceRead, R"({"items":[{"path":"a","maxBytes":200000}]})",
         R"({"items":[{"path":"a","maxBytes":131072}]})",
         R"([{"applied":131072,"parameter":"items/0/maxBytes","requested":200000}])"},
        // An integral float passes the schema unclamped; the record's reader refuses it later.
        {tool_ids::kWorkspaceList, R"({"path":"","limit":5.0})", R"({"path":"","limit":5.0})",
         "[]"},
        {tool_ids::kDate, "{}", "{}", "[]"},
    };
    for (const auto& c : cases) {
        json input = parse(c.arguments);
        json before = input;
        auto prepared = prepare(c.id, input);
        ASSERT_TRUE(prepared.has_value()) << c.arguments << ": " << prepared.error();
        EXPECT_EQ(input, before);
        EXPECT_EQ(prepared->arguments.dump(), parse(c.prepared).dump()) << c.arguments;
        EXPECT_EQ(json(prepared->adjustments), parse(c.adjustments)) << c.arguments;
    }
}

TEST(ToolArgsPrepare, RefusalsNameTheToolAndItsFirstThreeErrors) {
    struct Case {
        ToolId id;
        const char* arguments;
        const char* refusal;
    };
    const Case cases[] = {
        {tool_ids::kWorkspaceSearch, R"({"query":"q","path":"","mode":null})",
         "Arguments do not match the workspace_search schema: /mode: expected string, found "
         "null."},
        {tool_ids::kWorkspaceSymbolLocations,
         R"({"kind":"definition","path":"a","symbol":"s","line":3})",
         "Arguments do not match the workspace_symbol_locations schema: line and character must "
         "be provided together; use lineHint when only a line is known."},
        {tool_ids::kWorkspaceCallHierarchy, R"({"path":"a","symbol":"s","character":3})",
         "Arguments do not match the workspace_call_hierarchy schema: line and character must be "
         "provided together; use lineHint when only a line is known."},
        // Five faults, three reported.
        {tool_ids::kWorkspaceRead,
         R"({"items":[{"path":"","revision":"","startLine":0,"endLine":0,"maxBytes":0}]})",
         "Arguments do not match the workspace_read schema: /items/0/endLine: 0 is less than the "
         "minimum 1; /items/0/maxBytes: 0 is less than the minimum 1; /items/0/path: expected at "
         "least 1 character, found 0."},
        // A clamped call that is refused all the same carries no adjustments.
        {tool_ids::kWorkspaceList, R"({"limit":500})",
         "Arguments do not match the workspace_list schema: missing required property \"path\"."},
        {tool_ids::kWorkspaceStat, R"(["src"])",
         "Arguments do not match the workspace_stat schema: expected object, found array."},
        {tool_ids::kGitComparisonDiff, R"("x")",
         "Arguments do not match the workspace_git_comparison_diff schema: expected object, found "
         "string."},
        {tool_ids::kGitComparisonDiff, R"({"operation":"summary"})",
         "Arguments do not match the workspace_git_comparison_diff schema: /operation: property "
         "\"operation\" is not allowed."},
        {tool_ids::kDate, R"({"x":1})",
         "Arguments do not match the date schema: /x: property \"x\" is not allowed."},
    };
    for (const auto& c : cases) {
        auto prepared = prepare(c.id, parse(c.arguments));
        ASSERT_FALSE(prepared.has_value()) << c.arguments;
        EXPECT_EQ(prepared.error(), c.refusal);
    }
}

TEST(ToolArgsPrepare, PreparedArgumentsReadIntoTheRecord) {
    auto prepared = prepare(tool_ids::kWorkspaceList, parse(R"({"path":"src","limit":500})"));
    ASSERT_TRUE(prepared.has_value());
    auto args = parse_args<WorkspaceListArgs>(prepared->arguments);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(args->limit, 200u);

    auto fraction =
        prepare(tool_ids::kWorkspaceRead, parse(R"({"items":[{"path":"a","startLine":10.0}]})"));
    ASSERT_TRUE(fraction.has_value());
    EXPECT_EQ(parse_args<WorkspaceReadArgs>(fraction->arguments).error(),
              "Invalid arguments: invalid type: floating point `10.0`, expected u32.");
}

TEST(ToolArgsPrepare, AdjustmentNotes) {
    struct Case {
        const char* record;
        const char* note;  // nullptr: no note
    };
    const Case cases[] = {
        {R"({"parameter":"maxBytes","requested":1000000,"applied":65536})",
         "maxBytes 1000000 -> 65536"},
        {R"({"parameter":"mode","requested":"fast","applied":"literal"})",
         R"(mode "fast" -> "literal")"},
        {R"({"parameter":"path","requested":" . ","ignored":true})", "path ignored"},
        {R"({"parameter":"path","ignored":false})", nullptr},
        {R"({"parameter":"path","requested":1})", nullptr},
        {R"({"parameter":7,"requested":1,"applied":2})", nullptr},
        {R"(["parameter"])", nullptr},
    };
    for (const auto& c : cases) {
        auto note = adjustment_note(parse(c.record));
        if (c.note == nullptr) {
            EXPECT_FALSE(note.has_value()) << c.record;
        } else {
            EXPECT_EQ(note, c.note);
        }
    }
}

}  // namespace
}  // namespace kesto::core::tool_args
