#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/server/server.h"
#include "kesto-agent/tests/support/server_services.h"
#include "kesto-core/core_runtime.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/rfc3339.h"
#include "kesto-support/testing/manual_clock.h"

namespace kesto::agent::server {
namespace {

using core::CoreError;
using core::CoreResult;
using core::SessionSnapshot;
using core::SessionUpdate;
using core::StoredEvent;
using core::test_support::error_of;
using core::test_support::store_error;
using nlohmann::json;
using support::unexpected;

// One ordered record of what the runtime was asked and what the sink received, so a test can see
// the events of a change land after the change and before the response.
class Journal {
  public:
    void add(std::string line) {
        {
            std::lock_guard guard(mutex_);
            lines_.push_back(std::move(line));
        }
        added_.notify_all();
    }
    std::vector<std::string> lines() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    // Waits (in real time, up to ten seconds) until the journal holds `count` lines.
    bool wait_for_lines(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return added_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return lines_.size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<std::string> lines_;
};

class RecordingSink final : public core::EventSink {
  public:
    explicit RecordingSink(Journal& journal) : journal_(journal) {}

    void emit_agent_event(core::RunEvent event) override {
        journal_.add("agent event " + event.type);
    }
    void emit_session_event(StoredEvent event) override {
        journal_.add("event " + event.session_id + " " + event.event_id);
    }

  private:
    Journal& journal_;
};

// Answers the session operations with canned records, or with the error set for the operation's
// name in `failures`. Everything outside the session family fails, and is journalled so a stray
// call shows up in the test's expectations.
class SessionRequestsFakeRuntime final : public core::test_support::FakeCoreRuntime {
  public:
    explicit SessionRequestsFakeRuntime(Journal& journal) : journal_(journal) {}

    std::map<std::string, CoreError> failures;
    SessionUpdate update;
    protocol::ConversationSessionListResult listed;
    core::SessionPage page;
    SessionSnapshot opened;
    std::vector<StoredEvent> deleted;
    std::vector<std::vector<StoredEvent>> cleared;
    contract::KAPRunActivityReadResult activity;
    bool activity_throws = false;
    std::atomic<std::thread::id> activity_thread{};
    // The snapshot of a session, asked anew at every call.
    std::function<std::optional<SessionSnapshot>(std::string_view)> snapshot_of =
        [](std::string_view) { return std::nullopt; };

    CoreResult<void> cancel_session_run(std::string_view session_id,
                                        std::string_view run_id) override {
        return answer<void>("cancel_session_run", join(session_id, run_id));
    }
    std::optional<SessionSnapshot> session_snapshot(std::string_view session_id) override {
        auto snapshot = snapshot_of(session_id);
        journal_.add("session_snapshot(" + std::string(session_id) + ") -> " +
                     (snapshot && snapshot->active_run_id ? *snapshot->active_run_id : "none"));
        return snapshot;
    }

    CoreResult<SessionUpdate> create_session(std::string_view workspace_id,
                                             std::string_view title) override {
        return answer("create_session", join(workspace_id, title), update);
    }
    CoreResult<SessionUpdate> rename_session(std::string_view workspace_id,
                                             std::string_view session_id,
                                             std::string_view title) override {
        return answer("rename_session", join(workspace_id, session_id, title), update);
    }
    CoreResult<SessionUpdate> fork_session(std::string_view workspace_id,
                                           std::string_view source_session_id,
                                           std::string_view through_turn_id,
                                           std::string_view fork_request_id,
                                           std::string_view title) override {
        return answer(
            "fork_session",
            join(workspace_id, source_session_id, through_turn_id, fork_request_id, title), update);
    }
    CoreResult<SessionUpdate> set_session_pinned(std::string_view workspace_id,
                                                 std::string_view session_id,
                                                 bool pinned) override {
        return answer("set_session_pinned", join(workspace_id, session_id, flag(pinned)), update);
    }
    CoreResult<SessionUpdate> set_session_archived(std::string_view workspace_id,
                                                   std::string_view session_id,
                                                   bool archived) override {
        return answer("set_session_archived", join(workspace_id, session_id, flag(archived)),
                      update);
    }
    CoreResult<protocol::ConversationSessionListResult> list_sessions(
        std::string_view workspace_id) override {
        return answer("list_sessions", join(workspace_id), listed);
    }
    CoreResult<core::SessionPage> read_session_page(std::string_view workspace_id,
                                                    std::string_view session_id,
                                                    std::optional<std::string_view> before_turn_id,
                                                    std::uint64_t turn_limit) override {
        return answer(
            "read_session_page",
            join(workspace_id, session_id, before_turn_id ? std::string(*before_turn_id) : "none",
                 std::to_string(turn_limit)),
            page);
    }
    CoreResult<SessionSnapshot> open_session(protocol::SessionOpenParams params) override {
        return answer("open_session", join(params.workspace_id, params.session_id), opened);
    }
    CoreResult<void> close_session(std::string_view workspace_id,
                                   std::string_view session_id) override {
        return answer<void>("close_session", join(workspace_id, session_id));
    }
    CoreResult<std::vector<StoredEvent>> delete_session(std::string_view workspace_id,
                                                        std::string_view session_id) override {
        return answer("delete_session", join(workspace_id, session_id), deleted);
    }
    CoreResult<std::vector<std::vector<StoredEvent>>> clear_sessions(
        std::string_view workspace_id) override {
        return answer("clear_sessions", join(workspace_id), cleared);
    }
    CoreResult<contract::KAPRunActivityReadResult> run_activity(
        protocol::RunActivityReadParams params) override {
        activity_thread = std::this_thread::get_id();
        if (activity_throws) throw std::runtime_error("store reader broke");
        return answer("run_activity",
                      join(params.workspace_id, params.session_id, params.run_id,
                           std::string(protocol::read::enum_name(params.language))),
                      activity);
    }

