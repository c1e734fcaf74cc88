#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kesto-core/runtime/agent_runtime.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-core/tests/support/runtime_harness.h"

namespace kesto::core {
namespace {

using FacadeKind = CoreError::Kind;
using testing::error_of;
using testing::RuntimeHarness;

TEST(CoreErrorDisplay, EveryKindHasItsFixedText) {
    auto model = CoreError::from_model(models::ModelError::request_timeout());
    auto store = CoreError::from_store(
        store::SessionStoreError::of(store::SessionStoreError::Kind::SessionHasActiveRun));
    const std::vector<std::pair<CoreError, std::string>> cases = {
        {workspace_not_found("ws"), "workspace not found: ws"},
        {CoreError::with_reason(FacadeKind::SessionNotFound, "s1"), "session not found: s1"},
        {CoreError::with_reason(FacadeKind::RunNotFound, "r1"), "run not found: r1"},
        {CoreError::of(FacadeKind::SessionRunActive), "session already has an active run"},
        {CoreError::with_reason(FacadeKind::RunIdExists, "r2"), "run ID already exists: r2"},
        {CoreError::of(FacadeKind::ScopeWorkspaceMismatch),
         "session and scope refer to different workspaces"},
        {CoreError::overlay_mismatch(7, 8), "overlay generation mismatch: expected 7, actual 8"},
        {CoreError::of(FacadeKind::ScopeNotReadable), "scope does not authorize a readable path"},
        {CoreError::with_reason(FacadeKind::InvalidImageInput, "image dataBase64 is malformed"),
         "image input is invalid: image dataBase64 is malformed"},
        {CoreError::of(FacadeKind::Cancelled), "run was cancelled"},
        {CoreError::budget_exhausted("wallTime", 90'000, 90'000),
         "run budget exhausted: wallTime (90000/90000)"},
        {CoreError::with_reason(FacadeKind::NoProgress, "stalled"),
         "run made no progress: stalled"},
        {CoreError::with_reason(FacadeKind::FinalResultContract, "blank"),
         "model output did not satisfy the final-result contract: blank"},
        {CoreError::from_workspace(workspace::WorkspaceError::io("a.txt", "denied")),
         "workspace error: " + workspace::WorkspaceError::io("a.txt", "denied").text()},
        {model, "model error: " + models::ModelError::request_timeout().message()},
        {store, "session store error: session already has an active run"},
        {CoreError::with_reason(FacadeKind::HostService, "gone"), "host service failed: gone"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(CoreRuntimeFacade, SessionOperationsReachTheStoreOnlyWhileTheWorkspaceIsOpen) {
    RuntimeHarness harness;
    auto& runtime = *harness.runtime;
    EXPECT_EQ(error_of(runtime.list_sessions("ws")).display(), "workspace not found: ws");
    EXPECT_EQ(error_of(runtime.create_session("ws", "Notes")).kind, FacadeKind::WorkspaceNotFound);

    auto backend = std::make_shared<test_support::FakeWorkspaceBackend>("ws");
    ASSERT_TRUE(runtime.try_add_workspace(backend));
    EXPECT_EQ(runtime.workspace("ws"), backend);
    auto created = runtime.create_session("ws", "  Notes ");
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->session.title, "Notes");
    auto listed = runtime.list_sessions("ws");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->sessions.size(), 1U);

    // A second backend under the same id replaces the first.
    auto replacement = std::make_shared<test_support::FakeWorkspaceBackend>("ws");
    ASSERT_TRUE(runtime.try_add_workspace(replacement));
    EXPECT_EQ(runtime.workspace("ws"), replacement);

    runtime.close_workspace("ws");
    EXPECT_EQ(runtime.workspace("ws"), nullptr);
    EXPECT_EQ(error_of(runtime.list_sessions("ws")).kind, FacadeKind::WorkspaceNotFound);
    EXPECT_EQ(harness.log.named("workspace runtime closed").size(), 1U);
    // Closing a workspace that is not open changes nothing and still says so.
    runtime.close_workspace("ws");
    EXPECT_EQ(harness.log.named("workspace runtime closed").size(), 2U);
}

TEST(CoreRuntimeFacade, OpeningASessionSnapshotsItAndRefusesAnotherWorkspaceOrARunningSession) {
    RuntimeHarness harness;
    auto& runtime = *harness.runtime;
    ASSERT_TRUE(
        runtime.try_add_workspace(std::make_shared<test_support::FakeWorkspaceBackend>("a")));
    ASSERT_TRUE(
        runtime.try_add_workspace(std::make_shared<test_support::FakeWorkspaceBackend>("b")));
    auto created = runtime.create_session("a", "Notes");
    ASSERT_TRUE(created);
    const std::string id = created->session.id;

    EXPECT_EQ(error_of(runtime.open_session({"missing", id})).kind, FacadeKind::WorkspaceNotFound);
    auto opened = runtime.open_session({"a", id});
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->workspace_id, "a");
    EXPECT_EQ(opened->session_id, id);
    EXPECT_FALSE(opened->active_run_id);
    EXPECT_EQ(opened->restored_turns, 0U);
    EXPECT_EQ(harness.log.named("session runtime opened").size(), 1U);

    // Open again: the held runtime answers, nothing is read or logged.
    ASSERT_TRUE(runtime.open_session({"a", id}));
    EXPECT_EQ(harness.log.named("session runtime opened").size(), 1U);
    EXPECT_EQ(error_of(runtime.open_session({"b", id})).kind, FacadeKind::ScopeWorkspaceMismatch);

    {
        auto sessions = runtime.lock_sessions();
        sessions.map.at(id).active_run_id = "run-1";
    }
    EXPECT_EQ(error_of(runtime.open_session({"a", id})).kind, FacadeKind::SessionRunActive);
    EXPECT_EQ(error_of(runtime.delete_session("a", id)).kind, FacadeKind::SessionRunActive);
    EXPECT_EQ(error_of(runtime.clear_sessions("a")).kind, FacadeKind::SessionRunActive);
    auto snapshot = runtime.session_snapshot(id);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->active_run_id, "run-1");
    // The refused deletion left the store alone.
    EXPECT_TRUE(harness.store->read("a", id));
}

TEST(CoreRuntimeFacade, ClosingASessionForgetsItOnceAndOnlyFromItsOwnWorkspace) {
    RuntimeHarness harness;
    auto& runtime = *harness.runtime;
    ASSERT_TRUE(
        runtime.try_add_workspace(std::make_shared<test_support::FakeWorkspaceBackend>("a")));
    auto created = runtime.create_session("a", "Notes");
    ASSERT_TRUE(created);
    const std::string id = created->session.id;
    ASSERT_TRUE(runtime.open_session({"a", id}));

    EXPECT_EQ(error_of(runtime.close_session("b", id)).kind, FacadeKind::ScopeWorkspaceMismatch);
    EXPECT_TRUE(runtime.session_snapshot(id));
    ASSERT_TRUE(runtime.close_session("a", id));
    EXPECT_FALSE(runtime.session_snapshot(id));
    EXPECT_EQ(error_of(runtime.close_session("a", id)).display(), "session not found: " + id);
    EXPECT_EQ(harness.log.named("session runtime closed").size(), 1U);

    // Deleting a session that is not open deletes it in the store.
    auto deleted = runtime.delete_session("a", id);
    ASSERT_TRUE(deleted) << deleted.error().display();
    ASSERT_EQ(deleted->size(), 1U);
    EXPECT_EQ((*deleted)[0].type, "session.deleted");
}

TEST(CoreRuntimeFacade, RunCancellationNamesTheRunItCannotFind) {
    RuntimeHarness harness;
    EXPECT_EQ(error_of(harness.runtime->cancel_run("r9")).display(), "run not found: r9");
    EXPECT_EQ(error_of(harness.runtime->cancel_session_run("s", "r9")).kind,
              FacadeKind::RunNotFound);
    EXPECT_EQ(error_of(harness.runtime->cancel_aside("s", "a9")).display(), "run not found: a9");
}

TEST(CoreRuntimeFacade, ShutdownEmptiesEveryRegistryAndLeavesTheRuntimeUsable) {
    RuntimeHarness harness;
    auto& runtime = *harness.runtime;
    runtime.shutdown();  // an empty runtime: nothing to do
    auto backend = std::make_shared<test_support::FakeWorkspaceBackend>("a");
    ASSERT_TRUE(runtime.try_add_workspace(backend));
    auto created = runtime.create_session("a", "Notes");
    ASSERT_TRUE(created);
    ASSERT_TRUE(runtime.open_session({"a", created->session.id}));

    runtime.shutdown();
    EXPECT_EQ(runtime.workspace("a"), nullptr);
    EXPECT_FALSE(runtime.session_snapshot(created->session.id));
    EXPECT_EQ(runtime.title_task_count(), 0U);

    ASSERT_TRUE(runtime.try_add_workspace(backend));
    EXPECT_TRUE(runtime.open_session({"a", created->session.id}));
}

// A backend that answers searches and diagnostics from tables.
class TableBackend final : public test_support::FakeWorkspaceBackend {
  public:
    using FakeWorkspaceBackend::FakeWorkspaceBackend;

