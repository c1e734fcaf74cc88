#include "kesto-core/unavailable_core_runtime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kesto-core/testing/fake_core_runtime.h"

namespace kesto::core {
namespace {

using Kind = CoreError::Kind;

template <class T>
CoreResult<void> without_value(CoreResult<T> result) {
    if (result.has_value()) return {};
    return support::unexpected(std::move(result).error());
}

class RecordingSink final : public EventSink {
  public:
    void emit_agent_event(RunEvent event) override { run_events.push_back(std::move(event)); }
    void emit_session_event(StoredEvent event) override {
        session_events.push_back(std::move(event));
    }

    std::vector<RunEvent> run_events;
    std::vector<StoredEvent> session_events;
};

class NoHostServices final : public HostServices {
  public:
    CoreResult<std::optional<std::string>> credential(std::string_view, std::string_view,
                                                      std::string_view,
                                                      const support::CancellationToken&) override {
        ++calls;
        return std::optional<std::string>();
    }

    int calls = 0;
};

// A backend that refuses everything and counts how often it was asked anything at all.
class RefusingBackend final : public test_support::FakeWorkspaceBackend {
  public:
    using FakeWorkspaceBackend::FakeWorkspaceBackend;

    mutable int calls = 0;

  protected:
    void on_call(std::string_view) const override { ++calls; }
};

protocol::ModelSelection valid_model() {
    protocol::ModelSelection model;
    model.provider_id = "provider";
    model.provider_name = "Provider";
    model.endpoint = "https://models.example.test/v1";
    model.model_id = "model-1";
    model.context_window_tokens = 128'000;
    return model;
}

protocol::ModelRequestPolicy valid_policy() {
    protocol::ModelRequestPolicy policy;
    policy.request_timeout_ms = 60'000;
    policy.stream_idle_timeout_ms = 30'000;
    return policy;
}

protocol::RunStartParams valid_run_start() {
    protocol::RunStartParams params;
    params.session_id = "session-run";
    params.run_id = "run-1";
    params.query_message_id = "query-1";
    params.prompt = "Why does the build fail?";
    params.scope.type = protocol::ScopeKind::Workspace;
    params.scope.workspace_id = "ws-run";
    params.settings.model = valid_model();
    params.settings.request_policy = valid_policy();
    return params;
}

protocol::RunContinuationStartParams valid_continuation() {
    protocol::RunContinuationStartParams params;
    params.session_id = "session-continue";
    params.run_id = "run-2";
    params.control_id = "control-1";
    params.interrupted_run_id = "run-1";
    params.settings.model = valid_model();
    params.settings.request_policy = valid_policy();
    return params;
}

protocol::QueryRevisionStartParams revision() {
    protocol::QueryRevisionStartParams params;
    params.session_id = "session-revise";
    params.run_id = "run-3";
    params.query_message_id = "query-2";
    params.target_message_id = "query-1";
    params.prompt = "And on the second platform?";
    params.settings.model = valid_model();
    params.settings.request_policy = valid_policy();
    return params;
}

struct Case {
    std::string operation;
    std::function<CoreResult<void>(CoreRuntime&, const std::shared_ptr<RecordingSink>&,
                                   const std::shared_ptr<NoHostServices>&)>
        call;
    Kind kind;
    std::string reason;  // the identifier the error carries; empty for kinds that carry none
};

std::vector<Case> refusal_cases() {
    using Sink = std::shared_ptr<RecordingSink>;
    using Host = std::shared_ptr<NoHostServices>;
    const support::CancellationToken token;
    return {
        // Operations that name a workspace: each names a different one, which its error carries.
        {"start_aside",
         [](CoreRuntime& runtime, const Sink& sink, const Host& host) {
             return runtime.start_aside({"ws-aside", "session-1", "aside-1", "What changed?"}, sink,
                                        host);
         },
         Kind::WorkspaceNotFound, "ws-aside"},
        {"create_session",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(runtime.create_session("ws-create", "Title"));
         },
         Kind::WorkspaceNotFound, "ws-create"},
        {"rename_session",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(runtime.rename_session("ws-rename", "session-1", "Title"));
         },
         Kind::WorkspaceNotFound, "ws-rename"},
        {"fork_session",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(
                 runtime.fork_session("ws-fork", "session-1", "turn-1", "fork-1", "Title"));
         },
         Kind::WorkspaceNotFound, "ws-fork"},
        {"set_session_pinned",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(runtime.set_session_pinned("ws-pin", "session-1", true));
         },
         Kind::WorkspaceNotFound, "ws-pin"},
        {"set_session_archived",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(runtime.set_session_archived("ws-archive", "session-1", true));
         },
         Kind::WorkspaceNotFound, "ws-archive"},
        {"list_sessions",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(runtime.list_sessions("ws-list"));
         },
         Kind::WorkspaceNotFound, "ws-list"},
        {"read_session_page",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(runtime.read_session_page("ws-read", "session-1", "turn-9", 50));
         },
         Kind::WorkspaceNotFound, "ws-read"},
        {"open_session",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(runtime.open_session({"ws-open", "session-1"}));
         },
         Kind::WorkspaceNotFound, "ws-open"},
        {"delete_session",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(runtime.delete_session("ws-delete", "session-1"));
         },
         Kind::WorkspaceNotFound, "ws-delete"},
        {"clear_sessions",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(runtime.clear_sessions("ws-clear"));
         },
         Kind::WorkspaceNotFound, "ws-clear"},
        {"run_activity",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(runtime.run_activity(
                 {"ws-activity", "session-1", "run-1", protocol::ResponseLanguage::ZhHans}));
         },
         Kind::WorkspaceNotFound, "ws-activity"},
        {"review_findings",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(runtime.review_findings({"ws-review-list", "session-1", 0, 10}));
         },
         Kind::WorkspaceNotFound, "ws-review-list"},
        {"record_review_finding",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             protocol::ReviewRecordParams params;
             params.workspace_id = "ws-review-record";
             params.session_id = "session-1";
             params.request_id = "request-1";
             params.response_id = "response-1";
             params.title = "Unchecked result";
             params.excerpt = "return parse(text);";
             params.locations = {{"src/main.cpp", 3, 4}};
             return without_value(runtime.record_review_finding(std::move(params)));
         },
         Kind::WorkspaceNotFound, "ws-review-record"},
        {"update_review_finding",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             protocol::ReviewUpdateParams params;
             params.workspace_id = "ws-review-update";
             params.session_id = "session-1";
             params.request_id = "request-2";
             params.finding_id = "finding-1";
             params.expected_revision = 1;
             params.disposition = protocol::ReviewDisposition::Fixed;
             return without_value(runtime.update_review_finding(std::move(params)));
         },
         Kind::WorkspaceNotFound, "ws-review-update"},
        {"update_overlay",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             protocol::OverlayUpdateParams params;
             params.workspace_id = "ws-overlay";
             params.generation = 2;
             params.upserts = {{"src/main.cpp", 7, "cpp", "int main() {}\n"}};
             return without_value(runtime.update_overlay(std::move(params)));
         },
         Kind::WorkspaceNotFound, "ws-overlay"},
        {"resolve_workspace_reference",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return without_value(
                 runtime.resolve_workspace_reference({"ws-reference", "main.cpp:3", 20}));
         },
         Kind::WorkspaceNotFound, "ws-reference"},
        {"search_workspace_files",
         [token](CoreRuntime& runtime, const Sink&, const Host&) {
             protocol::WorkspaceFileSearchParams params;
             params.workspace_id = "ws-file-search";
             params.query = "main";
             return without_value(runtime.search_workspace_files(std::move(params), token));
         },
         Kind::WorkspaceNotFound, "ws-file-search"},
        {"search_workspace_content",
         [token](CoreRuntime& runtime, const Sink&, const Host&) {
             protocol::WorkspaceContentSearchParams params;
             params.workspace_id = "ws-content-search";
             params.query = "TODO";
             return without_value(runtime.search_workspace_content(std::move(params), token));
         },
         Kind::WorkspaceNotFound, "ws-content-search"},

        // No session is ever open, so every run start ends where the session is looked up; a
        // record that fails its check is refused before that.
        {"start_run",
         [](CoreRuntime& runtime, const Sink& sink, const Host& host) {
             return runtime.start_run(valid_run_start(), sink, host);
         },
         Kind::SessionNotFound, "session-run"},
        {"start_run with an invalid record",
         [](CoreRuntime& runtime, const Sink& sink, const Host& host) {
             protocol::RunStartParams params = valid_run_start();
             params.settings.request_policy.request_timeout_ms = 1;
             return runtime.start_run(std::move(params), sink, host);
         },
         Kind::ScopeNotReadable, ""},
        {"continue_run",
         [](CoreRuntime& runtime, const Sink& sink, const Host& host) {
             return runtime.continue_run(valid_continuation(), sink, host);
         },
         Kind::SessionNotFound, "session-continue"},
        {"continue_run with an invalid record",
         [](CoreRuntime& runtime, const Sink& sink, const Host& host) {
             protocol::RunContinuationStartParams params = valid_continuation();
             params.interrupted_run_id = params.run_id;
             return runtime.continue_run(std::move(params), sink, host);
         },
         Kind::ScopeNotReadable, ""},
        {"revise_query",
         [](CoreRuntime& runtime, const Sink& sink, const Host& host) {
             return runtime.revise_query(revision(), sink, host);
         },
         Kind::SessionNotFound, "session-revise"},
        {"close_session",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return runtime.close_session("ws-close", "session-close");
         },
         Kind::SessionNotFound, "session-close"},
        {"cancel_session_run",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return runtime.cancel_session_run("session-1", "run-cancel");
         },
         Kind::RunNotFound, "run-cancel"},
        {"cancel_aside",
         [](CoreRuntime& runtime, const Sink&, const Host&) {
             return runtime.cancel_aside("session-1", "aside-cancel");
         },
         Kind::RunNotFound, "aside-cancel"},
    };
}