  protected:
    void on_default_call(std::string_view operation) override {
        journal_.add("unexpected " + std::string(operation));
    }

  private:
    template <class... Parts>
    static std::string join(const Parts&... parts) {
        std::string out;
        ((out += out.empty() ? "" : ",", out += std::string_view(parts)), ...);
        return out;
    }
    static std::string flag(bool value) { return value ? "true" : "false"; }

    template <class T>
    CoreResult<T> answer(const std::string& operation, const std::string& arguments,
                         const T& canned) {
        journal_.add(operation + "(" + arguments + ")");
        if (auto failure = failures.find(operation); failure != failures.end()) {
            return unexpected(failure->second);
        }
        return canned;
    }
    template <class T>
    requires std::is_void_v<T> CoreResult<void> answer(const std::string& operation,
                                                       const std::string& arguments) {
        journal_.add(operation + "(" + arguments + ")");
        if (auto failure = failures.find(operation); failure != failures.end()) {
            return unexpected(failure->second);
        }
        return {};
    }

    Journal& journal_;
};

support::UtcTime requests_at(std::string_view text) {
    return support::parse_rfc3339(text).value();
}

StoredEvent stored_event(std::string session_id, std::string event_id, std::uint64_t sequence) {
    StoredEvent event;
    event.schema_version = 1;
    event.workspace_id = "w1";
    event.session_id = std::move(session_id);
    event.generation = 1;
    event.sequence = sequence;
    event.event_id = std::move(event_id);
    event.timestamp = requests_at("2026-01-02T03:04:05Z");
    event.type = "sessionChanged";
    event.payload = json::object();
    return event;
}

protocol::StoredSessionSummary plain_summary(std::string id = "s1") {
    protocol::StoredSessionSummary summary;
    summary.id = std::move(id);
    summary.title = "Plan";
    summary.created_at = requests_at("2026-01-02T03:04:05Z");
    summary.updated_at = requests_at("2026-01-02T03:04:06.5Z");
    summary.state = protocol::SessionState::Idle;
    return summary;
}

// The summary of a session that is neither pinned nor archived, runs nothing and was not forked.
constexpr std::string_view kPlainSummary =
    R"({"createdAt":"2026-01-02T03:04:05Z","id":"s1","state":"idle","title":"Plan",)"
    R"("updatedAt":"2026-01-02T03:04:06.500Z"})";

std::string session_success(std::string_view result) {
    return R"({"id":"r1","jsonrpc":"2.0","result":)" + std::string(result) + "}";
}

// A JSON string literal, quotes and escapes included.
std::string quoted(std::string_view text) {
    return json(text).dump();
}

std::string session_requests_invalid_params(std::string_view reason, std::string_view reason_code) {
    return R"({"error":{"code":-32602,"data":{"reason":)" + quoted(reason) + R"(,"reasonCode":)" +
           quoted(reason_code) + R"(},"message":"Invalid params"},"id":"r1","jsonrpc":"2.0"})";
}

std::string unreadable_params(std::string_view reason) {
    return R"({"error":{"code":-32602,"data":{"reason":)" + quoted(reason) +
           R"(},"message":"Invalid params"},"id":"r1","jsonrpc":"2.0"})";
}

std::string requests_error_without_data(int code, std::string_view message) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           std::string(message) + R"("},"id":"r1","jsonrpc":"2.0"})";
}

