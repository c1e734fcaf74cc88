#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/tools/args_schema.h"
#include "kesto-core/tools/tool_catalog.h"

namespace kesto::core {
namespace {

using nlohmann::json;

TEST(ToolCatalog, PoliciesByExactName) {
    // name, unmerged, mutates, explorer, class
    struct Row {
        const char* name;
        std::uint8_t unmerged, mutates, explorer, tool_class;
    };
    const Row rows[kToolCount] = {
        {"delegate_investigation", 1, 0, 0, 1},
        {"update_plan", 0, 0, 0, 1},
        {"load_skill", 1, 0, 0, 1},
        {"workspace_list", 0, 0, 1, 0},
        {"workspace_file_search", 0, 0, 1, 0},
        {"workspace_read_context", 0, 0, 0, 0},
        {"workspace_read", 0, 0, 1, 0},
        {"workspace_search", 0, 0, 1, 0},
        {"workspace_symbols", 1, 0, 1, 0},
        {"workspace_symbol_locations", 0, 0, 1, 0},
        {"workspace_call_hierarchy", 0, 0, 1, 0},
        {"workspace_outline", 1, 0, 1, 0},
        {"workspace_stat", 0, 0, 1, 0},
        {"date", 0, 0, 1, 0},
        {"workspace_git", 0, 0, 1, 0},
        {"workspace_git_comparison_overview", 0, 0, 1, 0},
        {"workspace_git_comparison_diff", 0, 0, 1, 0},
        {"submit_context_checkpoint", 0, 0, 0, 1},
        {"workspace_replace_text", 1, 1, 0, 2},
        {"workspace_create_file", 1, 1, 0, 2},
        {"workspace_delete_file", 1, 1, 0, 2},
    };
    for (ToolId id = 0; id < kToolCount; ++id) {
        const Row& r = rows[id];
        EXPECT_EQ(tool_catalog::tool_name(id), r.name);
        EXPECT_EQ(tool_catalog::tool_policy(r.name),
                  (ToolPolicy{r.unmerged, r.mutates, r.explorer, r.tool_class, id}))
            << r.name;
        std::string name = r.name;
        for (const std::string& near :
             {" " + name, name + " ", name + "s",
              std::string(1, static_cast<char>(name[0] - 32)) + name.substr(1)}) {
            EXPECT_FALSE(tool_catalog::tool_policy(near).has_value()) << near;
        }
    }
    EXPECT_FALSE(tool_catalog::tool_policy("").has_value());
}

TEST(ToolCatalog, DescriptionsAreTheModelFacingTexts) {
    // The search tool's description names this system's engine and its regex dialect.
    EXPECT_EQ(
        tool_catalog::tool_description(tool_ids::kWorkspaceSearch),
        "Search overlay-first code using Kesto's embedded KestoSearch engine. Supports literal or "
        "RE2-regex matching (combine independent terms in one regex as a|b), smart case, "
        "whole-word matching, include/exclude globs, and bounded context lines. Results are "
        "grouped by file in KestoSearch style: `N:` marks a match line, `N-` a context line and "
        "`--` separates non-adjacent windows. Line numbers are 1-based locators; pass a match "
        "range directly to workspace_read before referencing code in the final answer.");
    EXPECT_EQ(tool_catalog::tool_description(tool_ids::kWorkspaceStat),
              "Inspect bounded metadata for one path inside the granted workspace.");
    EXPECT_EQ(tool_catalog::tool_description(tool_ids::kSubmitContextCheckpoint),
              "Submit a source-grounded semantic context draft only while Kesto explicitly "
              "activates checkpoint mode. This tool never reads or writes the workspace.");
    std::string git(tool_catalog::tool_description(tool_ids::kWorkspaceGit));
    EXPECT_NE(git.find(R"(["log","--merges","--since=2026-08-14T00:00:00+08:00",)"
                       R"("--pretty=format:%H%x09%P%x09%cI%x09%s","HEAD"])"),
              std::string::npos);
    EXPECT_NE(git.find(R"(use ["log","-1","--format=%H","<rev>"] for a commit ID.)"),
              std::string::npos);
}

TEST(ToolCatalog, DefinitionCarriesNameDescriptionAndCachedSchema) {
    json definition = tool_catalog::tool_definition(tool_ids::kDate);
    EXPECT_EQ(definition.dump(),
              R"({"function":{"description":"Return the current local date/time, UTC date/time, )"
              R"(UTC offset, and local time-zone abbreviation. The run instructions already )"
              R"(state today's local date; use this for the exact current time.","name":"date",)"
              R"("parameters":{"additionalProperties":false,"properties":{},"type":"object"}},)"
              R"("type":"function"})");
}

