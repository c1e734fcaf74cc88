// The live activity of every kind of tool call, what a result adds to it, and the failure detail
// a failed call shows.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kesto-core/tests/support/json_text.h"
#include "kesto-core/tools/live_progress.h"

namespace kesto::core {
namespace {

using live_progress::tool_activity;
using live_progress::tool_activity_with_result;
using live_progress::tool_failure_detail;
using nlohmann::json;
using protocol::ResponseLanguage;
using testing::parse;

json activity_json(const char* name, const char* arguments) {
    return tool_activity({"c1", name, parse(arguments)}).to_json();
}

TEST(LiveToolActivity, EveryToolKindFromItsArguments) {
    struct Case {
        const char* tool;
        const char* arguments;
        const char* activity;
    };
    const Case cases[] = {
        {"workspace_read",
         R"({"items":[{"path":"src/a.rs","startLine":10,"endLine":12,"revision":"HEAD"},
                      {"path":"b.rs","revision":"WorkTree"},{"path":7}]})",
         R"({"action":"read","targets":[{"lines":{"end":12,"start":9},"path":"src/a.rs",)"
         R"("revision":"HEAD"},{"path":"b.rs"}]})"},
        {"workspace_read_context", R"({"referenceId":"context_1"})",
         R"({"action":"readContext","targets":[]})"},
        {"workspace_search", R"({"query":"  foo \t  bar ","path":"src"})",
         R"({"action":"search","query":"foo bar","targets":[{"path":"src"}]})"},
        {"workspace_file_search", R"({"query":"main"})",
         R"({"action":"findFiles","query":"main","targets":[]})"},
        {"workspace_list", R"({"path":"."})", R"({"action":"list","targets":[{"path":""}]})"},
        {"workspace_outline", R"({"path":"a.rs","startLine":12,"endLine":3})",
         R"({"action":"outline","targets":[{"lines":{"end":12,"start":11},"path":"a.rs"}]})"},
        {"workspace_symbols", R"({"query":"Parser","path":"a.rs"})",
         R"({"action":"symbols","query":"Parser","targets":[{"path":"a.rs"}]})"},
        {"workspace_symbol_locations",
         R"({"kind":"references","path":"a.rs","symbol":"run","line":5})",
         R"({"action":"references","symbol":"run","targets":[{"lines":{"end":5,"start":4},)"
         R"("path":"a.rs"}]})"},
        {"workspace_symbol_locations", R"({"kind":"implementations","path":"a.rs","lineHint":3})",
         R"({"action":"implementations","targets":[{"lines":{"end":3,"start":2},"path":"a.rs"}]})"},
        {"workspace_symbol_locations", R"({"kind":"Definition","path":"a.rs","startLine":0})",
         R"({"action":"definition","targets":[{"path":"a.rs"}]})"},
        {"workspace_call_hierarchy", R"({"path":"a.rs","symbol":"f","startLine":"2","line":4})",
         R"({"action":"callHierarchy","symbol":"f","targets":[{"path":"a.rs"}]})"},
        {"workspace_stat", R"({"path":"/etc/passwd"})", R"({"action":"stat","targets":[]})"},
        {"date", "{}", R"({"action":"date","targets":[]})"},
        {"workspace_git", R"({"arguments":["reflog","-5"]})",
         R"({"action":"git","gitCommand":"log","targets":[]})"},
        {"workspace_git", R"({"arguments":["blame","a.rs"]})",
         R"({"action":"git","gitCommand":"blame","targets":[]})"},
        {"workspace_git", R"({"arguments":["push"]})",
         R"({"action":"git","gitCommand":"other","targets":[]})"},
        {"workspace_git", R"({"arguments":[]})",
         R"({"action":"git","gitCommand":"other","targets":[]})"},
        {"workspace_git", R"({"arguments":[3]})",
         R"({"action":"git","gitCommand":"other","targets":[]})"},
        {"workspace_git_comparison_overview", R"({"operation":"summary"})",
         R"({"action":"gitComparisonOverview","targets":[]})"},
        {"workspace_git_comparison_diff", R"({"path":"src/x.rs"})",
         R"({"action":"gitComparisonDiff","targets":[{"path":"src/x.rs"}]})"},
        {"load_skill", R"({"id":" kesto.git-review "})",
         R"({"action":"loadSkill","skill":"kesto.git-review","targets":[]})"},
        {"update_plan", R"({"plan":[]})", R"({"action":"plan","targets":[]})"},
        {"workspace_replace_text", R"({"path":"a//b","replacements":[]})",
         R"({"action":"edit","targets":[{"path":"a//b"}]})"},
        {"workspace_create_file", R"({"path":"a/./b"})", R"({"action":"create","targets":[]})"},
        {"workspace_delete_file", R"({"path":"a/../b"})", R"({"action":"delete","targets":[]})"},
        {"delegate_investigation", R"({"startingPaths":["src","../up","docs",4],"question":"q"})",
         R"({"action":"delegate","targets":[{"path":"src"},{"path":"docs"}]})"},
        {"submit_context_checkpoint", R"({"path":"a"})",
         R"({"action":"other","targets":[{"path":"a"}]})"},
        {"no_such_tool", R"(["path"])", R"({"action":"other","targets":[]})"},
        {"workspace_search", R"({"query":"   "})", R"({"action":"search","targets":[]})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(activity_json(c.tool, c.arguments), parse(c.activity)) << c.tool << c.arguments;
}

TEST(LiveToolActivity, TargetsAreBoundedAndTextsShortened) {
    json items = json::array();
    for (int i = 0; i < 10; ++i) items.push_back({{"path", "f" + std::to_string(i)}});
    const auto read = tool_activity({"c", "workspace_read", {{"items", items}}});
    EXPECT_EQ(read.targets.size(), 8u);
    EXPECT_EQ(read.omittedTargetCount, 2u);

    // Skipped paths do not count as omitted.
    const auto skipped = tool_activity(
        {"c", "delegate_investigation", {{"startingPaths", {std::string(1025, 'a'), "/etc/x"}}}});
    EXPECT_TRUE(skipped.targets.empty());
    EXPECT_FALSE(skipped.omittedTargetCount);
    EXPECT_EQ(
        tool_activity({"c", "workspace_list", {{"path", std::string(1024, 'a')}}}).targets.size(),
        1u);

    const std::string revision(70, 'r');
    const auto shortened = tool_activity(
        {"c", "workspace_read", {{"items", {{{"path", "a"}, {"revision", revision}}}}}});
    EXPECT_EQ(shortened.targets[0].revision, std::string(63, 'r') + "…");
    std::string query;
    for (int i = 0; i < 161; ++i) query += "é";
    EXPECT_EQ(tool_activity({"c", "workspace_search", {{"query", query}}}).query,
              query.substr(0, 159 * 2) + "…");
    EXPECT_EQ(tool_activity({"c", "workspace_search", {{"query", query.substr(0, 320)}}}).query,
              query.substr(0, 320));
}

TEST(LiveToolActivity, ResultsAddCountsUnitsFailuresAndCuts) {
    struct Case {
        const char* tool;
        const char* arguments;
        const char* envelope;
        const char* activity;
    };
    const Case cases[] = {
        {"workspace_search", R"({"query":"x"})",
         R"({"ok":true,"value":{"matches":[1,2,3],"truncated":true,"filesScanned":4}})",
         R"({"action":"search","query":"x","resultCount":3,"resultUnit":"matches","targets":[],)"
         R"("truncated":true})"},
        {"workspace_symbol_locations", R"({"path":"a.rs","symbol":"f","line":1,"character":1})",
         R"({"ok":true,"value":{"value":{"locations":[1,2],"fallbackUsed":true}}})",
         R"({"action":"definition","resultCount":2,"resultUnit":"locations","symbol":"f",)"
         R"("targets":[{"lines":{"end":1,"start":0},"path":"a.rs"}]})"},
        {"workspace_call_hierarchy", R"({"path":"a.rs","symbol":"f"})",
         R"({"ok":true,"value":{"incoming":[1],"outgoing":[1,2]}})",
         R"({"action":"callHierarchy","resultCount":1,"resultUnit":"callers","symbol":"f",)"
         R"("targets":[{"path":"a.rs"}]})"},
        {"workspace_list", R"({"path":""})",
         R"({"ok":true,"value":{"entries":[1,2],"items":[{"ok":false},{"ok":true}]}})",
         R"({"action":"list","failedCount":1,"resultCount":2,"resultUnit":"entries",)"
         R"("targets":[{"path":""}]})"},
        {"workspace_outline", R"({"path":"a.rs"})", R"({"ok":true,"value":{"symbolCount":14}})",
         R"({"action":"outline","resultCount":14,"resultUnit":"declarations",)"
         R"("targets":[{"path":"a.rs"}]})"},
        {"workspace_replace_text", R"({"path":"a.rs"})",
         R"({"ok":true,"value":{"path":"src/a.rs","replacementCount":2}})",
         R"({"action":"edit","resultCount":2,"resultUnit":"replacements",)"
         R"("targets":[{"path":"src/a.rs"}]})"},
        {"workspace_git_comparison_overview", "{}", R"({"ok":true,"value":{"files":[1,2,3,4]}})",
         R"({"action":"gitComparisonOverview","resultCount":4,"resultUnit":"files","targets":[]})"},
        {"date", "{}", R"({"ok":true,"value":{"utcOffset":"+00:00"}})",
         R"({"action":"date","targets":[]})"},
        // A failed call keeps the activity of its arguments.
        {"workspace_search", R"({"query":"x"})",
         R"({"error":{"code":"invalidSearch","message":"m"},"ok":false,"value":{"matches":[1]}})",
         R"({"action":"search","query":"x","targets":[]})"},
        // The read's successful items replace the argument targets, spans from their ranges.
        {"workspace_read",
         R"({"items":[{"path":"a.rs","revision":"HEAD"},{"path":"gone.rs"},{"path":"b.rs"}]})",
         R"({"ok":true,"value":{"items":[
             {"ok":true,"path":"a.rs","range":{"startLine":1,"endLine":40},"truncated":true},
             {"ok":false,"path":"gone.rs"},
             {"ok":true,"path":"b.rs","range":{"startLine":3,"endLine":3}}]}})",
         R"({"action":"read","failedCount":1,"resultCount":2,"resultUnit":"files",)"
         R"("targets":[{"lines":{"end":40,"start":0},"path":"a.rs","revision":"HEAD"},)"
         R"({"lines":{"end":3,"start":2},"path":"b.rs"}],"truncated":true})"},
        // Every item failed: the argument targets stay, with a count of 0.
        {"workspace_read", R"({"items":[{"path":"a.rs"},{"path":"b.rs"}]})",
         R"({"ok":true,"value":{"items":[{"ok":false},{"ok":false}]}})",
         R"({"action":"read","failedCount":2,"resultCount":0,"resultUnit":"files",)"
         R"("targets":[{"path":"a.rs"},{"path":"b.rs"}]})"},
    };
    for (const Case& c : cases) {
        const auto activity =
            tool_activity_with_result({"c1", c.tool, parse(c.arguments)}, parse(c.envelope));
        EXPECT_EQ(activity.to_json(), parse(c.activity)) << c.tool << " " << c.envelope;
        // What the event carries is a valid activity record.
        EXPECT_TRUE(ToolActivity::from_json(activity.to_json())) << c.tool;
    }
}

