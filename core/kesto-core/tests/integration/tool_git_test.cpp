// The Git tools against a real repository: the fixed comparison tools and the read-only Git
// command give exactly what the same Git command gives by hand.

#include <string>
#include <vector>

#include <thread>

#include <gtest/gtest.h>

#include "kesto-core/tests/support/git_workspace_backend.h"
#include "kesto-core/tools/execute.h"
#include "kesto-core/tools/git_tools.h"
#include "kesto-core/tools/prepare.h"
#include "kesto-workspace/tests/support/git_repository.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::core {
namespace {

using nlohmann::json;
using workspace::testing::run_git_in;

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class GitToolTest : public ::testing::Test {
  protected:
    GitToolTest() {
        workspace::testing::init_repository(
            folder.path(), {{"a.txt", "one\ntwo\n"}, {"dir/b.txt", "bee\n"}, {"c*.txt", "star\n"}});
        base = trimmed(run_git_in(folder.path(), {"rev-parse", "HEAD"}).output);
        folder.write("a.txt", "one\n2\n");
        folder.write("c*.txt", "star!\n");
        folder.write("new.txt", "fresh\n");
        std::filesystem::remove(folder.path() / "dir/b.txt");
        run_git_in(folder.path(), {"add", "-A"});
        run_git_in(folder.path(), {"commit", "-q", "-m", "second"});
        head = trimmed(run_git_in(folder.path(), {"rev-parse", "HEAD"}).output);
        backend = std::make_shared<testing::GitWorkspaceBackend>("ws-1", folder.path());
    }

    void bind(protocol::GitTreeKind base_kind, std::optional<std::string> base_oid,
              std::optional<std::string> head_oid) {
        protocol::GitComparisonDescriptor descriptor;
        descriptor.mode = protocol::GitComparisonMode::Direct;
        descriptor.base = {base_kind, "Base", std::move(base_oid)};
        descriptor.head = {protocol::GitTreeKind::Commit, "Head", std::move(head_oid)};
        run->scope.type = protocol::ScopeKind::GitComparison;
        run->scope.workspace_id = "ws-1";
        run->scope.revision =
            json{{"mode", "direct"},
                 {"base",
                  {{"kind", base_kind == protocol::GitTreeKind::Commit      ? "commit"
                            : base_kind == protocol::GitTreeKind::EmptyTree ? "emptyTree"
                                                                            : "workingTree"},
                   {"label", "Base"}}},
                 {"head", {{"kind", "commit"}, {"label", "Head"}}}};
        if (descriptor.base.oid) run->scope.revision->at("base")["oid"] = *descriptor.base.oid;
        if (descriptor.head.oid) run->scope.revision->at("head")["oid"] = *descriptor.head.oid;
    }

    CoreResult<ToolCallOutcome> call(
        std::string_view name, json arguments,
        const support::CancellationToken& token = support::CancellationToken::none()) {
        models::AgentToolCall tool_call{"call-1", std::string(name), std::move(arguments)};
        return tools::execute_tool_call(tool_call, tool_catalog::tool_policy(name)->id, backend,
                                        run, std::make_shared<ToolContextSnapshot>(), token,
                                        nullptr, false);
    }

    workspace::testing::TempFolder folder;
    std::string base;
    std::string head;
    std::shared_ptr<testing::GitWorkspaceBackend> backend;
    std::shared_ptr<ToolRunContext> run = std::make_shared<ToolRunContext>();
};

TEST_F(GitToolTest, ComparisonOutputEqualsGitRunByHand) {
    struct Case {
        protocol::GitTreeKind base_kind;
        const char* tool;
        json arguments;
        const char* operation;
        std::vector<std::string> by_hand;  // "B" and "H" stand for the two commits
    };
    using Kind = protocol::GitTreeKind;
    const Case cases[] = {
        {Kind::Commit,
         "workspace_git_comparison_overview",
         {{"operation", "summary"}},
         "summary",
         {"diff", "--shortstat", "B", "H", "--"}},
        {Kind::Commit,
         "workspace_git_comparison_overview",
         {{"operation", "changedFiles"}},
         "changedFiles",
         {"diff", "--name-status", "--find-renames", "--find-copies", "B", "H", "--"}},
        {Kind::Commit,
         "workspace_git_comparison_diff",
         json::object(),
         "diff",
         {"diff", "B", "H", "--"}},
        {Kind::Commit,
         "workspace_git_comparison_diff",
         {{"path", "c*.txt"}},
         "diff",
         {"diff", "B", "H", "--", ":(top,literal)c*.txt"}},
        {Kind::EmptyTree,
         "workspace_git_comparison_overview",
         {{"operation", "summary"}},
         "summary",
         {"diff-tree", "--root", "--no-commit-id", "--shortstat", "-r", "H", "--"}},
        {Kind::EmptyTree,
         "workspace_git_comparison_overview",
         {{"operation", "changedFiles"}},
         "changedFiles",
         {"diff-tree", "--root", "--no-commit-id", "--name-status", "--find-renames",
          "--find-copies", "-r", "H", "--"}},
        {Kind::EmptyTree,
         "workspace_git_comparison_diff",
         {{"path", "new.txt"}},
         "diff",
         {"diff-tree", "--root", "--no-commit-id", "--patch", "-r", "H", "--",
          ":(top,literal)new.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
        bind(c.base_kind, c.base_kind == Kind::Commit ? std::optional(base) : std::nullopt, head);
        std::vector<std::string> by_hand;
        for (const auto& argument : c.by_hand) {
            by_hand.push_back(argument == "B" ? base : argument == "H" ? head : argument);
        }
        const std::string expected = run_git_in(folder.path(), by_hand).output;
        ASSERT_FALSE(expected.empty());
        const auto outcome = call(c.tool, c.arguments);
        ASSERT_TRUE(outcome.has_value());
        const json value = outcome->result.value.at("value");
        EXPECT_EQ(value.at("stdout"), expected);
        EXPECT_EQ(value.at("bytes"), expected.size());
        EXPECT_EQ(value.at("exitCode"), 0);
        EXPECT_EQ(value.at("operation"), c.operation);
        EXPECT_EQ(value.at("direction"), "baseToHead");
        EXPECT_EQ(value.at("mode"), "direct");
        EXPECT_EQ(value.at("headOid"), head);
        EXPECT_EQ(value.at("baseKind"), c.base_kind == Kind::Commit ? "commit" : "emptyTree");
        EXPECT_EQ(value.at("baseOid"), c.base_kind == Kind::Commit ? json(base) : json(nullptr));
        EXPECT_EQ(value.at("path"),
                  c.arguments.contains("path") ? c.arguments.at("path") : json(nullptr));
        EXPECT_TRUE(outcome->effects.empty());
    }
}

TEST_F(GitToolTest, ComparisonRefusalsInOrder) {
    using Kind = protocol::GitTreeKind;
    struct Case {
        const char* name;
        std::optional<Kind> base_kind;  // none: the run has no comparison
        bool base_oid;
        bool head_oid;
        json arguments;
        const char* code;
        const char* message;
    };
    const char* const bad_path = "path must be a valid workspace-relative path.";
    const Case cases[] = {
        {"dot-dot path before the missing comparison",
         std::nullopt,
         true,
         true,
         {{"path", "a/../b"}},
         "invalidArguments",
         bad_path},
        {"leading slash", std::nullopt, true, true, {{"path", "/a"}}, "invalidArguments", bad_path},
        {"double slash",
         std::nullopt,
         true,
         true,
         {{"path", "a//b"}},
         "invalidArguments",
         bad_path},
        {"trailing slash",
         std::nullopt,
         true,
         true,
         {{"path", "a/"}},
         "invalidArguments",
         bad_path},
        {"dot component",
         std::nullopt,
         true,
         true,
         {{"path", "./a"}},
         "invalidArguments",
         bad_path},
        {"tab", std::nullopt, true, true, {{"path", "a\tb"}}, "invalidArguments", bad_path},
        {"no comparison", std::nullopt, true, true, json::object(), "comparisonUnavailable",
         "This run does not have a fixed Git comparison."},
        {"no Head before a bad Base", Kind::Commit, false, false, json::object(),
         "comparisonMetadataInvalid",
         "The fixed Git comparison does not have an immutable Head object ID."},
        {"working tree Base with an id", Kind::WorkingTree, true, true, json::object(),
         "comparisonMetadataInvalid", "The fixed Git comparison Base must be immutable."},
        {"commit Base without an id", Kind::Commit, false, true, json::object(),
         "comparisonMetadataInvalid",
         "The fixed Git comparison does not have an immutable Base object ID."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Descriptors that a run scope would not validate still reach the tool directly.
        std::optional<protocol::GitComparisonDescriptor> comparison;
        if (c.base_kind) {
            comparison.emplace();
            comparison->base = {*c.base_kind, "Base",
                                c.base_oid ? std::optional(base) : std::nullopt};
            comparison->head = {protocol::GitTreeKind::Commit, "Head",
                                c.head_oid ? std::optional(head) : std::nullopt};
        }
        const int before = backend->git_commands();
        auto prepared = tool_args::prepare(tool_ids::kGitComparisonDiff, c.arguments);
        ASSERT_TRUE(prepared.has_value());
        models::AgentToolCall tool_call{"call-1", "workspace_git_comparison_diff",
                                        prepared->arguments};
        auto result = git::execute_comparison_tool(comparison, backend, tool_call,
                                                   support::CancellationToken::none(),
                                                   git::ComparisonTool::Diff);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->value.at("error"), (json{{"code", c.code}, {"message", c.message}}));
        EXPECT_EQ(backend->git_commands(), before);
    }
}

TEST_F(GitToolTest, ComparisonLimits) {
    bind(protocol::GitTreeKind::Commit, base, head);
    // Default limits: what Git prints fits 65,536 for the diff; maxBytes applies to every
    // operation and an overflow is never a shortened stdout.
    auto small = call("workspace_git_comparison_diff", {{"maxBytes", 20}});
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->result.value.at("error").at("code"), "limitExceeded");
    EXPECT_EQ(small->result.value.at("error").at("message"),
              "The fixed comparison diff output exceeded the 20-byte limit. Use "
              "workspace_git_comparison_overview with operation=summary, then "
              "operation=changedFiles, and request workspace_git_comparison_diff only for one "
              "exact relevant path at a time. Do not switch to workspace_git diff, change "
              "revisions, or reverse Base and Head.");
    auto summary =
        call("workspace_git_comparison_overview", {{"operation", "summary"}, {"maxBytes", 5}});
    EXPECT_EQ(summary->result.value.at("error").at("message"),
              "The fixed comparison summary output exceeded the 5-byte limit. Report that the "
              "fixed comparison summary exceeded the tool limit. Do not switch to workspace_git "
              "diff, change revisions, or reverse Base and Head.");
    auto files =
        call("workspace_git_comparison_overview", {{"operation", "changedFiles"}, {"maxBytes", 5}});
    EXPECT_NE(files->result.value.at("error").at("message").get<std::string>().find(
                  "changedFiles output exceeded the 5-byte limit. Use operation=summary"),
              std::string::npos);
}

TEST_F(GitToolTest, CancellationWhileGitRunsEndsWithoutAResult) {
    bind(protocol::GitTreeKind::Commit, base, head);
    support::CancellationToken token;
    // The abandoned call goes on after the test's frame ends, so what it waits on is shared.
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
    };
    auto gate = std::make_shared<Gate>();
    backend->before_git = [gate, token] {
        token.cancel();
        std::unique_lock lock(gate->mutex);
        gate->released.wait(lock, [&] { return gate->release; });
    };
    auto outcome = call("workspace_git_comparison_diff", json::object(), token);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, CoreError::Kind::RunCancelled);
    {
        std::lock_guard lock(gate->mutex);
        gate->release = true;
    }
    gate->released.notify_all();
    // The abandoned call runs to its end and then lets the backend go.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (backend.use_count() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(backend.use_count(), 1);
}