// The request server in Ready over the fake runtime and a recording sink that share one journal.
class SessionRequests : public ::testing::Test {
  protected:
    SessionRequests() {
        runtime->update = {plain_summary(),
                           {stored_event("s1", "e1", 7), stored_event("s1", "e2", 8)}};
        state.lifecycle.state = protocol::LifecycleState::Ready;
    }
    // A delete still waiting for its run (a failed expectation) ends once its time is up.
    ~SessionRequests() override { clock->advance(std::chrono::hours(1)); }

    // Dispatches one request; "response" enters the journal when the dispatch has returned.
    std::string call(std::string method, json params) {
        return call_on(state, std::move(method), std::move(params));
    }
    std::string call_on(
        ServerState& on, std::string method, json params,
        const support::CancellationToken& token = support::CancellationToken::none()) {
        protocol::RpcRequest request{"2.0", "r1", std::move(method), std::move(params)};
        auto response = dispatch_request(std::move(request), on, sink, nullptr, token);
        journal.add("response");
        return protocol::RpcMessage::encode(response).value();
    }
    // session/delete of a session whose run never stops, which the runtime then refuses to
    // delete, on a state whose clock moves only when the test moves it.
    // The answer comes in `deleting`.
    void delete_while_the_run_goes_on(
        const support::CancellationToken& token = support::CancellationToken::none()) {
        runtime->snapshot_of = [](std::string_view session_id) -> std::optional<SessionSnapshot> {
            return SessionSnapshot{"w1", std::string(session_id), "run-1"};
        };
        runtime->failures = {{"delete_session", error_of(CoreError::Kind::SessionHasActiveRun)}};
        auto services = test_support::server_services(runtime);
        services.clock = clock;
        timed = std::make_unique<ServerState>(std::move(services));
        timed->lifecycle.state = protocol::LifecycleState::Ready;
        deleting = std::async(std::launch::async, [this, token] {
            return call_on(*timed, "session/delete",
                           json{{"workspaceId", "w1"}, {"sessionId", "s1"}}, token);
        });
    }
    std::string call(std::string method, const char* params) {
        return call(std::move(method), json::parse(params));
    }

    Journal journal;
    std::shared_ptr<SessionRequestsFakeRuntime> runtime =
        std::make_shared<SessionRequestsFakeRuntime>(journal);
    std::shared_ptr<core::EventSink> sink = std::make_shared<RecordingSink>(journal);
    ServerState state{test_support::server_services(runtime)};
    std::shared_ptr<support::testing::ManualClock> clock =
        std::make_shared<support::testing::ManualClock>();
    std::unique_ptr<ServerState> timed;
    std::future<std::string> deleting;
};

using Lines = std::vector<std::string>;

TEST_F(SessionRequests, ChangesPublishTheirEventsInOrderBeforeAnsweringWithTheSummary) {
    const struct {
        const char* method;
        const char* params;
        const char* call;
    } cases[] = {
        {"session/create", R"({"workspaceId":"w1","title":"  Plan  "})",
         "create_session(w1,  Plan  )"},
        {"session/rename", R"({"workspaceId":"w1","sessionId":"s1","title":"New"})",
         "rename_session(w1,s1,New)"},
        {"session/fork",
         R"({"workspaceId":"w1","sourceSessionId":"s0","throughTurnId":"m:0123456789abcdef0123",)"
         R"("forkRequestId":"f1","title":"Branch"})",
         "fork_session(w1,s0,m:0123456789abcdef0123,f1,Branch)"},
        {"session/pinned.set", R"({"workspaceId":"w1","sessionId":"s1","pinned":true})",
         "set_session_pinned(w1,s1,true)"},
        {"session/archived.set", R"({"workspaceId":"w1","sessionId":"s1","archived":false})",
         "set_session_archived(w1,s1,false)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const auto before = journal.lines().size();

        EXPECT_EQ(call(c.method, c.params),
                  session_success(R"({"session":)" + std::string(kPlainSummary) + "}"));
        const Lines lines = journal.lines();
        EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                  (Lines{c.call, "event s1 e1", "event s1 e2", "response"}));
    }
}

