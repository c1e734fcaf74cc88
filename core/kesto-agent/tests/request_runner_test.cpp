#include "kesto-agent/server/request_runner.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/frame_reader.h"
#include "kesto-agent/inbound_input.h"
#include "kesto-agent/tests/support/child_log.h"
#include "kesto-agent/tests/support/pipe.h"
#include "kesto-agent/tests/support/server_services.h"
#include "kesto-agent/transport.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-support/testing/blocked_thread.h"
#include "kesto-support/testing/eventually.h"

namespace kesto::agent::server {
namespace {

using nlohmann::json;

// Any operation left to the defaults may be made to throw or to wait at a gate; the file search
// answers what `set_files` gave. Counts the calls inside the runtime at once.
class Runtime final : public core::test_support::FakeCoreRuntime {
  public:
    // Set before the first request.
    std::string throws_in;
    std::string waits_in;

    core::CoreResult<protocol::FileSearchResult> search_workspace_files(
        protocol::WorkspaceFileSearchParams, const support::CancellationToken&) override {
        std::lock_guard guard(mutex_);
        return files_;
    }
    // May change between requests: a task of the previous request may still be reading.
    void set_files(std::vector<std::string> paths) {
        std::lock_guard guard(mutex_);
        files_.matches.clear();
        for (auto& path : paths) files_.matches.push_back({std::move(path)});
    }

