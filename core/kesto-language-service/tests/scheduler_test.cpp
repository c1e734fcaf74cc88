#include "kesto-language-service/scheduling.h"

#include <gtest/gtest.h>

#include "kesto-language-service/tests/support/fake_language_server.h"
#include "kesto-language-service/tests/support/pipe_server.h"
#include "kesto-support/task.h"

namespace kesto::lsp {
namespace {

using Acquired = support::Expected<RequestPermit, LanguageServiceError>;
using testing::eventually;

// A permit wait on its own task.
struct Waiter {
    Waiter(const std::shared_ptr<RequestScheduler>& scheduler, RequestClass request_class,
           support::Deadline deadline = support::Deadline::never())
        : task(support::spawn_with_result("waiter", [=, this](const support::CancellationToken&) {
              return std::make_shared<Acquired>(
                  scheduler->acquire(request_class, deadline, caller, session));
          })) {}
    std::shared_ptr<Acquired> result() { return *task.wait(); }

    support::CancellationToken caller;
    support::CancellationToken session;
    support::Task<std::shared_ptr<Acquired>> task;
};

RequestPermit take(const std::shared_ptr<RequestScheduler>& scheduler, RequestClass c) {
    support::CancellationToken token;
    auto permit =
        scheduler->acquire(c, support::Deadline::after(std::chrono::seconds(5)), token, token);
    EXPECT_TRUE(permit);
    return std::move(*permit);
}

TEST(RequestScheduler, EditorWaiterGoesBeforeNavigationWhateverChecksFirst) {
    auto scheduler = RequestScheduler::create();
    std::optional<RequestPermit> first = take(scheduler, RequestClass::Editor);
    std::optional<RequestPermit> second = take(scheduler, RequestClass::Editor);
    Waiter navigation(scheduler, RequestClass::Navigation);
    ASSERT_TRUE(eventually([&] { return scheduler->counts().waiting[1] == 1; }));
    Waiter editor(scheduler, RequestClass::Editor);
    ASSERT_TRUE(eventually([&] { return scheduler->counts().waiting[0] == 1; }));
    first.reset();
    auto admitted = editor.result();
    ASSERT_TRUE(*admitted);
    EXPECT_EQ(scheduler->counts().in_flight, 2u);
    EXPECT_FALSE(navigation.task.is_finished());
    second.reset();
    EXPECT_TRUE(*navigation.result());
}

TEST(RequestScheduler, WithdrawnWaiterStopsHoldingBackLowerClasses) {
    auto scheduler = RequestScheduler::create();
    std::optional<RequestPermit> first = take(scheduler, RequestClass::Editor);
    std::optional<RequestPermit> second = take(scheduler, RequestClass::Editor);
    Waiter navigation(scheduler, RequestClass::Navigation);
    Waiter reading(scheduler, RequestClass::Reading);
    ASSERT_TRUE(eventually([&] {
        const auto c = scheduler->counts();
        return c.waiting[1] == 1 && c.waiting[2] == 1;
    }));
    navigation.caller.cancel();
    const auto withdrawn = navigation.result();
    ASSERT_FALSE(*withdrawn);
    EXPECT_EQ(withdrawn->error().display(), "language server request was cancelled");
    EXPECT_EQ(scheduler->counts().waiting[1], 0u);
    first.reset();
    EXPECT_TRUE(*reading.result());
}

TEST(RequestScheduler, OneReadingAtATimeWhileEditorsGoWheneverASlotIsFree) {
    auto scheduler = RequestScheduler::create();
    auto reading = take(scheduler, RequestClass::Reading);
    Waiter second_reading(scheduler, RequestClass::Reading,
                          support::Deadline::after(std::chrono::milliseconds(100)));
    ASSERT_TRUE(eventually([&] { return scheduler->counts().waiting[2] == 1; }));
    // A free slot and a Reading waiting: an Editor request is admitted at once.
    auto editor = take(scheduler, RequestClass::Editor);
    const auto refused = second_reading.result();
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().display(), "language server request timed out");
    const auto counts = scheduler->counts();
    EXPECT_EQ(counts.in_flight, 2u);
    EXPECT_EQ(counts.reading_in_flight, 1u);
    EXPECT_EQ(counts.waiting[2], 0u);
}

TEST(RequestScheduler, WaitEndsInTheFixedOrderOfItsCauses) {
    struct Case {
        bool caller;
        bool session;
        const char* text;
    };
    for (const auto& c :
         {Case{true, true, "language server request was cancelled"},
          Case{false, true, "language server process failed: language server stopped"}}) {
        auto scheduler = RequestScheduler::create();
        auto a = take(scheduler, RequestClass::Navigation);
        auto b = take(scheduler, RequestClass::Navigation);
        Waiter waiter(scheduler, RequestClass::Editor);
        ASSERT_TRUE(eventually([&] { return scheduler->counts().waiting[0] == 1; }));
        // The caller first: the waiter may wake on the first cause before the second is set.
        if (c.caller) waiter.caller.cancel();
        if (c.session) waiter.session.cancel();
        const auto ended = waiter.result();
        ASSERT_FALSE(*ended);
        EXPECT_EQ(ended->error().display(), c.text);
        EXPECT_EQ(scheduler->counts().waiting[0], 0u);
    }
}

// Scheduled requests against a server played by the test.
class ScheduledRequestTest : public ::testing::Test {
  protected:
    void SetUp() override { server.start(handler); }
    SchedulingTarget target() { return {scheduler, server.socket(), session, &tasks}; }

