#include "kesto-agent/host_services.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-protocol/responses.h"
#include "kesto-support/deadline.h"

namespace kesto::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using protocol::RpcError;
using protocol::RpcResponse;

constexpr auto kPatience = 10s;

// HostServices over a real transport whose writer writes into a pipe; the test plays the
// application: it reads the frames from the pipe and answers through complete_response().
class Host {
  public:
    explicit Host(std::chrono::milliseconds timeout = kHostServiceTimeout) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end_ = fds[0];
        write_end_ = fds[1];
        auto [producer, writer] = OutboundTransport::create();
        writer_.emplace(StdoutWriterTask::start(std::move(writer),
                                                std::make_unique<DescriptorSink>(write_end_)));
        transport_.emplace(producer);
        services_.emplace(std::move(producer), timeout);
    }

    ~Host() {
        services_.reset();
        transport_.reset();
        (void)writer_->drain();
        ::close(read_end_);
        ::close(write_end_);
    }

    HostServices& services() { return *services_; }
    const OutboundTransport& transport() { return *transport_; }

    // The next frame the core wrote, without its line feed; nothing if none comes in time.
    std::optional<std::string> next_line(std::chrono::milliseconds within = kPatience) {
        const auto deadline = support::Deadline::after(within);
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining());
            pollfd entry{read_end_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(read_end_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The next request the core sent, parsed.
    json next_request() {
        auto line = next_line();
        if (!line) throw std::runtime_error("no request arrived");
        return json::parse(*line);
    }

    // Reads the next request and answers it with `result`.
    void answer_next(std::optional<json> result) {
        const json request = next_request();
        services().complete_response(
            RpcResponse{"2.0", request.at("id").get<std::string>(), std::move(result), {}});
    }

  private:
    int read_end_ = -1;
    int write_end_ = -1;
    std::string buffer_;
    std::optional<StdoutWriterTask> writer_;
    std::optional<OutboundTransport> transport_;
    std::optional<HostServices> services_;
};

template <class T>
T finished(std::future<T>& pending) {
    if (pending.wait_for(kPatience) != std::future_status::ready) {
        throw std::runtime_error("the request did not end");
    }
    return pending.get();
}

// The value of a request that must have succeeded.
template <class T>
T value_of(std::future<support::Expected<T, HostServiceError>>& pending) {
    auto result = finished(pending);
    if (!result) throw std::runtime_error("the request failed: " + result.error().message);
    return std::move(*result);
}

HostServiceError failed(std::string_view message) {
    return HostServiceError{HostServiceError::Kind::Failed, std::string(message)};
}

TEST(HostServices, RequestsAreNumberedFromOneAndCarryTheirParameters) {
    Host host;
    auto credential = std::async(std::launch::async, [&] {
        return host.services().credential("orvanel", "session-1", "run-1");
    });
    EXPECT_EQ(host.next_line(),
              R"({"id":"core:1","jsonrpc":"2.0","method":"host/credential.get","params":)"
              R"({"providerId":"orvanel","purpose":"modelRequest","runId":"run-1",)"
              R"("sessionId":"session-1"}})");
    host.services().complete_response(
        RpcResponse{"2.0", "core:1", json{{"credential", "k-1"}}, {}});
    EXPECT_EQ(value_of(credential), std::optional<std::string>("k-1"));

    auto consent = std::async(std::launch::async, [&] {
        return host.services().consent("session-1", "run-1", "run shell command", "tests fail");
    });
    EXPECT_EQ(host.next_line(),
              R"({"id":"core:2","jsonrpc":"2.0","method":"host/consent.request","params":)"
              R"({"action":"run shell command","reason":"tests fail","runId":"run-1",)"
              R"("sessionId":"session-1"}})");
    host.services().complete_response(RpcResponse{"2.0", "core:2", json{{"allowed", true}}, {}});
    EXPECT_TRUE(value_of(consent));
    EXPECT_EQ(host.services().pending_count(), 0u);
}

struct ResultCase {
    const char* name;
    std::optional<json> result;  // nothing: the response has no result
    std::optional<std::string> credential;
    bool allowed;
};

void PrintTo(const ResultCase& c, std::ostream* out) {
    *out << c.name;
}

class HostServicesResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(HostServicesResult, UnexpectedShapesGiveNoCredentialAndNoConsent) {
    const ResultCase& c = GetParam();
    Host host;

    auto credential =
        std::async(std::launch::async, [&] { return host.services().credential("p", "s", "r"); });
    host.answer_next(c.result);
    auto got_credential = finished(credential);
    ASSERT_TRUE(got_credential);
    EXPECT_EQ(*got_credential, c.credential);

    auto consent = std::async(std::launch::async,
                              [&] { return host.services().consent("s", "r", "a", "why"); });
    host.answer_next(c.result);
    auto got_consent = finished(consent);
    ASSERT_TRUE(got_consent);
    EXPECT_EQ(*got_consent, c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HostServicesResult,
    ::testing::Values(
        ResultCase{"credential_text", json{{"credential", "secret"}}, "secret", false},
        ResultCase{"empty_credential", json{{"credential", ""}}, std::nullopt, false},
        ResultCase{"numeric_credential", json{{"credential", 5}}, std::nullopt, false},
        ResultCase{"allowed_true", json{{"allowed", true}}, std::nullopt, true},
        ResultCase{"allowed_false", json{{"allowed", false}}, std::nullopt, false},
        ResultCase{"allowed_text_true", json{{"allowed", "true"}}, std::nullopt, false},
        ResultCase{"allowed_one", json{{"allowed", 1}}, std::nullopt, false},
        ResultCase{"empty_object", json::object(), std::nullopt, false},
        ResultCase{"no_result", std::nullopt, std::nullopt, false},
        ResultCase{"bare_true", json(true), std::nullopt, false},
        ResultCase{"bare_text", json("secret"), std::nullopt, false},
        ResultCase{"both_members", json{{"allowed", true}, {"credential", "c"}}, "c", true}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

TEST(HostServices, ErrorAnswerGivesTheCodeOnly) {
    Host host;
    for (const std::int64_t code : {std::int64_t{-32601}, std::int64_t{42}}) {
        auto credential = std::async(std::launch::async,
                                     [&] { return host.services().credential("p", "s", "r"); });
        const json request = host.next_request();
        host.services().complete_response(
            RpcResponse{"2.0", request.at("id").get<std::string>(), std::nullopt,
                        RpcError{code, "Method not found", json{{"detail", "x"}}}});
        auto result = finished(credential);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), failed("host service " + std::to_string(code)));
    }
}

TEST(HostServices, RawRequestGivesTheResultOrNull) {
    Host host;
    auto value = std::async(std::launch::async, [&] {
        return host.services().request("host/other", json{{"k", 1}});
    });
    const json request = host.next_request();
    EXPECT_EQ(request, (json{{"jsonrpc", "2.0"},
                             {"id", "core:1"},
                             {"method", "host/other"},
                             {"params", {{"k", 1}}}}));
    host.services().complete_response(RpcResponse{"2.0", "core:1", json::array({1, 2}), {}});
    auto result = finished(value);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, json::array({1, 2}));

    auto empty = std::async(std::launch::async,
                            [&] { return host.services().request("host/other", json::object()); });
    host.answer_next(std::nullopt);
    auto null_result = finished(empty);
    ASSERT_TRUE(null_result);
    EXPECT_TRUE(null_result->is_null());
}

TEST(HostServices, UnansweredRequestTimesOutAndItsLateAnswerIsDiscarded) {
    constexpr auto kTimeout = 100ms;
    Host host(kTimeout);
    const auto started = std::chrono::steady_clock::now();
    auto credential =
        std::async(std::launch::async, [&] { return host.services().credential("p", "s", "r"); });
    ASSERT_EQ(host.next_request().at("id"), "core:1");
    auto result = finished(credential);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failed(kHostServiceTimedOut));
    EXPECT_GE(std::chrono::steady_clock::now() - started, kTimeout);
    EXPECT_EQ(host.services().pending_count(), 0u);

    // The late answer finds nothing; the next request is unaffected and gets the next number.
    host.services().complete_response(
        RpcResponse{"2.0", "core:1", json{{"credential", "old"}}, {}});
    auto next =
        std::async(std::launch::async, [&] { return host.services().credential("p", "s", "r"); });
    ASSERT_EQ(host.next_request().at("id"), "core:2");
    host.services().complete_response(
        RpcResponse{"2.0", "core:2", json{{"credential", "new"}}, {}});
    auto answered = finished(next);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, std::optional<std::string>("new"));
}