TEST_F(SessionRequests, TheSummaryCarriesPinArchiveActiveRunAndLineageOnlyWhenPresent) {
    protocol::StoredSessionSummary full = plain_summary("s2");
    full.pinned_at = requests_at("2026-01-03T00:00:00Z");
    full.archived_at = requests_at("2026-01-04T00:00:00.000001Z");
    full.active_run_id = "run-9";
    full.state = protocol::SessionState::Running;
    full.lineage = contract::KAPSessionLineage{"s0", "s1", "t4", "2026-01-02T00:00:00Z", 2};
    runtime->update = {full, {}};

    EXPECT_EQ(call("session/pinned.set", R"({"workspaceId":"w1","sessionId":"s2","pinned":true})"),
              session_success(
                  R"({"session":{"activeRunID":"run-9","archivedAt":"2026-01-04T00:00:00.000001Z",)"
                  R"("createdAt":"2026-01-02T03:04:05Z","id":"s2","lineage":{"depth":2,)"
                  R"("forkedAt":"2026-01-02T00:00:00Z","forkedFromTurnId":"t4",)"
                  R"("parentSessionId":"s1","rootSessionId":"s0"},)"
                  R"("pinnedAt":"2026-01-03T00:00:00Z","state":"running","title":"Plan",)"
                  R"("updatedAt":"2026-01-02T03:04:06.500Z"}})"));
}

// Create and rename hand every title to the runtime as given, for the store trims before it
// measures; only the fork checks a title here, by its own rule.
TEST_F(SessionRequests, OnlyTheForkChecksATitleBeforeTheRuntime) {
    const std::string padded = " " + std::string(240, 'a') + "\t";
    EXPECT_EQ(call("session/create", json{{"workspaceId", "w1"}, {"title", padded}}),
              session_success(R"({"session":)" + std::string(kPlainSummary) + "}"));
    EXPECT_EQ(
        call("session/rename", json{{"workspaceId", "w1"}, {"sessionId", "s1"}, {"title", ""}}),
        session_success(R"({"session":)" + std::string(kPlainSummary) + "}"));
    EXPECT_EQ(
        call("session/fork", json{{"workspaceId", "w1"},
                                  {"sourceSessionId", "s1"},
                                  {"throughTurnId", "t1"},
                                  {"forkRequestId", "f1"},
                                  {"title", padded}}),
        session_requests_invalid_params("title must contain 1 to 240 bytes", "invalidParams"));
    EXPECT_EQ(journal.lines(), (Lines{"create_session(w1," + padded + ")", "event s1 e1",
                                      "event s1 e2", "response", "rename_session(w1,s1,)",
                                      "event s1 e1", "event s1 e2", "response", "response"}));
}

