// What explorer runs may use, and the answer to a call they may not make.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-core/tools/policy.h"
#include "kesto-core/tools/tool_catalog.h"

namespace kesto::core {
namespace {

using nlohmann::json;

TEST(ExplorerPolicy, OnlyTheToolsFlaggedForExplorers) {
    std::vector<std::string> allowed;
    for (ToolId id = 0; id < kToolCount; ++id) {
        const std::string name(tool_catalog::tool_name(id));
        if (tools::explorer_may_use(name)) allowed.push_back(name);
    }
    const std::vector<std::string> expected = {"workspace_list",
                                               "workspace_file_search",
                                               "workspace_read",
                                               "workspace_search",
                                               "workspace_symbols",
                                               "workspace_symbol_locations",
                                               "workspace_call_hierarchy",
                                               "workspace_outline",
                                               "workspace_stat",
                                               "date",
                                               "workspace_git",
                                               "workspace_git_comparison_overview",
                                               "workspace_git_comparison_diff"};
    EXPECT_EQ(allowed, expected);
    for (const char* name : {"", "Workspace_read", "workspace_read ", "shell"})
        EXPECT_FALSE(tools::explorer_may_use(name)) << name;
}

TEST(ExplorerPolicy, DeniedCallsGetACodeAndNoMessage) {
    const auto denied =
        tools::explorer_tool_denied({"call-3", "workspace_replace_text", json{{"path", "a"}}});
    EXPECT_EQ(denied.call_id, "call-3");
    EXPECT_EQ(denied.tool_name, "workspace_replace_text");
    EXPECT_EQ(denied.value.dump(), R"({"error":{"code":"explorerToolDenied"},"ok":false})");
}

}  // namespace
}  // namespace kesto::core
