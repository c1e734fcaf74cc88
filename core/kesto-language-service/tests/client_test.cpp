#include "kesto-language-service/client.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-language-service/tests/support/fake_language_server.h"
#include "kesto-language-service/tests/support/pipe_server.h"
#include "kesto-support/testing/blocked_thread.h"

namespace kesto::lsp {
namespace {

using testing::AcceptingHandler;
using testing::PipeServer;

nlohmann::json range_json(int l1, int c1, int l2, int c2) {
    return {{"start", {{"line", l1}, {"character", c1}}},
            {"end", {{"line", l2}, {"character", c2}}}};
}

const TextDocumentPositionParams kAt{"file:///w/main.cpp", {3, 7}};

// Writes a marker notification and expects it next: nothing else was written before it.
void expect_nothing_before_marker(PipeServer& server) {
    ASSERT_TRUE(server.socket().notify("test/marker", nlohmann::json::object()));
    const auto next = server.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->value("method", ""), "test/marker") << next->dump();
}

class ClientTest : public ::testing::Test {
  protected:
    AcceptingHandler handler;
    PipeServer server;
};

TEST_F(ClientTest, WritesTypedRequestAndDecodesAnswer) {
    server.start(handler);
    auto pending = server.socket().request<Definition>(kAt);
    const auto written = server.next();
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, (nlohmann::json{{"jsonrpc", "2.0"},
                                        {"id", 0},
                                        {"method", "textDocument/definition"},
                                        {"params",
                                         {{"textDocument", {{"uri", "file:///w/main.cpp"}}},
                                          {"position", {{"line", 3}, {"character", 7}}}}}}));
    server.send({{"jsonrpc", "2.0"},
                 {"id", 0},
                 {"result", {{"uri", "file:///w/lib.h"}, {"range", range_json(1, 2, 1, 5)}}}});
    auto answer = pending.await(support::CancellationToken::none());
    ASSERT_TRUE(answer && *answer);
    ASSERT_TRUE(answer->value().has_value());
    const auto& location = std::get<Location>(*answer->value());
    EXPECT_EQ(location.uri, "file:///w/lib.h");
    EXPECT_EQ(location.range.end, (Position{1, 5}));
    EXPECT_TRUE(pending.completed());
}

TEST_F(ClientTest, DroppedBeforeWrittenSendsNothingAndFreesItsId) {
    { auto dropped = server.socket().request<HoverRequest>(kAt); }
    auto kept = server.socket().request<HoverRequest>(kAt);
    server.start(handler);
    const auto written = server.next();
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["id"], 0);
    EXPECT_EQ((*written)["method"], "textDocument/hover");
    expect_nothing_before_marker(server);
}

TEST_F(ClientTest, DroppedAfterWrittenSendsOneCancelAndLateAnswerIsDropped) {
    server.start(handler);
    {
        auto pending = server.socket().request<References>({kAt.uri, kAt.position, true});
        ASSERT_TRUE(server.next());
    }
    const auto cancel = server.next();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(*cancel,
              (nlohmann::json{
                  {"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", {{"id", 0}}}}));
    server.send({{"jsonrpc", "2.0"}, {"id", 0}, {"result", nullptr}});
    expect_nothing_before_marker(server);
    // The loop lives on: the next request still gets its answer.
    auto next = server.socket().request<HoverRequest>(kAt);
    const auto written = server.next();
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["id"], 1);
    server.send({{"jsonrpc", "2.0"}, {"id", 1}, {"result", nullptr}});
    auto answer = next.await(support::CancellationToken::none());
    ASSERT_TRUE(answer && *answer);
}

TEST_F(ClientTest, AnsweredRequestSendsNothingWhenDropped) {
    server.start(handler);
    {
        auto pending = server.socket().request<HoverRequest>(kAt);
        ASSERT_TRUE(server.next());
        server.send({{"jsonrpc", "2.0"}, {"id", 0}, {"result", nullptr}});
        ASSERT_TRUE(pending.await(support::CancellationToken::none()));
    }
    expect_nothing_before_marker(server);
}