TEST_F(SessionRequests, FailedChecksAreAnsweredWithTheirMessageBeforeTheRuntimeIsCalled) {
    const std::string identifiers = "workspaceId and sessionId must be valid durable identifiers";
    const std::string workspace = "workspaceId must be a valid durable identifier";
    const std::string long_id(129, 'w');
    const struct {
        const char* method;
        json params;
        std::string reason;
    } cases[] = {
        {"session/create", {{"workspaceId", "."}, {"title", "T"}}, workspace},
        {"session/create", {{"workspaceId", ".."}, {"title", ""}}, workspace},
        {"session/create", {{"workspaceId", long_id}, {"title", "T"}}, workspace},
        {"session/list", {{"workspaceId", "w/1"}}, workspace},
        {"session/clear", {{"workspaceId", ""}}, workspace},
        {"session/read", {{"workspaceId", "w1"}, {"sessionId", "s 1"}}, identifiers},
        // The identifiers are checked before the cursor, the cursor before the limit.
        {"session/read",
         {{"workspaceId", "w1"}, {"sessionId", ".."}, {"beforeTurnId", "bad id"}, {"turnLimit", 0}},
         identifiers},
        {"session/read",
         {{"workspaceId", "w1"}, {"sessionId", "s1"}, {"beforeTurnId", "bad id"}, {"turnLimit", 0}},
         "beforeTurnId must be a valid message identifier when provided"},
        {"session/read",
         {{"workspaceId", "w1"}, {"sessionId", "s1"}, {"beforeTurnId", ""}},
         "beforeTurnId must be a valid message identifier when provided"},
        {"session/read",
         {{"workspaceId", "w1"}, {"sessionId", "s1"}, {"turnLimit", 0}},
         "turnLimit must be between 1 and 200"},
        {"session/read",
         {{"workspaceId", "w1"}, {"sessionId", "s1"}, {"turnLimit", 201}},
         "turnLimit must be between 1 and 200"},
        {"session/rename",
         {{"workspaceId", "w1"}, {"sessionId", "."}, {"title", "T"}},
         identifiers},
        {"session/fork",
         {{"workspaceId", "w1"},
          {"sourceSessionId", "s1"},
          {"throughTurnId", "m:0123"},
          {"forkRequestId", "f1"},
          {"title", "T"}},
         "throughTurnId must identify a durable conversation turn"},
        {"session/fork",
         {{"workspaceId", "w1"},
          {"sourceSessionId", "s1"},
          {"throughTurnId", "t1"},
          {"forkRequestId", ".."},
          {"title", "T"}},
         "forkRequestId must be a valid durable identifier"},
        {"session/pinned.set",
         {{"workspaceId", ""}, {"sessionId", "s1"}, {"pinned", true}},
         identifiers},
        {"session/archived.set",
         {{"workspaceId", "w1"}, {"sessionId", long_id}, {"archived", true}},
         identifiers},
        {"agent/session.open", {{"workspaceId", "w1"}, {"sessionId", "s/1"}}, identifiers},
        {"agent/session.close",
         {{"workspaceId", "w 1"}, {"sessionId", "s1"}, {"reason", "x"}},
         identifiers},
        {"session/delete", {{"workspaceId", "w1"}, {"sessionId", ".."}}, identifiers},
        {"session/runActivity.read",
         {{"workspaceId", "w1"},
          {"sessionId", "s1"},
          {"runId", std::string(101, 'r')},
          {"language", "en"}},
         "run activity requires valid workspace, session, and run identifiers"},
        {"session/runActivity.read",
         {{"workspaceId", "w1"}, {"sessionId", ".."}, {"runId", "run-1"}, {"language", "en"}},
         "run activity requires valid workspace, session, and run identifiers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(call(c.method, c.params),
                  session_requests_invalid_params(c.reason, "invalidParams"));
    }
    EXPECT_EQ(journal.lines(), Lines(std::size(cases), "response"));
}