TEST_F(GitToolTest, ReadOnlyGitCommand) {
    auto log = call("workspace_git", {{"arguments", {"log", "--format=%H", "-1"}}});
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->result.value.at("value"),
              (json{{"stdout", head + "\n"}, {"exitCode", 0}, {"bytes", head.size() + 1}}));

    auto rejected = call("workspace_git", {{"arguments", {"push"}}});
    EXPECT_EQ(rejected->result.value.at("error").at("code"), "gitCommandRejected");
    const std::string message = rejected->result.value.at("error").at("message");
    EXPECT_EQ(message.rfind("`git push` is not on the workspace_git allowlist", 0), 0u);
    EXPECT_TRUE(message.ends_with("only in their list/show modes."));

    auto limited = call("workspace_git", {{"arguments", {"log"}}, {"maxBytes", 10}});
    EXPECT_EQ(limited->result.value.at("error").at("message"),
              "The read-only `git log` query produced more than the 10-byte bounded output "
              "allowance. Do not repeat the same broad command or only raise maxBytes. Add "
              "--max-count=<n> and narrow the revision range, date range, or path after `--`; "
              "split long history ranges into bounded follow-up queries. Keep each follow-up "
              "bounded and use workspace_read with the matching revision for the selected code.");

    bind(protocol::GitTreeKind::Commit, base, head);
    for (const char* bound : {"diff", "diff-tree", "merge-base"}) {
        auto refused = call("workspace_git", {{"arguments", {bound, "HEAD"}}});
        EXPECT_EQ(refused->result.value.at("error").at("code"), "comparisonBoundGitRequired");
    }
    EXPECT_TRUE(call("workspace_git", {{"arguments", {"log", "-1"}}})->result.value.at("ok"));
}