TEST(ToolFailureDetail, FixedSentencesByCodeAndTool) {
    struct Case {
        const char* tool;
        const char* arguments;
        const char* envelope;
        std::optional<std::string> english;
        std::optional<std::string> chinese;
    };
    const Case cases[] = {
        {"workspace_read", "{}", R"({"ok":true,"value":{}})", std::nullopt, std::nullopt},
        {"workspace_read", "{}", R"({"error":"boom","ok":false})",
         "Failed: toolError · The tool call failed.", "失败：toolError · 工具调用失败。"},
        {"workspace_read", "{}", R"({"error":{"message":"m"},"ok":false})",
         "Failed: toolError · The tool call failed.", "失败：toolError · 工具调用失败。"},
        {"workspace_stat", "{}", R"({"error":{"code":"notFound","message":"secret detail"}})",
         "Failed: notFound · The requested project item was not found.",
         "失败：notFound · 未找到请求的项目内容。"},
        {"workspace_git", R"({"arguments":["show"]})", R"({"error":{"code":"gitObjectNotFound"}})",
         "Failed: gitObjectNotFound · The requested project item was not found.",
         "失败：gitObjectNotFound · 未找到请求的项目内容。"},
        {"workspace_read_context", "{}", R"({"error":{"code":"staleContext"}})",
         "Failed: staleContext · The editor snapshot changed during the request.",
         "失败：staleContext · 请求期间编辑器快照已发生变化。"},
        {"workspace_git", R"({"arguments":["-C","/"]})",
         R"({"error":{"code":"gitCommandRejected"}})",
         "Failed: gitCommandRejected · Global Git options such as -C are not supported; queries "
         "always run at the project root.",
         "失败：gitCommandRejected · 不支持 -C 等全局 Git 选项；查询始终在项目根目录运行。"},
        {"workspace_git", R"({"arguments":["push","origin"]})",
         R"({"error":{"code":"gitCommandRejected"}})",
         "Failed: gitCommandRejected · git push is not on the read-only Git allowlist; this is "
         "not a write block.",
         "失败：gitCommandRejected · git push 不在只读 Git 查询白名单内（并非拦截写入）。"},
        {"workspace_git", R"({"arguments":["log","--output=x"]})",
         R"({"error":{"code":"gitCommandRejected"}})",
         "Failed: gitCommandRejected · An option or path in git log is outside the read-only Git "
         "policy.",
         "失败：gitCommandRejected · git log 的某个选项或路径超出只读 Git 允许范围。"},
        {"workspace_git", R"({"arguments":["Push!"]})",
         R"({"error":{"code":"gitCommandRejected"}})",
         "Failed: gitCommandRejected · This Git subcommand is not on the read-only Git allowlist; "
         "this is not a write block.",
         "失败：gitCommandRejected · 该 Git 子命令不在只读 Git 查询白名单内（并非拦截写入）。"},
        {"workspace_git", R"({"arguments":[""]})", R"({"error":{"code":"gitCommandRejected"}})",
         "Failed: gitCommandRejected · This Git subcommand is not on the read-only Git allowlist; "
         "this is not a write block.",
         "失败：gitCommandRejected · 该 Git 子命令不在只读 Git 查询白名单内（并非拦截写入）。"},
        {"workspace_git_comparison_diff", R"({"arguments":["push"]})",
         R"({"error":{"code":"gitCommandRejected"}})",
         "Failed: gitCommandRejected · The Git query is outside the read-only Git allowlist.",
         "失败：gitCommandRejected · 该 Git 查询不在只读 Git 允许范围内。"},
        {"workspace_symbol_locations", "{}",
         R"({"error":{"code":"invalidArguments","message":"Invalid arguments: line and character )"
         R"(must be provided together; use lineHint when only a line is known."}})",
         "Failed: invalidArguments · line and character must be provided together; use lineHint "
         "when only a line is known.",
         "失败：invalidArguments · line 与 character 必须同时提供；只有行号时请使用 lineHint。"},
        {"workspace_read", "{}",
         R"({"error":{"code":"invalidArguments","message":"line and character must be provided )"
         R"(together; use lineHint when only a line is known"}})",
         "Failed: invalidArguments · The tool arguments were invalid.",
         "失败：invalidArguments · 工具参数无效。"},
        {"workspace_read_context", "{}", R"({"error":{"code":"unknownContextReference"}})",
         "Failed: unknownContextReference · The reference ID was not recognized; use the exact "
         "bracketed ID, such as context_1.",
         "失败：unknownContextReference · 未识别该引用 ID；请使用方括号内的精确 ID，例如 "
         "context_1。"},
        {"workspace_read", "{}", R"({"error":{"code":"unknownContextReference"}})",
         "Failed: unknownContextReference · The starting-context reference is unavailable.",
         "失败：unknownContextReference · 起始上下文引用不可用。"},
        {"my_tool", "{}", R"({"error":{"code":"unsupportedTool"}})",
         "Failed: unsupportedTool · The requested tool was unavailable.",
         "失败：unsupportedTool · 请求的工具不可用。"},
        {"workspace_replace_text", "{}", R"({"error":{"code":"revisionMismatch"}})",
         "Failed: revisionMismatch · The tool call failed.",
         "失败：revisionMismatch · 工具调用失败。"},
    };
    for (const Case& c : cases) {
        const json arguments = parse(c.arguments);
        const json envelope = parse(c.envelope);
        EXPECT_EQ(tool_failure_detail(c.tool, arguments, envelope, ResponseLanguage::En), c.english)
            << c.tool << " " << c.envelope;
        EXPECT_EQ(tool_failure_detail(c.tool, arguments, envelope, ResponseLanguage::ZhHans),
                  c.chinese)
            << c.tool << " " << c.envelope;
    }
}

}  // namespace
}  // namespace kesto::core
