// The tools that run on the blocking runner, through the executor on a real local workspace: the
// plan update, the date, the listing and search tools and the starting-context read.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-core/tools/blocking.h"
#include "kesto-core/tools/execute.h"
#include "kesto-core/tools/listing_tools.h"
#include "kesto-support/sha256.h"
#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::core {
namespace {

using nlohmann::json;
using workspace::testing::TempFolder;

std::shared_ptr<workspace::LocalWorkspace> open_workspace(const TempFolder& folder) {
    workspace::LocalWorkspaceOptions options;
    options.excludes_file = "/dev/null";
    auto opened = workspace::LocalWorkspace::open("ws-1", folder.path(), {}, options);
    EXPECT_TRUE(opened);
    return *opened;
}

ToolId tool_id(std::string_view name) {
    return tool_catalog::tool_policy(name)->id;
}

class BlockingToolTest : public ::testing::Test {
  public:
    BlockingToolTest() {
        folder.write("src/main.rs", "fn main() {\n    println!(\"hi\");\n}\n");
        folder.write("notes.txt", "alpha\nbeta\n");
        backend = open_workspace(folder);
        run->workspace_id = "ws-1";
        run->session_id = "s-1";
        run->run_id = "r-1";
        run->log = [this](const LogEvent& event) { logged.push_back(event); };
    }

    CoreResult<ToolCallOutcome> call(std::string_view name, json arguments, bool offload) {
        models::AgentToolCall tool_call{"call-1", std::string(name), std::move(arguments)};
        return tools::execute_tool_call(tool_call, tool_id(name), backend, run, snapshot,
                                        support::CancellationToken::none(), nullptr, offload);
    }