TEST(HostServices, CancellingTheTokenAbandonsTheWait) {
    Host host;  // the full 30 seconds: only the token can end the wait in time
    support::CancellationToken token;
    auto consent = std::async(std::launch::async,
                              [&] { return host.services().consent("s", "r", "a", "why", token); });
    ASSERT_EQ(host.next_request().at("id"), "core:1");
    token.cancel();
    auto result = finished(consent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HostServiceError::Kind::Cancelled);
    EXPECT_EQ(host.services().pending_count(), 0u);

    // Its answer is discarded, and nothing is sent to the application about it: the next frame
    // on the wire is one queued after the cancellation.
    host.services().complete_response(RpcResponse{"2.0", "core:1", json{{"allowed", true}}, {}});
    ASSERT_TRUE(
        host.transport().send(protocol::rpc::notification("test/marker", json::object()), false));
    EXPECT_EQ(host.next_request().at("method"), "test/marker");
}

TEST(HostServices, AnswersReachTheirOwnRequestAndUnknownIdentifiersAreDropped) {
    Host host;
    auto first =
        std::async(std::launch::async, [&] { return host.services().credential("a", "s", "r"); });
    ASSERT_EQ(host.next_request().at("id"), "core:1");
    auto second =
        std::async(std::launch::async, [&] { return host.services().credential("b", "s", "r"); });
    ASSERT_EQ(host.next_request().at("id"), "core:2");

    for (const char* unknown : {"core:7", "app:1", "1", ""}) {
        host.services().complete_response(
            RpcResponse{"2.0", unknown, json{{"credential", "stray"}}, {}});
    }
    EXPECT_EQ(host.services().pending_count(), 2u);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

    host.services().complete_response(
        RpcResponse{"2.0", "core:2", json{{"credential", "two"}}, {}});
    host.services().complete_response(
        RpcResponse{"2.0", "core:1", json{{"credential", "one"}}, {}});
    EXPECT_EQ(value_of(first), std::optional<std::string>("one"));
    EXPECT_EQ(value_of(second), std::optional<std::string>("two"));

    // A second answer for an identifier already answered is dropped too.
    host.services().complete_response(RpcResponse{"2.0", "core:1", json{{"credential", "x"}}, {}});
    EXPECT_EQ(host.services().pending_count(), 0u);
}