std::vector<std::string> names_of(const json& tools) {
    std::vector<std::string> names;
    for (const auto& entry : tools) names.push_back(entry["function"]["name"].get<std::string>());
    return names;
}

TEST(ToolCatalog, ModelToolListsFollowTheRunAndTurn) {
    const std::vector<std::string> base = {"update_plan",
                                           "load_skill",
                                           "workspace_list",
                                           "workspace_file_search",
                                           "workspace_read_context",
                                           "workspace_read",
                                           "workspace_search",
                                           "workspace_symbols",
                                           "workspace_symbol_locations",
                                           "workspace_call_hierarchy",
                                           "workspace_outline",
                                           "workspace_stat",
                                           "date",
                                           "workspace_git",
                                           "submit_context_checkpoint"};
    std::vector<std::string> full = {"delegate_investigation"};
    full.insert(full.end(), base.begin(), base.end());
    full.insert(full.end(),
                {"workspace_replace_text", "workspace_create_file", "workspace_delete_file"});
    const std::vector<std::string> bound = {"delegate_investigation",
                                            "update_plan",
                                            "load_skill",
                                            "workspace_list",
                                            "workspace_file_search",
                                            "workspace_read_context",
                                            "workspace_read",
                                            "workspace_search",
                                            "workspace_symbol_locations",
                                            "workspace_call_hierarchy",
                                            "workspace_stat",
                                            "date",
                                            "workspace_git",
                                            "workspace_git_comparison_overview",
                                            "workspace_git_comparison_diff",
                                            "submit_context_checkpoint"};
    struct Case {
        ToolListOptions options;
        const std::vector<std::string>& expected;
        std::size_t size;
    };
    const std::vector<std::string> none;
    const Case cases[] = {
        {{false, true, true, true}, none, 0},
        {{true, false, false, false}, base, 15},
        {{true, true, false, true}, full, 19},
        {{true, true, true, true}, bound, 16},
    };
    for (const auto& c : cases) {
        json tools = tool_catalog::model_tool_definitions(c.options);
        ASSERT_TRUE(tools.is_array());
        EXPECT_EQ(names_of(tools), c.expected);
        EXPECT_EQ(tools.size(), c.size);
        EXPECT_EQ(tools.dump(), tool_catalog::model_tool_definitions(c.options).dump());
    }
    json with_delegation_only = tool_catalog::model_tool_definitions({true, false, false, true});
    EXPECT_EQ(with_delegation_only.size(), 18u);
    EXPECT_EQ(with_delegation_only[0]["function"]["parameters"],
              tool_args::parameters_schema(tool_ids::kUpdatePlan));
}

TEST(ToolCatalog, ExplorerChildGetsElevenReadTools) {
    const std::vector<std::string> unbound = {"workspace_list",
                                              "workspace_file_search",
                                              "workspace_read",
                                              "workspace_search",
                                              "workspace_symbols",
                                              "workspace_symbol_locations",
                                              "workspace_call_hierarchy",
                                              "workspace_outline",
                                              "workspace_stat",
                                              "date",
                                              "workspace_git"};
    const std::vector<std::string> bound = {"workspace_list",
                                            "workspace_file_search",
                                            "workspace_read",
                                            "workspace_search",
                                            "workspace_symbol_locations",
                                            "workspace_call_hierarchy",
                                            "workspace_stat",
                                            "date",
                                            "workspace_git",
                                            "workspace_git_comparison_overview",
                                            "workspace_git_comparison_diff"};
    for (bool comparison : {false, true}) {
        json tools = tool_catalog::model_tool_definitions({true, false, comparison, false});
        tool_catalog::retain_explorer_tools(tools);
        EXPECT_EQ(names_of(tools), comparison ? bound : unbound);
    }
    // Even from a full list, no control, mutation or context tool survives.
    json all = tool_catalog::model_tool_definitions({true, true, false, true});
    tool_catalog::retain_explorer_tools(all);
    EXPECT_EQ(names_of(all), unbound);
}

TEST(ToolCatalog, ExplorerFilterDropsUnknownEntriesAndKeepsOrder) {
    json tools = json::array({
        tool_catalog::tool_definition(tool_ids::kDate),
        {{"function", {{"name", "shell"}}}, {"type", "function"}},
        {{"function", {{"name", 7}}}, {"type", "function"}},
        {{"type", "function"}},
        tool_catalog::tool_definition(tool_ids::kWorkspaceList),
        tool_catalog::tool_definition(tool_ids::kUpdatePlan),
    });
    tool_catalog::retain_explorer_tools(tools);
    EXPECT_EQ(names_of(tools), (std::vector<std::string>{"date", "workspace_list"}));
}

}  // namespace
}  // namespace kesto::core