TEST(UnavailableCoreRuntime, EveryOperationThatLooksSomethingUpFailsAsForAnUnknownOne) {
    // The fixtures are valid records, so a refusal comes from the runtime and not from the
    // record's own check.
    ASSERT_TRUE(valid_run_start().validate().is_valid()) << valid_run_start().validate().text();
    ASSERT_TRUE(valid_continuation().validate().is_valid());
    ASSERT_TRUE(revision().validate().is_valid());

    UnavailableCoreRuntime runtime;
    auto sink = std::make_shared<RecordingSink>();
    auto host = std::make_shared<NoHostServices>();

    for (const Case& c : refusal_cases()) {
        SCOPED_TRACE(c.operation);
        CoreResult<void> result = c.call(runtime, sink, host);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().reason, c.reason);
    }

    // Refused work publishes nothing and asks the application for nothing.
    EXPECT_TRUE(sink->run_events.empty());
    EXPECT_TRUE(sink->session_events.empty());
    EXPECT_EQ(host->calls, 0);
}

TEST(UnavailableCoreRuntime, RefusesEveryWorkspaceAndKeepsNoBackend) {
    UnavailableCoreRuntime runtime;
    auto backend = std::make_shared<RefusingBackend>("ws-open");
    std::weak_ptr<RefusingBackend> watched = backend;

    CoreResult<void> added = runtime.try_add_workspace(backend);

    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().kind, Kind::SessionStore);
    EXPECT_EQ(added.error().session_store.kind, store::SessionStoreError::Kind::Io);
    EXPECT_EQ(backend->calls, 0);
    EXPECT_EQ(runtime.workspace("ws-open"), nullptr);

    // The runtime held no reference of its own.
    backend.reset();
    EXPECT_TRUE(watched.expired());

    CoreResult<void> listed = without_value(runtime.list_sessions("ws-open"));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind, Kind::WorkspaceNotFound);
    EXPECT_EQ(listed.error().reason, "ws-open");
}