    TempFolder folder;
    std::shared_ptr<workspace::LocalWorkspace> backend;
    std::shared_ptr<ToolRunContext> run = std::make_shared<ToolRunContext>();
    std::shared_ptr<ToolContextSnapshot> snapshot = std::make_shared<ToolContextSnapshot>();
    std::vector<LogEvent> logged;
};

TEST_F(BlockingToolTest, EveryBlockingToolAnswersThroughTheExecutor) {
    ContextItem item;
    item.id = "context_1";
    item.path = "notes.txt";
    item.kind = ContextItemKind::File;
    snapshot->items.push_back(item);
    struct Row {
        const char* tool;
        json arguments;
        const char* member;  // a member every success of the tool carries in its value
    };
    const Row rows[] = {
        {"update_plan",
         {{"plan",
           {{{"step", "read"}, {"status", "completed"}},
            {{"step", "fix"}, {"status", "inProgress"}},
            {{"step", "test"}, {"status", "pending"}}}}},
         "plan"},
        {"date", json::object(), "utcDateTime"},
        {"workspace_list", {{"path", "src"}}, "entries"},
        {"workspace_file_search", {{"query", "main"}}, "matches"},
        {"workspace_read_context", {{"referenceId", "context_1"}}, "referenceId"},
        {"workspace_search", {{"query", "println"}, {"path", ""}}, "matches"},
        {"workspace_stat", {{"path", "src/main.rs"}}, "metadata"},
    };
    for (const bool offload : {false, true}) {
        for (const Row& row : rows) {
            auto outcome = call(row.tool, row.arguments, offload);
            ASSERT_TRUE(outcome) << row.tool;
            EXPECT_EQ(outcome->result.tool_name, row.tool);
            EXPECT_EQ(outcome->result.value["ok"], true) << outcome->result.value.dump();
            EXPECT_TRUE(outcome->result.value["value"].contains(row.member)) << row.tool;
        }
    }
    EXPECT_EQ(call("update_plan", {{"plan", json::array()}}, false)->result.value["error"]["code"],
              "invalidArguments");
    // The search reported its metrics with the run's identifiers.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].message, "workspace search metrics");
    EXPECT_EQ(std::get<std::string>(logged[0].field("run_id")->value), "r-1");
    EXPECT_EQ(std::get<std::string>(logged[0].field("session_id")->value), "s-1");
    EXPECT_EQ(std::get<std::string>(logged[0].field("tool_call_id")->value), "call-1");
    EXPECT_EQ(std::get<std::uint64_t>(logged[0].field("files_scanned")->value), 2u);
}

TEST_F(BlockingToolTest, OtherToolsReachingTheRunnerAreUnsupported) {
    for (const char* name : {"workspace_read", "workspace_git", "load_skill", "workspace_outline",
                             "workspace_replace_text"}) {
        models::AgentToolCall tool_call{"call-9", name, json::object()};
        auto outcome = tools::execute_blocking_model_tool(tool_id(name), backend, *run, tool_call,
                                                          *snapshot, {});
        ASSERT_TRUE(outcome) << name;
        EXPECT_EQ(outcome->result.value,
                  (json{{"error",
                         {{"code", "unsupportedTool"},
                          {"message", "The requested tool is not available."}}},
                        {"ok", false}}));
        EXPECT_TRUE(outcome->effects.empty());
    }
}

// Sets the process's time zone for one test (gtest runs each test in a process of its own under
// ctest) and restores it.
class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

TEST(DateTool, OneInstantInTheLocalZone) {
    using namespace std::chrono;
    struct Case {
        const char* zone;
        sys_seconds instant;
        json value;
    };
    const Case cases[] = {
        {"UTC",
         sys_days{2026y / 1 / 31} + 9h + 5min + 7s,
         {{"localDate", "2026-01-31"},
          {"localDateTime", "2026-01-31T09:05:07+00:00"},
          {"timeZoneAbbreviation", "+00:00"},
          {"utcDateTime", "2026-01-31T09:05:07Z"},
          {"utcOffset", "+00:00"}}},
        {"Asia/Shanghai",
         sys_days{2026y / 1 / 31} + 20h + 5min + 7s,
         {{"localDate", "2026-02-01"},
          {"localDateTime", "2026-02-01T04:05:07+08:00"},
          {"timeZoneAbbreviation", "+08:00"},
          {"utcDateTime", "2026-01-31T20:05:07Z"},
          {"utcOffset", "+08:00"}}},
        {"America/St_Johns",
         sys_days{2026y / 1 / 1} + 2h,
         {{"localDate", "2025-12-31"},
          {"localDateTime", "2025-12-31T22:30:00-03:30"},
          {"timeZoneAbbreviation", "-03:30"},
          {"utcDateTime", "2026-01-01T02:00:00Z"},
          {"utcOffset", "-03:30"}}},
        // An offset with seconds: only the abbreviation shows them.
        {"Africa/Monrovia",
         sys_days{1960y / 6 / 1} + 12h,
         {{"localDate", "1960-06-01"},
          {"localDateTime", "1960-06-01T11:15:30-00:44"},
          {"timeZoneAbbreviation", "-00:44:30"},
          {"utcDateTime", "1960-06-01T12:00:00Z"},
          {"utcOffset", "-00:44"}}},
    };
    for (const Case& c : cases) {
        ZoneScope zone(c.zone);
        EXPECT_EQ(tools::date_value(c.instant), c.value) << c.zone;
    }
}

TEST(DateTool, AnswersTheCurrentTime) {
    ZoneScope zone("UTC");
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto result = tools::execute_date({"call-1", "date", json::object()});
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(result.value["ok"], true);
    bool seen = false;
    for (auto instant = before; instant <= after; instant += std::chrono::seconds(1))
        seen = seen || result.value["value"] == tools::date_value(instant);
    EXPECT_TRUE(seen) << result.value.dump();
}

TEST(ToolStatusSummary, NamesTheTargetInTheRunsLanguage) {
    struct Case {
        const char* tool;
        json arguments;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {"update_plan", {{"path", "src"}}, "Updating the task plan", "正在更新任务计划"},
        {"load_skill", {{"id", "x"}}, "Loading skill guidance", "正在加载技能指南"},
        {"workspace_replace_text",
         {{"path", "src/main.rs"}},
         "Editing src/main.rs",
         "正在修改 src/main.rs"},
        {"workspace_replace_text", {{"path", "../x"}}, "Editing the workspace", "正在修改 工作区"},
        {"workspace_replace_text",
         {{"path", "/etc/x"}},
         "Editing the workspace",
         "正在修改 工作区"},
        {"workspace_create_file", {{"path", "a//b"}}, "Creating the workspace", "正在新建 工作区"},
        {"workspace_delete_file", {{"path", "old.txt"}}, "Deleting old.txt", "正在删除 old.txt"},
        {"workspace_search",
         {{"path", "src"}},
         "Using workspace_search on src",
         "正在对 src 使用 workspace_search"},
        {"workspace_search",
         {{"path", "./src"}},
         "Using workspace_search on the workspace",
         "正在对 工作区 使用 workspace_search"},
        {"workspace_list",
         {{"path", ""}},
         "Using workspace_list on the workspace",
         "正在对 工作区 使用 workspace_list"},
        {"workspace_stat",
         {{"path", 3}},
         "Using workspace_stat on the workspace",
         "正在对 工作区 使用 workspace_stat"},
        {"date", json::array({"path"}), "Using date on the workspace", "正在对 工作区 使用 date"},
        {"Workspace_read",
         {{"path", "a"}},
         "Using Workspace_read on a",
         "正在对 a 使用 Workspace_read"},
    };
    for (const Case& c : cases) {
        const models::AgentToolCall call{"c", c.tool, c.arguments};
        EXPECT_EQ(tools::tool_status_summary(call, false), c.english);
        EXPECT_EQ(tools::tool_status_summary(call, true), c.chinese);
    }
}

}  // namespace
}  // namespace kesto::core