    void set_throws_in(std::string operation) {
        std::lock_guard guard(mutex_);
        throws_in = std::move(operation);
    }
    void open_gate() {
        {
            std::lock_guard guard(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void close_gate() {
        std::lock_guard guard(mutex_);
        open_ = false;
    }
    // Waits (up to ten seconds) until `count` calls wait at the gate.
    bool wait_for_waiting(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; });
    }
    std::size_t most_at_once() const {
        std::lock_guard guard(mutex_);
        return most_at_once_;
    }
    // How many threads have called into the runtime.
    std::size_t threads_seen() const {
        std::lock_guard guard(mutex_);
        return threads_.size();
    }
    pid_t last_thread() const {
        std::lock_guard guard(mutex_);
        return last_thread_;
    }

  protected:
    void on_default_call(std::string_view operation) override {
        FakeCoreRuntime::on_default_call(operation);
        std::unique_lock lock(mutex_);
        last_thread_ = ::gettid();
        threads_.insert(last_thread_);
        if (operation == throws_in) throw std::runtime_error("runtime fault");
        if (operation != waits_in) return;
        ++waiting_;
        ++inside_;
        most_at_once_ = std::max(most_at_once_, inside_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
        --inside_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::size_t waiting_ = 0;
    std::size_t inside_ = 0;
    std::size_t most_at_once_ = 0;
    std::set<pid_t> threads_;  // kernel thread ids, which are not reused at once
    pid_t last_thread_ = 0;
    protocol::FileSearchResult files_;
};

// A runner in Ready whose transport writes into a pipe; the test reads the answers as the
// application would.
class RequestRunnerTest : public ::testing::Test {
  protected:
    explicit RequestRunnerTest(std::size_t max_tasks = kMaxRequestTasks) : lines_(pipe_.read_end) {
        auto [producer, writer] = OutboundTransport::create();
        writer_.emplace(StdoutWriterTask::start(std::move(writer),
                                                std::make_unique<DescriptorSink>(pipe_.write_end)));
        auto state = std::make_shared<ServerState>(test_support::server_services(runtime));
        state->lifecycle.state = protocol::LifecycleState::Ready;
        runner.emplace(std::move(state), nullptr, nullptr, std::move(producer), max_tasks);
    }
    ~RequestRunnerTest() override {
        runtime->open_gate();
        runner.reset();
        (void)writer_->drain();
        pipe_.close_write();
    }

    void send(std::string id, std::string method, json params) {
        runner->handle(
            protocol::RpcRequest{"2.0", std::move(id), std::move(method), std::move(params)});
    }

    // The answers that arrived after those already taken, once there are `count` of them, by id.
    std::map<std::string, json> next_answers(std::size_t count) {
        const auto lines = lines_.await(taken_ + count);
        std::map<std::string, json> answers;
        for (; taken_ < lines.size(); ++taken_) {
            json answer = json::parse(lines[taken_]);
            answers.emplace(answer.at("id").get<std::string>(), std::move(answer));
        }
        return answers;
    }
    json next_answer() {
        auto answers = next_answers(1);
        if (answers.size() != 1) throw std::runtime_error("expected one answer");
        return answers.begin()->second;
    }

    std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
    std::optional<RequestRunner> runner;

  private:
    test_support::Pipe pipe_;
    test_support::LineReader lines_;
    std::size_t taken_ = 0;
    std::optional<StdoutWriterTask> writer_;
};

json error_answer(std::string_view id, int code, std::string_view message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

const json kStatusParams = {{"workspaceId", "w1"}, {"path", "src/a.rs"}};

TEST_F(RequestRunnerTest, AThrowingHandlerIsAnsweredInternalErrorAndItsIdIsFreeAgain) {
    const struct {
        const char* method;
        json params;
        const char* operation;
        const char* answer_after;  // the fake runtime's own refusal, as mapped
    } cases[] = {
        // in line
        {"session/list",
         {{"workspaceId", "w1"}},
         "list_sessions",
         "Required host service is unavailable"},
        // as a task
        {"workspace/semantic.status", kStatusParams, "workspace", "Workspace closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        runtime->set_throws_in(c.operation);
        send("r1", c.method, c.params);
        EXPECT_EQ(next_answer(), error_answer("r1", -32603, "Internal error"));
        EXPECT_FALSE(runner->is_active("r1"));

        // The same id again is served as any request: the runtime's own answer this time.
        runtime->set_throws_in("");
        send("r1", c.method, c.params);
        const json again = next_answer();
        EXPECT_EQ(again.at("id"), "r1");
        EXPECT_EQ(again.at("error").at("message"), c.answer_after) << again;
    }
}

TEST_F(RequestRunnerTest, AResultThatCannotBeEncodedIsAnsweredInternalErrorForTheSameId) {
    // A file name that is not UTF-8 cannot be written as JSON text.
    runtime->set_files({"src/\xff.rs"});
    send("bad", "workspace/file.search", {{"workspaceId", "w1"}});
    EXPECT_EQ(next_answer(), error_answer("bad", -32603, "Internal error"));

    runtime->set_files({"src/a.rs"});
    send("good", "workspace/file.search", {{"workspaceId", "w1"}});
    EXPECT_EQ(next_answer().at("result").at("matches"), json::parse(R"([{"path":"src/a.rs"}])"));
}

TEST_F(RequestRunnerTest, ARequestWhoseIdIsRunningIsRefusedAndTheRunningOneGoesOn) {
    runtime->waits_in = "workspace";
    send("s", "workspace/semantic.status", kStatusParams);
    ASSERT_TRUE(runtime->wait_for_waiting(1));
    send("s", "workspace/semantic.hover", kStatusParams);
    EXPECT_EQ(next_answer(), error_answer("s", -32010, "Request ID is already active"));
    EXPECT_TRUE(runner->is_active("s"));

    runtime->open_gate();
    EXPECT_EQ(next_answer().at("error").at("code"), -32008);
    EXPECT_FALSE(runner->is_active("s"));
}

TEST_F(RequestRunnerTest, RequestsOneAfterAnotherAreServedByTheThreadThatIsAlreadyThere) {
    for (int i = 0; i < 5; ++i) {
        send("q" + std::to_string(i), "workspace/semantic.status", kStatusParams);
        EXPECT_EQ(next_answer().at("error").at("code"), -32008);
        // The answer leaves before its thread is back waiting for work.
        const pid_t served_by = runtime->last_thread();
        ASSERT_TRUE(support::testing::eventually(
            [&] { return support::testing::in_futex_wait(served_by); }));
    }
    EXPECT_EQ(runtime->threads_seen(), 1u);
}

class FourTasks : public RequestRunnerTest {
  protected:
    FourTasks() : RequestRunnerTest(4) {}
};

TEST_F(FourTasks, AFloodRunsFourAtOnceQueuesTheRestAndAnswersEveryRequest) {
    runtime->waits_in = "workspace";
    for (int i = 0; i < 12; ++i)
        send("q" + std::to_string(i), "workspace/semantic.status", kStatusParams);
    ASSERT_TRUE(runtime->wait_for_waiting(4));

    // The last one waits in the queue, not in the runtime: cancelled, it is answered at once.
    runner->cancel("q11");
    EXPECT_EQ(next_answer(), error_answer("q11", -32006, "Request cancelled"));

    runtime->open_gate();
    const auto answers = next_answers(11);
    ASSERT_EQ(answers.size(), 11u);
    for (int i = 0; i < 11; ++i) {
        const std::string id = "q" + std::to_string(i);
        ASSERT_EQ(answers.count(id), 1u) << id;
        // No workspace is open in the fake runtime.
        EXPECT_EQ(answers.at(id).at("error").at("code"), -32008) << answers.at(id);
    }
    EXPECT_EQ(runtime->most_at_once(), 4u);
}

TEST_F(FourTasks, CancellingEveryRequestAnswersTheWaitingOnesAtOnce) {
    runtime->waits_in = "workspace";
    for (int i = 0; i < 6; ++i)
        send("q" + std::to_string(i), "workspace/semantic.status", kStatusParams);
    ASSERT_TRUE(runtime->wait_for_waiting(4));

    runner->cancel_all();
    const auto cancelled = next_answers(2);
    EXPECT_EQ(cancelled.at("q4"), error_answer("q4", -32006, "Request cancelled"));
    EXPECT_EQ(cancelled.at("q5"), error_answer("q5", -32006, "Request cancelled"));

    // The running ones end as their handlers decide, each answered once.
    runtime->open_gate();
    EXPECT_EQ(next_answers(4).size(), 4u);
    runner->join_all();
    EXPECT_FALSE(runner->is_active("q0"));
}

// --- Threads without work watching the frame loop's input -------------------------------------

std::string request_line(const std::string& id, const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() +
           "\n";
}

// The runner's threads watch a real pipe; a frame loop of the test's own reads what they leave,
// records it and hands requests and cancellations to the runner as the agent's loop does.
class WatchedInput : public RequestRunnerTest {
  protected:
    WatchedInput() {
        input_ = InboundInput::create(reader_, in_.read_end, -1);
        if (!input_) throw std::runtime_error("a pipe can be watched");
        runner->watch_input(input_.get());
        loop_ = std::thread([this] { run_loop(); });
    }
    ~WatchedInput() override {
        in_.close_write();
        loop_.join();
        // The runner's threads go before the input they watch.
        runtime->open_gate();
        runner.reset();
    }

    void close_input() { in_.close_write(); }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(in_.write_end, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // A request through the input, answered; its thread then watches the input.
    void serve_one(const std::string& id) {
        write(request_line(id, "workspace/semantic.status", kStatusParams));
        EXPECT_EQ(next_answer().at("id"), id);
        const pid_t served_by = runtime->last_thread();
        ASSERT_TRUE(
            support::testing::eventually([&] { return support::testing::in_poll(served_by); }));
    }
    // What the loop has read, in order: a method, "response", "undecodable" or "end".
    std::vector<std::string> loop_read() {
        std::lock_guard lock(mutex_);
        return read_;
    }
    bool loop_read_eventually(const std::vector<std::string>& expected) {
        return support::testing::eventually([&] { return loop_read() == expected; });
    }
    // For each "$/cancelRequest" the loop read: whether its request was registered by then.
    std::vector<bool> cancel_found() {
        std::lock_guard lock(mutex_);
        return cancel_found_;
    }

    std::unique_ptr<InboundInput> input_;

  private:
    void record(std::string what) {
        std::lock_guard lock(mutex_);
        read_.push_back(std::move(what));
    }
    void run_loop() {
        for (;;) {
            auto outcome = input_->read_frame(1 << 20);
            if (!outcome) continue;
            if (!std::holds_alternative<std::string>(*outcome)) {
                record("end");
                return;
            }
            auto message = protocol::RpcMessage::decode(std::get<std::string>(*outcome), 1 << 20);
            if (!message) {
                record("undecodable");
                continue;
            }
            if (auto* request = std::get_if<protocol::RpcRequest>(&message->value)) {
                record(request->method);
                runner->handle(std::move(*request));
            } else if (auto* note = std::get_if<protocol::RpcNotification>(&message->value)) {
                if (note->method == "$/cancelRequest") {
                    const std::string id = note->params.at("id");
                    {
                        std::lock_guard lock(mutex_);
                        cancel_found_.push_back(runner->is_active(id));
                    }
                    runner->cancel(id);
                }
                record(note->method);
            } else {
                record("response");
            }
        }
    }

    test_support::Pipe in_;
    FrameReader reader_{in_.read_end};
    std::thread loop_;
    std::mutex mutex_;
    std::vector<std::string> read_;
    std::vector<bool> cancel_found_;
};

TEST_F(WatchedInput, ARequestAfterAnAnswerIsReadAndRunByTheThreadThatAnswered) {
    for (int i = 0; i < 6; ++i) serve_one("q" + std::to_string(i));
    // Only the first came through the loop; every other was read where it was run.
    EXPECT_EQ(loop_read(), std::vector<std::string>{"workspace/semantic.status"});
    EXPECT_EQ(runtime->threads_seen(), 1u);
}

TEST_F(WatchedInput, WhatTheWatchingThreadDoesNotTakeReachesTheLoopInOrder) {
    const std::string split = request_line("p1", "workspace/semantic.status", kStatusParams);
    const struct {
        const char* name;
        std::vector<std::string> writes;  // written one after another
        std::vector<std::string> loop_reads;
        std::size_t answers;
    } cases[] = {
        {"a notification before a request",
         {R"({"jsonrpc":"2.0","method":"test/note"})"
          "\n" +
          request_line("n1", "workspace/semantic.status", kStatusParams)},
         {"test/note", "workspace/semantic.status"},
         1},
        {"a response",
         {R"({"jsonrpc":"2.0","id":"h1","result":{}})"
          "\n"},
         {"response"},
         0},
        {"a request run in line",
         {request_line("l1", "session/list", {{"workspaceId", "w1"}})},
         {"session/list"},
         1},
        {"a frame that is not JSON", {"{nope\n"}, {"undecodable"}, 0},
        {"a request in two pieces",
         {split.substr(0, 20), split.substr(20)},
         {"workspace/semantic.status"},
         1},
    };
    int served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_one("w" + std::to_string(served++));
        std::vector<std::string> expected = loop_read();
        for (const auto& bytes : c.writes) {
            write(bytes);
            // Let the watcher meet the first piece alone.
            if (c.writes.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        expected.insert(expected.end(), c.loop_reads.begin(), c.loop_reads.end());
        EXPECT_TRUE(loop_read_eventually(expected)) << ::testing::PrintToString(loop_read());
        if (c.answers > 0) {
            EXPECT_EQ(next_answers(c.answers).size(), c.answers);
        }
    }
}

TEST_F(WatchedInput, ACancellationRightBehindItsRequestFindsItRegistered) {
    serve_one("warm");
    runtime->waits_in = "workspace";
    write(request_line("slow", "workspace/semantic.status", kStatusParams) +
          R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":"slow"}})"
          "\n");
    ASSERT_TRUE(loop_read_eventually({"workspace/semantic.status", "$/cancelRequest"}));
    EXPECT_EQ(cancel_found(), std::vector<bool>{true});
    runtime->open_gate();
    EXPECT_EQ(next_answer().at("id"), "slow");
}

TEST_F(WatchedInput, TheEndOfTheInputWhileWatchedReachesTheLoop) {
    serve_one("warm");
    close_input();
    EXPECT_TRUE(loop_read_eventually({"workspace/semantic.status", "end"}));
}

TEST_F(WatchedInput, AStoppedInputIsNoLongerWatched) {
    serve_one("warm");
    const pid_t watcher = runtime->last_thread();
    input_->stop();
    // The thread gives the watch up and waits for work as any other.
    EXPECT_TRUE(
        support::testing::eventually([&] { return support::testing::in_futex_wait(watcher); }));
}

// --- What the runner logs (in a child process of its own, which installs core logging) --------

// Two floods over a limit of two, then an unencodable result; the exit status tells which
// expectations failed in the child.
int floods_and_a_bad_result(const test_support::ChildLog& log) {
    auto log_output = log.install();
    auto runtime = std::make_shared<Runtime>();
    auto state = std::make_shared<ServerState>(test_support::server_services(runtime));
    state->lifecycle.state = protocol::LifecycleState::Ready;
    auto [producer, writer] = OutboundTransport::create();
    int failures = 0;
    {
        RequestRunner runner(state, nullptr, nullptr, producer, 2);
        runtime->waits_in = "workspace";
        for (int flood = 0; flood < 2; ++flood) {
            for (int i = 0; i < 5; ++i) {
                runner.handle(protocol::RpcRequest{"2.0",
                                                   std::to_string(flood) + "-" + std::to_string(i),
                                                   "workspace/semantic.status", kStatusParams});
            }
            if (!runtime->wait_for_waiting(2)) failures |= 1;
            runner.cancel_all();
            runtime->open_gate();
            runner.join_all();
            runtime->close_gate();
        }
    }
    {
        auto bad = std::make_shared<Runtime>();
        bad->set_files({"\xfe"});
        auto bad_state = std::make_shared<ServerState>(test_support::server_services(bad));
        bad_state->lifecycle.state = protocol::LifecycleState::Ready;
        RequestRunner runner(bad_state, nullptr, nullptr, producer, 2);
        runner.handle(
            protocol::RpcRequest{"2.0", "b", "workspace/file.search", {{"workspaceId", "w1"}}});
    }
    return failures;
}

TEST(RequestRunnerLog, TheLimitIsLoggedOncePerFloodAndARefusedResponseWithItsReason) {
    test_support::ChildLog log;
    EXPECT_EXIT(std::_Exit(floods_and_a_bad_result(log)), ::testing::ExitedWithCode(0), "");

    const auto events = log.events("kesto_agent::server");
    ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
    const std::string limit =
        "WARN kesto_agent::server: request tasks reached their limit; further requests wait "
        "category=rpc limit=2";
    EXPECT_EQ(events[0], limit);
    EXPECT_EQ(events[1], limit);
    EXPECT_TRUE(
        events[2].starts_with("ERROR kesto_agent::server: response could not be queued "
                              "category=rpc rpc_id=b error="))
        << events[2];
}

}  // namespace
}  // namespace kesto::agent::server