TEST_F(ClientTest, CancelledRequestStillTakesTheLateAnswerAndCancelsOnce) {
    server.start(handler);
    auto pending = server.socket().request<HoverRequest>(kAt);
    ASSERT_TRUE(server.next());
    pending.cancel();
    const auto cancel = server.next();
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["method"], "$/cancelRequest");
    server.send({{"jsonrpc", "2.0"},
                 {"id", 0},
                 {"error", {{"code", -32800}, {"message", "cancelled by the client"}}}});
    auto answer = pending.await(support::CancellationToken::none());
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, ClientError::Kind::Server);
    EXPECT_EQ(answer->error().code, -32800);
    pending.cancel();
    expect_nothing_before_marker(server);
}

TEST_F(ClientTest, FramesLargerThanThePipeGoOutWholeAndInTheOrderPosted) {
    server.start(handler);
    expect_nothing_before_marker(server);
    // Far more than a pipe holds: the rest waits for room while later posts queue behind it.
    const std::string text(300'000, 'x');
    ASSERT_TRUE(server.socket().notify("textDocument/didChange", {{"text", text}}));
    auto pending = server.socket().request<HoverRequest>(kAt);
    ASSERT_TRUE(server.socket().notify("test/after", nlohmann::json::object()));

    const auto change = server.next();
    ASSERT_TRUE(change);
    EXPECT_EQ((*change)["params"]["text"], text);
    const auto request = server.next();
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["method"], "textDocument/hover");
    EXPECT_EQ((*request)["id"], 0);
    const auto after = server.next();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["method"], "test/after");
    server.send({{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"contents", "int x"}}}});
    auto answer = pending.await(support::CancellationToken::none());
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((**answer)->contents, "int x");
}

TEST_F(ClientTest, AnswerWaitsInItsSlotUntilAwaited) {
    server.start(handler);
    auto pending = server.socket().request<HoverRequest>(kAt);
    ASSERT_TRUE(server.next());
    server.send({{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"contents", "int x"}}}});
    ASSERT_TRUE(testing::eventually([&] { return pending.ready(); }));
    auto answer = pending.take();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)->contents, "int x");
}

TEST_F(ClientTest, NullAnswersAreAbsentExceptForResolve) {
    server.start(handler);
    auto definition = server.socket().request<Definition>(kAt);
    auto symbols = server.socket().request<DocumentSymbols>({kAt.uri});
    CompletionItem item;
    item.raw = {{"label", "push_back"}};
    auto resolve = server.socket().request<ResolveCompletionItem>(item);
    for (int id = 0; id < 3; ++id) {
        ASSERT_TRUE(server.next());
        server.send({{"jsonrpc", "2.0"}, {"id", id}, {"result", nullptr}});
    }
    auto d = definition.await(support::CancellationToken::none());
    ASSERT_TRUE(d && *d);
    EXPECT_FALSE(d->value().has_value());
    auto s = symbols.await(support::CancellationToken::none());
    ASSERT_TRUE(s && *s);
    EXPECT_FALSE(s->value().has_value());
    auto r = resolve.await(support::CancellationToken::none());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, ClientError::Kind::Decode);
}