    testing::AcceptingHandler handler;
    testing::PipeServer server;
    std::shared_ptr<RequestScheduler> scheduler = RequestScheduler::create();
    support::CancellationToken session;
    RequestTasks tasks;
};

TEST_F(ScheduledRequestTest, AnswerReachesTheCallerAndFreesThePermit) {
    auto call = support::spawn_with_result("caller", [&](const support::CancellationToken&) {
        return std::make_shared<ScheduledReply<HoverRequest>>(scheduled_request<HoverRequest>(
            target(), {"file:///a", {1, 2}}, support::CancellationToken::none(),
            support::Deadline::Clock::now()));
    });
    const auto written = server.next();
    ASSERT_TRUE(written);
    server.send({{"jsonrpc", "2.0"}, {"id", (*written)["id"]}, {"result", {{"contents", "int"}}}});
    const auto reply = *call.wait();
    ASSERT_TRUE(*reply);
    EXPECT_EQ((**reply)->contents, "int");
    tasks.join();
    EXPECT_EQ(scheduler->counts().in_flight, 0u);
}

TEST_F(ScheduledRequestTest,
       CallerCancellationAnswersAtOnceAndKeepsThePermitUntilTheServerSettles) {
    support::CancellationToken caller;
    auto call = support::spawn_with_result("caller", [&](const support::CancellationToken&) {
        return std::make_shared<ScheduledReply<References>>(scheduled_request<References>(
            target(), {"file:///a", {1, 2}, true}, caller, support::Deadline::Clock::now()));
    });
    const auto written = server.next();
    ASSERT_TRUE(written);
    caller.cancel();
    const auto reply = *call.wait();
    ASSERT_FALSE(*reply);
    EXPECT_EQ(to_service_error(reply->error(), "textDocument/references").display(),
              "language server request was cancelled");
    const auto cancel = server.next();
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["method"], "$/cancelRequest");
    EXPECT_EQ((*cancel)["params"]["id"], (*written)["id"]);
    EXPECT_EQ(scheduler->counts().in_flight, 1u);
    server.send({{"jsonrpc", "2.0"},
                 {"id", (*written)["id"]},
                 {"error", {{"code", -32800}, {"message", "cancelled"}}}});
    ASSERT_TRUE(eventually([&] { return scheduler->counts().in_flight == 0; }));
    EXPECT_FALSE(session.is_cancelled());
}

TEST_F(ScheduledRequestTest, UnsettledRequestStopsTheSessionAtItsOperationDeadline) {
    const auto started = support::Deadline::Clock::now();
    const RequestLimits limits{RequestClass::Navigation, std::chrono::milliseconds(300),
                               std::nullopt};
    const auto reply = scheduled_request<Definition>(
        target(), {"file:///a", {0, 0}}, support::CancellationToken::none(), started, limits);
    ASSERT_FALSE(reply);
    EXPECT_EQ(to_service_error(reply.error(), "textDocument/definition").display(),
              "language server request timed out");
    EXPECT_GE(support::Deadline::Clock::now() - started, std::chrono::milliseconds(300));
    ASSERT_TRUE(server.next());  // the request
    const auto cancel = server.next();
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["method"], "$/cancelRequest");
    ASSERT_TRUE(eventually([&] { return session.is_cancelled(); }));
    tasks.join();
    EXPECT_EQ(scheduler->counts().in_flight, 0u);
}

TEST_F(ScheduledRequestTest, EndedSessionRefusesNewRequests) {
    session.cancel();
    const auto reply = scheduled_request<HoverRequest>(target(), {"file:///a", {0, 0}},
                                                       support::CancellationToken::none(),
                                                       support::Deadline::Clock::now());
    ASSERT_FALSE(reply);
    EXPECT_EQ(to_service_error(reply.error(), "textDocument/hover").display(),
              "language server process failed: language server stopped");
}

}  // namespace
}  // namespace kesto::lsp
