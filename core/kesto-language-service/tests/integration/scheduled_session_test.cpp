// Scheduled requests on real sessions of the scripted server: the time limits as the callers
// meet them.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kesto-language-service/session.h"
#include "kesto-language-service/tests/support/fake_language_server.h"
#include "kesto-language-service/tests/support/recording_log.h"
#include "kesto-support/task.h"

namespace kesto::lsp {
namespace {

using Clock = support::Deadline::Clock;
using std::chrono::milliseconds;
using testing::FakeServerScript;
using testing::TempFolder;

const TextDocumentPositionParams kAt{"file:///w/main.cpp", {2, 4}};

class ScheduledSessionTest : public ::testing::Test {
  protected:
    std::shared_ptr<ServerSession> start(const FakeServerScript& script) {
        SessionLaunch launch;
        launch.server.program = testing::fake_language_server_path();
        launch.server.args = {script.write().string()};
        launch.scratch = folder.path();
        launch.log = log.sink();
        auto session = ServerSession::spawn(std::move(launch));
        EXPECT_TRUE(session);
        return session ? *session : nullptr;
    }

    static milliseconds since(Clock::time_point start) {
        return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    }

    // The id under which the server received the first request of `method`.
    static nlohmann::json id_of(const FakeServerScript& script, const std::string& method) {
        const auto got = script.received_of(method);
        return got.empty() ? nlohmann::json() : got.front()["id"];
    }

    static bool cancel_sent_for(const FakeServerScript& script, const nlohmann::json& id) {
        for (const auto& m : script.received_of("$/cancelRequest")) {
            if (m["params"]["id"] == id) return true;
        }
        return false;
    }

    TempFolder folder;
    testing::RecordingLog log;
};

TEST_F(ScheduledSessionTest, LateHoverTimesOutAtOneSecondAndFreesItsPermitWhenAnswered) {
    FakeServerScript script(folder.path());
    script.on("textDocument/hover", {{{"sleep_ms", 1500}}, {{"reply", {{"contents", "late"}}}}});
    auto session = start(script);
    ASSERT_TRUE(session);
    const auto started = Clock::now();
    const auto reply =
        session->request<HoverRequest>(kAt, support::CancellationToken::none(), started);
    const auto answered_after = since(started);
    ASSERT_FALSE(reply);
    EXPECT_EQ(to_service_error(reply.error(), HoverRequest::method).display(),
              "language server request timed out");
    EXPECT_GE(answered_after, milliseconds(1000));
    EXPECT_LT(answered_after, milliseconds(1450));
    ASSERT_TRUE(script.wait_received(
        [&](const auto&) { return cancel_sent_for(script, id_of(script, "textDocument/hover")); }));
    ASSERT_TRUE(testing::eventually([&] { return session->scheduler()->counts().in_flight == 0; }));
    EXPECT_GE(since(started), milliseconds(1500));
    EXPECT_TRUE(session->alive());
}

TEST_F(ScheduledSessionTest, UnansweredHoverStopsTheSessionThreeSecondsAfterItStarted) {
    FakeServerScript script(folder.path());
    script.on("textDocument/hover", nlohmann::json::array());
    auto session = start(script);
    ASSERT_TRUE(session);
    const auto started = Clock::now();
    const auto reply =
        session->request<HoverRequest>(kAt, support::CancellationToken::none(), started);
    ASSERT_FALSE(reply);
    EXPECT_EQ(to_service_error(reply.error(), HoverRequest::method).display(),
              "language server request timed out");
    ASSERT_TRUE(testing::eventually([&] { return !session->alive(); }));
    const auto stopped_after = since(started);
    EXPECT_GE(stopped_after, milliseconds(3000));
    EXPECT_LT(stopped_after, milliseconds(3600));
    session->join();
    EXPECT_NE(::kill(session->pid(), 0), 0);
}

TEST_F(ScheduledSessionTest, UnansweredDefinitionStopsTheSessionAtTwelveSecondsAndANewOneServes) {
    FakeServerScript script(folder.path());
    script.on("textDocument/definition", nlohmann::json::array());
    auto session = start(script);
    ASSERT_TRUE(session);
    const pid_t pid = session->pid();
    const auto started = Clock::now();
    const auto reply =
        session->request<Definition>(kAt, support::CancellationToken::none(), started);
    ASSERT_FALSE(reply);
    EXPECT_EQ(to_service_error(reply.error(), Definition::method).display(),
              "language server request timed out");
    EXPECT_GE(since(started), milliseconds(12000));
    // The `$/cancelRequest` goes out just before the group is killed; whether the server read
    // it first is a race, so it is checked on the pipe in the scheduler's own tests.
    ASSERT_TRUE(testing::eventually([&] { return !session->alive(); }));
    session->join();
    EXPECT_NE(::kill(-pid, 0), 0);  // the process group is gone

    FakeServerScript answering(folder.path());
    answering.on("textDocument/definition", {{{"reply", nlohmann::json::array()}}});
    auto next = start(answering);
    ASSERT_TRUE(next);
    const auto again =
        next->request<Definition>(kAt, support::CancellationToken::none(), Clock::now());
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->has_value());
    EXPECT_TRUE(std::get<std::vector<Location>>(**again).empty());
}

TEST_F(ScheduledSessionTest, CancelledCallerIsAnsweredAtOnceWhileThePermitWaitsForTheServer) {
    const auto release = folder.path() / "release";
    FakeServerScript script(folder.path());
    script.on("textDocument/implementation",
              {{{"wait_file", release.string()}}, {{"reply", nullptr}}});
    auto session = start(script);
    ASSERT_TRUE(session);
    support::CancellationToken caller;
    auto call = support::spawn_with_result("caller", [&](const support::CancellationToken&) {
        return std::make_shared<ScheduledReply<Implementation>>(
            session->request<Implementation>(kAt, caller, Clock::now()));
    });
    ASSERT_TRUE(script.wait_received([](const auto& got) { return !got.empty(); }));
    caller.cancel();
    const auto reply = *call.wait();
    ASSERT_FALSE(*reply);
    EXPECT_EQ(to_service_error(reply->error(), Implementation::method).display(),
              "language server request was cancelled");
    ASSERT_TRUE(script.wait_received([&](const auto&) {
        return cancel_sent_for(script, id_of(script, "textDocument/implementation"));
    }));
    EXPECT_EQ(session->scheduler()->counts().in_flight, 1u);
    testing::touch(release);
    ASSERT_TRUE(testing::eventually([&] { return session->scheduler()->counts().in_flight == 0; }));
    EXPECT_TRUE(session->alive());
}

TEST_F(ScheduledSessionTest, ServerDyingUnderARequestEndsItAsStopped) {
    FakeServerScript script(folder.path());
    script.on("textDocument/references", {{{"exit", 1}}});
    auto session = start(script);
    ASSERT_TRUE(session);
    const auto started = Clock::now();
    const auto reply = session->request<References>({kAt.uri, kAt.position, false},
                                                    support::CancellationToken::none(), started);
    ASSERT_FALSE(reply);
    const auto text = to_service_error(reply.error(), References::method).display();
    EXPECT_TRUE(text == "language server process failed: language server stopped" ||
                text == "language server protocol failed: service stopped")
        << text;
    EXPECT_LT(since(started), milliseconds(2000));
}

}  // namespace
}  // namespace kesto::lsp