TEST_F(ClientTest, ItemsGoBackWithTheServersMembers) {
    server.start(handler);
    const nlohmann::json server_item = {{"name", "main"},
                                        {"kind", 12},
                                        {"uri", "file:///w/main.cpp"},
                                        {"range", range_json(0, 0, 4, 1)},
                                        {"selectionRange", range_json(0, 4, 0, 8)},
                                        {"data", {{"opaque", {1, 2, 3}}}}};
    auto prepare = server.socket().request<PrepareCallHierarchy>(kAt);
    ASSERT_TRUE(server.next());
    server.send({{"jsonrpc", "2.0"}, {"id", 0}, {"result", {server_item}}});
    auto items = prepare.await(support::CancellationToken::none());
    ASSERT_TRUE(items && *items && items->value());
    ASSERT_EQ(items->value()->size(), 1u);
    auto incoming = server.socket().request<IncomingCalls>({items->value()->front()});
    const auto written = server.next();
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["params"]["item"], server_item);

    auto completion = server.socket().request<Completion>({kAt.uri, kAt.position, std::nullopt});
    ASSERT_TRUE(server.next());
    const nlohmann::json completion_item = {{"label", "size"}, {"data", 7}, {"x-extension", true}};
    server.send({{"jsonrpc", "2.0"},
                 {"id", 2},
                 {"result", {{"isIncomplete", false}, {"items", {completion_item}}}}});
    auto list = completion.await(support::CancellationToken::none());
    ASSERT_TRUE(list && *list && list->value());
    const auto& items_list = std::get<CompletionList>(*list->value()).items;
    ASSERT_EQ(items_list.size(), 1u);
    auto resolve = server.socket().request<ResolveCompletionItem>(items_list.front());
    const auto resolve_written = server.next();
    ASSERT_TRUE(resolve_written);
    EXPECT_EQ((*resolve_written)["params"], (nlohmann::json{{"label", "size"}, {"data", 7}}));
}

TEST_F(ClientTest, ResultsOfTheWrongShapeFailToDecode) {
    server.start(handler);
    auto hover = server.socket().request<HoverRequest>(kAt);
    ASSERT_TRUE(server.next());
    server.send({{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"range", 5}}}});
    auto answer = hover.await(support::CancellationToken::none());
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, ClientError::Kind::Decode);
    EXPECT_EQ(map_lsp_error(answer->error(), "textDocument/hover").display(),
              "language server protocol failed: invalid server response");
}

TEST_F(ClientTest, RequestsAnsweredInEitherOrderReachTheirCallers) {
    server.start(handler);
    auto first = server.socket().request<WorkspaceSymbols>({"alpha"});
    auto second = server.socket().request<WorkspaceSymbols>({"beta"});
    ASSERT_TRUE(server.next());
    ASSERT_TRUE(server.next());
    const auto symbol = [](const char* name, bool with_range) {
        nlohmann::json location = {{"uri", "file:///w/a.cpp"}};
        if (with_range) {
            location["range"] = range_json(0, 0, 0, 1);
        }
        return nlohmann::json{{"name", name}, {"kind", 12}, {"location", location}};
    };
    server.send({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {symbol("beta", false)}}});
    server.send({{"jsonrpc", "2.0"}, {"id", 0}, {"result", {symbol("alpha", true)}}});
    auto a = first.await(support::CancellationToken::none());
    auto b = second.await(support::CancellationToken::none());
    ASSERT_TRUE(a && *a && a->value() && b && *b && b->value());
    EXPECT_EQ(std::get<std::vector<SymbolInformation>>(*a->value()).front().name, "alpha");
    EXPECT_EQ(std::get<std::vector<WorkspaceSymbol>>(*b->value()).front().name, "beta");
}

TEST_F(ClientTest, OversizedFrameEndsTheLoopAndItsRequests) {
    server.start(handler);
    auto pending = server.socket().request<HoverRequest>(kAt);
    ASSERT_TRUE(server.next());
    server.send_raw("Content-Length: 8388609\r\n\r\n");
    const auto stopped = server.wait_stopped();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(safe_lsp_error(*stopped), "I/O kind InvalidData");
    auto answer = pending.await(support::CancellationToken::none());
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, ClientError::Kind::ServiceStopped);
    // Requests after the end are refused at once and write nothing.
    auto late = server.socket().request<HoverRequest>(kAt);
    ASSERT_TRUE(late.ready());
    EXPECT_EQ(late.take().error().kind, ClientError::Kind::ServiceStopped);
    EXPECT_FALSE(server.socket().notify("test/marker", nlohmann::json::object()));
}

