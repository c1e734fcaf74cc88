#include "kesto-core/tools/listing_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::core::read {
namespace {

using nlohmann::json;
using workspace::testing::TempFolder;

models::AgentToolCall call_of(std::string name, json arguments) {
    return {"call-1", std::move(name), std::move(arguments)};
}

std::shared_ptr<workspace::LocalWorkspace> open(const TempFolder& folder) {
    workspace::LocalWorkspaceOptions options;
    options.excludes_file = "/dev/null";
    auto opened = workspace::LocalWorkspace::open("ws-1", folder.path(), {}, options);
    EXPECT_TRUE(opened);
    return *opened;
}

TEST(ReadTools, ListAndStatShapeTheBackendsAnswer) {
    TempFolder folder;
    folder.write("src/a.txt", "alpha\n");
    folder.write("b.txt", "bb");
    auto workspace = open(folder);

    const auto listed = workspace_list(*workspace, call_of("workspace_list", {{"path", ""}}));
    EXPECT_EQ(listed.value["ok"], true) << listed.value.dump();
    EXPECT_EQ(listed.value["value"]["entries"][0],
              (json{{"kind", "directory"},
                    {"name", "src"},
                    {"path", "src"},
                    {"size", listed.value["value"]["entries"][0]["size"]}}));
    EXPECT_EQ(listed.value["value"]["entries"][1],
              (json{{"kind", "file"}, {"name", "b.txt"}, {"path", "b.txt"}, {"size", 2}}));
    EXPECT_EQ(listed.value["value"]["limitReason"], nullptr);

    const auto stat =
        workspace_stat(*workspace, call_of("workspace_stat", {{"path", "src/a.txt"}}));
    const json metadata = stat.value["value"]["metadata"];
    EXPECT_EQ(metadata["kind"], "file");
    EXPECT_EQ(metadata["source"], "disk");
    EXPECT_EQ(metadata["size"], 6);
    EXPECT_EQ(metadata["revision"]["kind"], "contentHash");

    const auto refused = workspace_stat(*workspace, call_of("workspace_stat", {{"path", "../x"}}));
    EXPECT_EQ(refused.value["ok"], false);
    EXPECT_EQ(refused.value["error"]["message"].get<std::string>().find("../x"), std::string::npos);
    const auto bad_args = workspace_list(*workspace, call_of("workspace_list", {{"limit", 1}}));
    EXPECT_EQ(bad_args.value["error"]["code"], "invalidArguments");
}

TEST(ReadTools, SearchAnswersMatchesWithContextAndCountsItsBytes) {
    TempFolder folder;
    folder.write("a.txt", "before\nneedle here\nafter\n");
    folder.write(".config/n.txt", "needle hidden\n");
    auto workspace = open(folder);
    ToolContextEffects effects;
    auto searched = workspace_search(
        *workspace,
        call_of("workspace_search", {{"query", "needle"}, {"path", ""}, {"contextLines", 1}}),
        effects, support::CancellationToken());
    ASSERT_TRUE(searched);
    const json value = searched->value["value"];
    ASSERT_EQ(value["matches"].size(), 2u) << value.dump();
    const json first = value["matches"][0];
    EXPECT_EQ(first["path"], ".config/n.txt");
    const json second = value["matches"][1];
    EXPECT_EQ(second["range"], (json{{"endLine", 2}, {"startLine", 2}}));
    EXPECT_EQ(second["beforeContext"],
              (json::array({{{"line", 1}, {"text", "before"}, {"truncated", false}}})));
    EXPECT_EQ(second["afterContext"][0]["line"], 3);
    EXPECT_EQ(second["source"], "disk");
    EXPECT_EQ(second["revision"]["kind"], "metadataHash");
    EXPECT_EQ(value["limitReason"], nullptr);
    EXPECT_EQ(effects.totals.text_bytes, value["outputBytes"].get<std::uint64_t>());
    EXPECT_EQ(effects.totals.scanned_bytes, value["bytesScanned"].get<std::uint64_t>());
    EXPECT_GT(effects.totals.scanned_bytes, 0u);

    support::CancellationToken cancelled;
    cancelled.cancel();
    auto stopped = workspace_search(
        *workspace, call_of("workspace_search", {{"query", "needle"}, {"path", ""}}), effects,
        cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, CoreError::Kind::RunCancelled);
}

TEST(ReadTools, FileSearchCountsEveryParsedCall) {
    TempFolder folder;
    folder.write("README.md", "");
    auto workspace = open(folder);
    ToolContextEffects effects;
    auto found = workspace_file_search(
        *workspace, call_of("workspace_file_search", {{"query", "readme"}}), effects, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value["value"]["matches"], (json::array({{{"path", "README.md"}}})));
    EXPECT_EQ(found->value["value"]["limitReason"], nullptr);
    support::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_FALSE(workspace_file_search(
        *workspace, call_of("workspace_file_search", {{"query", "readme"}}), effects, cancelled));
    auto invalid = workspace_file_search(
        *workspace, call_of("workspace_file_search", {{"limit", 2}}), effects, {});
    EXPECT_EQ(invalid->value["error"]["code"], "invalidArguments");
    EXPECT_EQ(effects.totals.file_searches, 2u);
}

}  // namespace
}  // namespace kesto::core::read