    workspace::WorkspaceResult<protocol::WorkspaceContentSearchResult> search(
        const workspace::ContentSearchRequest& request,
        const support::CancellationToken&) override {
        seen_request = request;
        return content;
    }
    std::optional<workspace::EditorDiagnosticsUpdate> editor_diagnostics(
        protocol::SemanticServerId server, workspace::EditorDiagnosticsCursor cursor) override {
        asked.push_back({server, cursor});
        if (server != protocol::SemanticServerId::RustAnalyzer) return std::nullopt;
        workspace::EditorDiagnosticsUpdate update;
        update.cursor = cursor;
        update.cursor.generation += 1;
        return update;
    }

    protocol::WorkspaceContentSearchResult content;
    workspace::ContentSearchRequest seen_request;
    std::vector<std::pair<protocol::SemanticServerId, workspace::EditorDiagnosticsCursor>> asked;
};

TEST(CoreRuntimeFacade, ContentSearchKeepsTheMatchesThatFitTheAnswerBudget) {
    RuntimeHarness harness;
    auto backend = std::make_shared<TableBackend>("a");
    ASSERT_TRUE(harness.runtime->try_add_workspace(backend));
    protocol::WorkspaceContentSearchParams params;
    params.workspace_id = "a";
    params.query = "needle";
    params.limit = 500;

    // Small: whole, with the backend's own truncation fields.
    backend->content.matches.resize(3);
    backend->content.matches[0].path = "a.txt";
    auto small = harness.runtime->search_workspace_content(params, support::CancellationToken());
    ASSERT_TRUE(small);
    EXPECT_EQ(small->matches.size(), 3U);
    EXPECT_FALSE(small->truncated);
    EXPECT_EQ(backend->seen_request.context_lines, 0U);
    EXPECT_EQ(backend->seen_request.output_bytes, 1'048'576U);

    // Large: each match is about 64 KiB written, so only a prefix of them fits 1 MiB.
    backend->content.matches.assign(40, protocol::WorkspaceContentSearchMatch{});
    for (auto& match : backend->content.matches) match.line_text = std::string(64 * 1024, 'x');
    auto large = harness.runtime->search_workspace_content(params, support::CancellationToken());
    ASSERT_TRUE(large);
    EXPECT_GT(large->matches.size(), 0U);
    EXPECT_LT(large->matches.size(), 40U);
    EXPECT_TRUE(large->truncated);
    EXPECT_EQ(large->limit_reason, protocol::WorkspaceContentSearchLimitReason::OutputBytes);
}

TEST(CoreRuntimeFacade, EditorDiagnosticsAskRustAnalyzerFirstAndDropCursorsOfClosedWorkspaces) {
    RuntimeHarness harness;
    EditorDiagnosticsCursors cursors{{"gone:rust-analyzer", {4, 4}}};
    EXPECT_TRUE(harness.runtime->editor_diagnostic_events(cursors).empty());
    EXPECT_TRUE(cursors.empty());

    auto backend = std::make_shared<TableBackend>("a");
    ASSERT_TRUE(harness.runtime->try_add_workspace(backend));
    cursors["a:rust-analyzer"] = {2, 5};
    cursors["gone:sourcekit-lsp"] = {1, 1};
    auto updates = harness.runtime->editor_diagnostic_events(cursors);
    EXPECT_EQ(updates.size(), 1U);
    ASSERT_EQ(backend->asked.size(), 2U);
    EXPECT_EQ(backend->asked[0].first, protocol::SemanticServerId::RustAnalyzer);
    EXPECT_EQ(backend->asked[0].second.generation, 2U);
    EXPECT_EQ(backend->asked[1].first, protocol::SemanticServerId::SourcekitLsp);
    ASSERT_EQ(cursors.size(), 1U);
    EXPECT_EQ(cursors.at("a:rust-analyzer").generation, 3U);
}

}  // namespace
}  // namespace kesto::core