TEST_F(ClientTest, EndOfServerOutputEndsTheLoop) {
    server.start(handler);
    server.close_output();
    const auto stopped = server.wait_stopped();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(safe_lsp_error(*stopped), "I/O kind UnexpectedEof");
}

TEST_F(ClientTest, FormattingAndCompletionParametersLeaveUnsetMembersOut) {
    server.start(handler);
    DocumentFormattingParams format{kAt.uri, {}};
    format.options.tab_size = 2;
    format.options.insert_final_newline = true;
    format.options.properties["x-style"] = "tight";
    auto formatting = server.socket().request<Formatting>(format);
    auto written = server.next();
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["params"]["options"], (nlohmann::json{{"tabSize", 2},
                                                               {"insertSpaces", true},
                                                               {"insertFinalNewline", true},
                                                               {"x-style", "tight"}}));
    auto completion =
        server.socket().request<Completion>({kAt.uri, kAt.position, CompletionContext{2, "."}});
    written = server.next();
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["params"]["context"],
              (nlohmann::json{{"triggerKind", 2}, {"triggerCharacter", "."}}));
    EXPECT_FALSE((*written)["params"].contains("workDoneToken"));
}

// Records what the loop hands over and on which thread.
class RecordingHandler final : public ServerMessageHandler {
  public:
    ServerRequestAnswer on_request(const std::string& method, nlohmann::json) override {
        record(method);
        return ServerRequestAnswer::ok(nullptr);
    }
    support::Expected<void, ClientError> on_notification(const std::string& method,
                                                         nlohmann::json) override {
        record(method);
        return {};
    }
    std::vector<std::string> methods() const {
        std::lock_guard lock(mutex_);
        return methods_;
    }
    std::vector<pid_t> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    void record(const std::string& method) {
        std::lock_guard lock(mutex_);
        methods_.push_back(method);
        threads_.push_back(::gettid());
    }
    mutable std::mutex mutex_;
    std::vector<std::string> methods_;
    std::vector<pid_t> threads_;
};

// A thread that awaits `pending` and has come to rest reading the server's output for it.
class ReadingWaiter {
  public:
    ReadingWaiter(PendingRequest<HoverRequest>& pending, const support::CancellationToken& token)
        : thread_([this, &pending, &token] {
              tid_.store(::gettid());
              answer_ = pending.await(token);
          }) {
        EXPECT_TRUE(testing::eventually(
            [&] { return tid_.load() != 0 && support::testing::in_poll(tid_.load()); }));
    }
    ~ReadingWaiter() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    pid_t tid() const { return tid_.load(); }
    // Once joined.
    const auto& answer() const { return answer_; }

  private:
    std::atomic<pid_t> tid_ = 0;
    std::optional<support::Expected<std::optional<Hover>, ClientError>> answer_;
    std::thread thread_;
};

nlohmann::json hover_answer(int id) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"contents", "int x"}}}};
}