TEST(UnavailableCoreRuntime, ShutdownIsHarmlessAndTheRuntimeStaysUsable) {
    UnavailableCoreRuntime runtime;

    runtime.shutdown();
    runtime.shutdown();
    runtime.close_workspace("ws-never-opened");
    runtime.remove_matching_continuations(std::nullopt, std::nullopt);
    runtime.remove_matching_continuations("ws-1", "session-1");
    runtime.shutdown();

    EXPECT_EQ(runtime.workspace("ws-never-opened"), nullptr);
    EXPECT_FALSE(runtime.session_snapshot("session-1").has_value());
    CoreResult<void> created = without_value(runtime.create_session("ws-after", "Title"));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind, Kind::WorkspaceNotFound);
    EXPECT_EQ(created.error().reason, "ws-after");
}

TEST(UnavailableCoreRuntime, EditorDiagnosticsDeliverNothingAndDropEveryCursor) {
    UnavailableCoreRuntime runtime;
    EditorDiagnosticsCursors cursors{{"ws-1:rust-analyzer", {3, 7}},
                                     {"ws-1:sourcekit-lsp", {1, 1}}};

    EXPECT_TRUE(runtime.editor_diagnostic_events(cursors).empty());
    EXPECT_TRUE(cursors.empty());
    EXPECT_TRUE(runtime.editor_diagnostic_events(cursors).empty());
}

}  // namespace
}  // namespace kesto::core

namespace kesto::core {
namespace {

TEST(UnavailableCoreRuntime, RegisteredWorkspacesReachTheSessionStoreUntilClosed) {
    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       ("kesto-runtime-store-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    {
        UnavailableCoreRuntime runtime(std::make_shared<store::JsonlSessionRepository>(root));
        auto backend = std::make_shared<RefusingBackend>("ws-open");
        ASSERT_TRUE(runtime.try_add_workspace(backend));
        EXPECT_EQ(runtime.workspace("ws-open"), backend);

        auto created = runtime.create_session("ws-open", "  Notes ");
        ASSERT_TRUE(created) << created.error().session_store.message();
        EXPECT_EQ(created->session.title, "Notes");
        ASSERT_EQ(created->events.size(), 1U);
        EXPECT_EQ(created->events[0].type, "session.created");
        auto listed = runtime.list_sessions("ws-open");
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->sessions.size(), 1U);
        EXPECT_EQ(listed->sessions[0].id, created->session.id);

        runtime.close_workspace("ws-open");
        EXPECT_EQ(runtime.workspace("ws-open"), nullptr);
        auto closed = without_value(runtime.list_sessions("ws-open"));
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().kind, Kind::WorkspaceNotFound);
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kesto::core