TEST_F(SessionRequests, UnreadableParamsAreAnsweredWithTheReadersMessage) {
    const struct {
        const char* method;
        json params;
        const char* reason;
    } cases[] = {
        {"session/list", nullptr, "invalid type: null, expected struct SessionListParams"},
        {"session/list",
         {{"workspaceId", "w1"}, {"extra", 1}},
         "unknown field `extra`, expected `workspaceId`"},
        {"session/create", {{"workspaceId", "w1"}}, "missing field `title`"},
        {"session/read",
         {{"workspaceId", "w1"}, {"sessionId", "s1"}, {"turnLimit", -1}},
         "invalid value: integer `-1`, expected usize"},
        {"session/pinned.set",
         {{"workspaceId", "w1"}, {"sessionId", "s1"}, {"pinned", "yes"}},
         "invalid type: string \"yes\", expected a boolean"},
        {"session/delete", json::array({"w1"}),
         "invalid length 1, expected struct SessionDeleteParams with 2 elements"},
        {"session/runActivity.read",
         {{"workspaceId", "w1"}, {"sessionId", "s1"}, {"runId", "r"}, {"language", "fr"}},
         "unknown variant `fr`, expected `en` or `zh-Hans`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(call(c.method, c.params), unreadable_params(c.reason));
    }
    EXPECT_EQ(journal.lines(), Lines(std::size(cases), "response"));
}

TEST_F(SessionRequests, RuntimeErrorsAreMappedAndNoEventIsPublished) {
    const struct {
        const char* method;
        const char* params;
        const char* operation;
        CoreError error;
        std::string response;
    } cases[] = {
        {"session/rename", R"({"workspaceId":"w9","sessionId":"s1","title":"T"})", "rename_session",
         core::workspace_not_found("w9"), requests_error_without_data(-32008, "Workspace closed")},
        {"session/read", R"({"workspaceId":"w1","sessionId":"s9"})", "read_session_page",
         error_of(CoreError::Kind::SessionNotFound),
         requests_error_without_data(-32003, "Resource not found")},
        {"session/create", R"({"workspaceId":"w1","title":"T"})", "create_session",
         store_error(store::SessionStoreError::Kind::Io),
         R"({"error":{"code":-32010,"data":{"category":"sessionStore"},)"
         R"("message":"Conversation storage is unavailable"},"id":"r1","jsonrpc":"2.0"})"},
        {"session/read", R"({"workspaceId":"w1","sessionId":"s1","beforeTurnId":"t0"})",
         "read_session_page", store_error(store::SessionStoreError::Kind::TurnPageCursor),
         session_requests_invalid_params("beforeTurnId does not identify a turn in this session",
                                         "invalidParams")},
        {"session/list", R"({"workspaceId":"w1"})", "list_sessions",
         store_error(store::SessionStoreError::Kind::WriterBusy),
         R"({"error":{"code":-32010,"data":{"category":"sessionStore","reason":"writerBusy"},)"
         R"("message":"Conversation storage is in use by another Kesto process"},"id":"r1","jsonrpc":"2.0"})"},
        {"agent/session.open", R"({"workspaceId":"w1","sessionId":"s1"})", "open_session",
         error_of(CoreError::Kind::SessionNotFound),
         requests_error_without_data(-32003, "Resource not found")},
        {"agent/session.close", R"({"workspaceId":"w1","sessionId":"s1","reason":""})",
         "close_session", core::workspace_not_found("w1"),
         requests_error_without_data(-32008, "Workspace closed")},
        {"session/archived.set", R"({"workspaceId":"w1","sessionId":"s1","archived":true})",
         "set_session_archived", error_of(CoreError::Kind::SessionHasActiveRun),
         requests_error_without_data(-32010, "Session already has an active run")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        runtime->failures = {{c.operation, c.error}};
        EXPECT_EQ(call(c.method, c.params), c.response);
    }
    for (const std::string& line : journal.lines())
        EXPECT_EQ(line.rfind("event", 0), std::string::npos) << line;
}

TEST_F(SessionRequests, ListAnswersReadableSessionsAndUnreadableOnesApart) {
    runtime->listed.sessions = {plain_summary("s1"), plain_summary("s3")};
    runtime->listed.recovery_issues = {{"s2", protocol::SessionRecoveryIssueKind::Corrupt}};
    const std::string s3 = R"({"createdAt":"2026-01-02T03:04:05Z","id":"s3","state":"idle",)"
                           R"("title":"Plan","updatedAt":"2026-01-02T03:04:06.500Z"})";
    EXPECT_EQ(
        call("session/list", R"({"workspaceId":"w1"})"),
        session_success(R"({"recoveryIssues":[{"kind":"corrupt","sessionId":"s2"}],"sessions":[)" +
                        std::string(kPlainSummary) + "," + s3 + "]}"));
    EXPECT_EQ(journal.lines(), (Lines{"list_sessions(w1)", "response"}));
}

TEST_F(SessionRequests, ReadPassesTheCursorAndLimitAndAnswersThePageWithItsFlag) {
    static_cast<protocol::StoredSessionSummary&>(runtime->page.session) = plain_summary();
    contract::KAPSessionTurn turn;
    turn.id = "t1";
    turn.text = "hello";
    turn.createdAt = "2026-01-02T03:04:05Z";
    runtime->page.session.turns = {turn};
    runtime->page.has_earlier_turns = true;
    const std::string page =
        R"({"hasEarlierTurns":true,"session":{"createdAt":"2026-01-02T03:04:05Z","id":"s1",)"
        R"("state":"idle","title":"Plan","turns":[{"createdAt":"2026-01-02T03:04:05Z","id":"t1",)"
        R"("role":"user","state":"complete","text":"hello","workspaceWriteEnabled":false}],)"
        R"("updatedAt":"2026-01-02T03:04:06.500Z"}})";

    const struct {
        const char* params;
        const char* call;
    } cases[] = {
        {R"({"workspaceId":"w1","sessionId":"s1"})", "read_session_page(w1,s1,none,100)"},
        {R"({"workspaceId":"w1","sessionId":"s1","beforeTurnId":null,"turnLimit":1})",
         "read_session_page(w1,s1,none,1)"},
        {R"({"workspaceId":"w1","sessionId":"s1","beforeTurnId":"m:0123456789abcdef0123","turnLimit":200})",
         "read_session_page(w1,s1,m:0123456789abcdef0123,200)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto before = journal.lines().size();
        EXPECT_EQ(call("session/read", c.params), session_success(page));
        EXPECT_EQ(journal.lines().at(before), c.call);
    }
}

TEST_F(SessionRequests, OpenAnswersTheSnapshotCountersAndCloseAnswersAnEmptyObject) {
    runtime->opened = {"w1", "s1", std::nullopt, 12, 10, 2, 3456, 4};
    EXPECT_EQ(
        call("agent/session.open", R"({"workspaceId":"w1","sessionId":"s1"})"),
        session_success(
            R"({"accepted":true,"contextRevision":4,"estimatedContextTokens":3456,)"
            R"("restoredTurns":12,"retainedTurns":10,"sessionId":"s1","summarizedTurns":2})"));
    // The reason is read but goes no further.
    EXPECT_EQ(call("agent/session.close",
                   R"({"workspaceId":"w1","sessionId":"s1","reason":"tab closed"})"),
              session_success("{}"));
    EXPECT_EQ(journal.lines(),
              (Lines{"open_session(w1,s1)", "response", "close_session(w1,s1)", "response"}));
}

TEST_F(SessionRequests, DeleteOfASessionNotOpenDeletesAtOnceAndPublishesItsEventsInOrder) {
    runtime->deleted = {stored_event("s1", "d1", 9), stored_event("s1", "d2", 10)};
    EXPECT_EQ(call("session/delete", R"({"workspaceId":"w1","sessionId":"s1"})"),
              session_success("{}"));
    EXPECT_EQ(journal.lines(), (Lines{"session_snapshot(s1) -> none", "delete_session(w1,s1)",
                                      "event s1 d1", "event s1 d2", "response"}));
}

TEST_F(SessionRequests, DeleteCancelsTheActiveRunAndAnswersAsSoonAsItHasStopped) {
    // The run is still active at the first two looks after the cancel, then it has ended.
    int looks = 0;
    runtime->snapshot_of = [&looks](std::string_view session_id) -> std::optional<SessionSnapshot> {
        SessionSnapshot snapshot{"w1", std::string(session_id), std::nullopt};
        if (looks++ < 3) snapshot.active_run_id = "run-1";
        return snapshot;
    };
    // A refused cancel is not reported; the deletion's outcome is the answer.
    runtime->failures = {{"cancel_session_run", error_of(CoreError::Kind::RunNotFound)}};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("session/delete", R"({"workspaceId":"w1","sessionId":"s1"})"),
              session_success("{}"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(journal.lines(),
              (Lines{"session_snapshot(s1) -> run-1", "cancel_session_run(s1,run-1)",
                     "session_snapshot(s1) -> run-1", "session_snapshot(s1) -> run-1",
                     "session_snapshot(s1) -> none", "delete_session(w1,s1)", "response"}));
}

TEST_F(SessionRequests, DeleteGivesUpWaitingAfterThreeSecondsAndAnswersTheRuntimesRefusal) {
    delete_while_the_run_goes_on();
    auto& answer = deleting;

    // Looked at, cancelled, looked at again: then it sleeps on the server's clock.
    ASSERT_TRUE(journal.wait_for_lines(3));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::milliseconds(2'990));
    // Woken 10 ms short of the limit, it looks once more and sleeps again.
    ASSERT_TRUE(journal.wait_for_lines(4));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    clock->advance(std::chrono::milliseconds(10));
    EXPECT_EQ(answer.get(),
              requests_error_without_data(-32010, "Session already has an active run"));
    EXPECT_EQ(journal.lines(),
              (Lines{"session_snapshot(s1) -> run-1", "cancel_session_run(s1,run-1)",
                     "session_snapshot(s1) -> run-1", "session_snapshot(s1) -> run-1",
                     "session_snapshot(s1) -> run-1", "delete_session(w1,s1)", "response"}));
}

TEST_F(SessionRequests, DeleteStopsWaitingForTheRunWhenItsTokenIsCancelled) {
    support::CancellationToken token;
    delete_while_the_run_goes_on(token);
    auto& answer = deleting;
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    token.cancel();
    // The clock never moved: only the token ended the wait.
    EXPECT_EQ(answer.get(),
              requests_error_without_data(-32010, "Session already has an active run"));
    EXPECT_EQ(journal.lines().at(journal.lines().size() - 2), "delete_session(w1,s1)");
}

TEST_F(SessionRequests, ClearCancelsEveryActiveRunBeforeTheFirstWaitThenPublishesPerSession) {
    protocol::StoredSessionSummary a = plain_summary("sa");
    a.active_run_id = "run-a";
    protocol::StoredSessionSummary b = plain_summary("sb");
    protocol::StoredSessionSummary c = plain_summary("sc");
    c.active_run_id = "run-c";
    runtime->listed.sessions = {a, b, c};
    // Every cancelled run has stopped by the time it is looked at.
    runtime->cleared = {{stored_event("sa", "a1", 1), stored_event("sa", "a2", 2)},
                        {stored_event("sb", "b1", 1)},
                        {stored_event("sc", "c1", 1)}};
    EXPECT_EQ(call("session/clear", R"({"workspaceId":"w1"})"), session_success("{}"));
    EXPECT_EQ(
        journal.lines(),
        (Lines{"list_sessions(w1)", "cancel_session_run(sa,run-a)", "cancel_session_run(sc,run-c)",
               "session_snapshot(sa) -> none", "session_snapshot(sc) -> none", "clear_sessions(w1)",
               "event sa a1", "event sa a2", "event sb b1", "event sc c1", "response"}));
}

TEST_F(SessionRequests, ClearOfAWorkspaceNotOpenCancelsNothing) {
    runtime->failures = {{"list_sessions", core::workspace_not_found("w1")}};
    EXPECT_EQ(call("session/clear", R"({"workspaceId":"w1"})"),
              requests_error_without_data(-32008, "Workspace closed"));
    EXPECT_EQ(journal.lines(), (Lines{"list_sessions(w1)", "response"}));

    // A failed clear publishes nothing.
    runtime->failures = {{"clear_sessions", error_of(CoreError::Kind::SessionHasActiveRun)}};
    runtime->cleared = {{stored_event("sa", "a1", 1)}};
    EXPECT_EQ(call("session/clear", R"({"workspaceId":"w1"})"),
              requests_error_without_data(-32010, "Session already has an active run"));
    EXPECT_EQ(journal.lines().back(), "response");
    EXPECT_EQ(journal.lines().at(journal.lines().size() - 2), "clear_sessions(w1)");
}

TEST_F(SessionRequests, RunActivityIsReadOffTheRequestThreadAndAnsweredAsWritten) {
    runtime->activity.runId = "run-1";
    runtime->activity.startedAt = "2026-01-02T03:04:05Z";
    runtime->activity.plan = {{"Read the file", contract::KAPRunPlanItemStatus::completed}};
    runtime->activity.omittedItemCount = 3;
    // 100 bytes of the identifier alphabet is the longest run identifier.
    const std::string run_id(100, 'r');
    EXPECT_EQ(
        call("session/runActivity.read", json{{"workspaceId", "w1"},
                                              {"sessionId", "s1"},
                                              {"runId", run_id},
                                              {"language", "zh-Hans"}}),
        session_success(
            R"({"items":[],"omittedItemCount":3,"plan":[{"status":"completed",)"
            R"("step":"Read the file"}],"runId":"run-1","startedAt":"2026-01-02T03:04:05Z"})"));
    EXPECT_EQ(journal.lines(), (Lines{"run_activity(w1,s1," + run_id + ",zh-Hans)", "response"}));
    EXPECT_NE(runtime->activity_thread.load(), std::thread::id());
    EXPECT_NE(runtime->activity_thread.load(), std::this_thread::get_id());
}

TEST_F(SessionRequests, RunActivityErrorsAreMappedAndADeadTaskIsReportedAsSuch) {
    const char* params = R"({"workspaceId":"w1","sessionId":"s1","runId":"run-1","language":"en"})";
    runtime->failures = {{"run_activity", core::workspace_not_found("w1")}};
    EXPECT_EQ(call("session/runActivity.read", params),
              requests_error_without_data(-32008, "Workspace closed"));

    runtime->activity_throws = true;
    EXPECT_EQ(call("session/runActivity.read", params),
              R"({"error":{"code":-32010,"data":{"category":"runActivity"},)"
              R"("message":"Run activity task failed"},"id":"r1","jsonrpc":"2.0"})");
}

TEST(SessionRequestsWithoutASink, AChangeIsStillAnswered) {
    Journal journal;
    auto runtime = std::make_shared<SessionRequestsFakeRuntime>(journal);
    runtime->update = {plain_summary(), {stored_event("s1", "e1", 1)}};
    ServerState state{test_support::server_services(runtime)};
    state.lifecycle.state = protocol::LifecycleState::Ready;
    auto response =
        dispatch_request(protocol::RpcRequest{"2.0", "r1", "session/create",
                                              json{{"workspaceId", "w1"}, {"title", "T"}}},
                         state, nullptr, nullptr, support::CancellationToken::none());
    EXPECT_EQ(protocol::RpcMessage::encode(response).value(),
              session_success(R"({"session":)" + std::string(kPlainSummary) + "}"));
}

}  // namespace
}  // namespace kesto::agent::server