// A request that waits for its answer reads the server's output itself; whatever is not a
// response, and every fault, still reaches the loop, in order and on the loop's thread.
TEST(ClientReading, WhatComesWhileARequestReadsForItsAnswer) {
    const struct {
        const char* name;
        std::function<void(PipeServer&)> deliver;
        std::vector<std::string> handled;       // by the loop, in order
        std::optional<std::string> loop_stops;  // its error, when the loop ends
    } cases[] = {
        {"the answer", [](PipeServer& s) { s.send(hover_answer(0)); }, {}, std::nullopt},
        {"a notification, then the answer",
         [](PipeServer& s) {
             s.send_raw(frame_message({{"jsonrpc", "2.0"},
                                       {"method", "window/logMessage"},
                                       {"params", {{"type", 3}, {"message", "m"}}}}) +
                        frame_message(hover_answer(0)));
         },
         {"window/logMessage"},
         std::nullopt},
        {"a server request, then the answer",
         [](PipeServer& s) {
             s.send({{"jsonrpc", "2.0"},
                     {"id", "s1"},
                     {"method", "workspace/configuration"},
                     {"params", {{"items", nlohmann::json::array()}}}});
             s.send(hover_answer(0));
         },
         {"workspace/configuration"},
         std::nullopt},
        {"an oversized frame",
         [](PipeServer& s) { s.send_raw("Content-Length: 8388609\r\n\r\n"); },
         {},
         "I/O kind InvalidData"},
        {"a body that is not JSON",
         [](PipeServer& s) { s.send_raw("Content-Length: 5\r\n\r\n{nope"); },
         {},
         "protocol violation"},
        {"the end of the output",
         [](PipeServer& s) { s.close_output(); },
         {},
         "I/O kind UnexpectedEof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandler handler;
        PipeServer server;
        server.start(handler);
        auto pending = server.socket().request<HoverRequest>(kAt);
        ASSERT_TRUE(server.next());
        ReadingWaiter waiter(pending, support::CancellationToken::none());
        c.deliver(server);
        waiter.join();
        ASSERT_TRUE(waiter.answer());
        if (c.loop_stops) {
            const auto stopped = server.wait_stopped();
            ASSERT_TRUE(stopped);
            EXPECT_EQ(safe_lsp_error(*stopped), *c.loop_stops);
            ASSERT_FALSE(*waiter.answer());
            EXPECT_EQ(waiter.answer()->error().kind, ClientError::Kind::ServiceStopped);
        } else {
            ASSERT_TRUE(*waiter.answer());
            ASSERT_TRUE(waiter.answer()->value());
            EXPECT_EQ(waiter.answer()->value()->contents, "int x");
        }
        EXPECT_EQ(handler.methods(), c.handled);
        for (const pid_t thread : handler.threads()) EXPECT_NE(thread, waiter.tid());
        if (!c.handled.empty() && c.handled.front() == "workspace/configuration") {
            const auto reply = server.next();
            ASSERT_TRUE(reply);
            EXPECT_EQ((*reply)["id"], "s1");
            EXPECT_EQ((*reply)["result"], nullptr);
        }
    }
}

TEST(ClientReading, ARequestCancelledWhileReadingGivesTheOutputBackToTheLoop) {
    RecordingHandler handler;
    PipeServer server;
    server.start(handler);
    auto pending = server.socket().request<HoverRequest>(kAt);
    ASSERT_TRUE(server.next());
    support::CancellationToken token;
    {
        ReadingWaiter waiter(pending, token);
        token.cancel();
        waiter.join();
        EXPECT_FALSE(waiter.answer());
    }
    // Nobody waits now: the loop reads on, and the answer still reaches its slot.
    server.send({{"jsonrpc", "2.0"}, {"method", "test/after"}, {"params", nullptr}});
    server.send(hover_answer(0));
    ASSERT_TRUE(testing::eventually([&] { return pending.ready(); }));
    EXPECT_EQ(handler.methods(), std::vector<std::string>{"test/after"});
    auto answer = pending.take();
    ASSERT_TRUE(answer && *answer);
}

TEST(ClientReading, TheReaderDeliversAnotherRequestsAnswerAndReadsOnForItsOwn) {
    AcceptingHandler handler;
    PipeServer server;
    server.start(handler);
    auto first = server.socket().request<HoverRequest>(kAt);
    auto second = server.socket().request<HoverRequest>(kAt);
    ASSERT_TRUE(server.next());
    ASSERT_TRUE(server.next());
    ReadingWaiter waiter(first, support::CancellationToken::none());
    server.send(hover_answer(1));
    ASSERT_TRUE(testing::eventually([&] { return second.ready(); }));
    server.send(hover_answer(0));
    waiter.join();
    ASSERT_TRUE(waiter.answer() && *waiter.answer());
    ASSERT_TRUE(second.take());
}

}  // namespace
}  // namespace kesto::lsp