TEST(HostServices, FailedTransportEndsEveryRequestAtOnce) {
    Host host;
    host.transport().fail("outbound queue is full of reliable protocol frames or bytes");
    for (int i = 0; i < 2; ++i) {
        auto credential = std::async(std::launch::async,
                                     [&] { return host.services().credential("p", "s", "r"); });
        auto result = finished(credential);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), failed(kHostChannelClosed));
    }
    EXPECT_EQ(host.services().pending_count(), 0u);
}

TEST(HostServices, ARequestOnTheFrameLoopThreadFailsAtOnceAndSendsNothing) {
    Host host;  // the full 30 seconds: a wait here would show as a hang
    host.services().bind_frame_loop_thread();
    EXPECT_EQ(host.services().credential("p", "s", "r").error(), failed(kHostRequestOnFrameLoop));
    EXPECT_EQ(host.services().pending_count(), 0u);

    // Any other thread is served as before, and its request is the first one numbered.
    auto credential =
        std::async(std::launch::async, [&] { return host.services().credential("p", "s", "r"); });
    EXPECT_EQ(json::parse(host.next_line().value()).at("id"), "core:1");
    host.services().complete_response(RpcResponse{"2.0", "core:1", json{{"credential", "k"}}, {}});
    EXPECT_EQ(value_of(credential), std::optional<std::string>("k"));
}

}  // namespace
}  // namespace kesto::agent