TEST_F(GitToolTest, BatchReadAtRevisions) {
    auto outcome =
        call("workspace_read", {{"items",
                                 {{{"path", "a.txt"}},
                                  {{"path", "a.txt"}, {"revision", base}, {"startLine", 2}},
                                  {{"path", "a.txt"}, {"revision", "no-such-rev"}},
                                  {{"path", "a.txt"}, {"revision", "no-such-rev"}},
                                  {{"path", "a.txt"}, {"startLine", 2}, {"endLine", 1}},
                                  {{"path", "a.txt"}, {"maxBytes", 4}}}}});
    ASSERT_TRUE(outcome.has_value());
    const json value = outcome->result.value.at("value");
    const json& items = value.at("items");
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].at("content"), "one\n2\n");
    EXPECT_EQ(items[0].at("source"), "disk");
    EXPECT_EQ(items[0].at("range"), (json{{"startLine", 1}, {"endLine", 2}}));
    EXPECT_EQ(items[0].at("limitReason"), nullptr);
    EXPECT_EQ(items[1].at("content"), "two\n");
    EXPECT_EQ(items[1].at("source"), "gitTree");
    EXPECT_EQ(items[1].at("requestedRevision"), base);
    EXPECT_EQ(items[2].at("ok"), false);
    EXPECT_EQ(items[2].at("error"), items[3].at("error"));  // resolved once, answered twice
    EXPECT_EQ(items[4].at("error"), (json{{"code", "invalidArguments"},
                                          {"message", "endLine must not precede startLine."}}));
    EXPECT_EQ(items[5].at("truncated"), true);
    EXPECT_EQ(items[5].at("limitReason"), "maxBytes");
    EXPECT_EQ(items[5].at("nextLine"), 2);
    EXPECT_EQ(items[5].at("index"), 5);
    EXPECT_EQ(value.at("limit"), 524288);
    EXPECT_EQ(value.at("bytes"), 6 + 4 + 4);
    EXPECT_EQ(outcome->effects.totals.read_calls, 1u);

    // The disk reads are evidence for an edit at the same revision.
    CollectedContext context;
    context.apply_tool_effects("ws-1", outcome->effects);
    const auto coverage = evidence::disk_read_coverage(
        context.snapshot(), "ws-1", "a.txt", items[0].at("revision").at("value").get<std::string>(),
        "one\n2\n");
    ASSERT_TRUE(coverage.has_value());
    EXPECT_TRUE(coverage->whole_file);
}

}  // namespace
}  // namespace kesto::core
