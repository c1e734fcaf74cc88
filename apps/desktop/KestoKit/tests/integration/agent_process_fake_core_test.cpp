// The agent link's failure paths against a scripted stand-in for the core.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "../support/agent_harness.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using testing::AgentHarness;
using testing::await;
using testing::waitUntil;
using State = CoreConnectionState;

const QString kFakeCore = QStringLiteral(KESTO_FAKE_CORE);

// Sets the fake core's script for the processes started while it lives.
struct FakeCoreScript {
    FakeCoreScript(const char* mode, const std::string& patch = "[]") {
        qputenv("FAKE_CORE_MODE", mode);
        qputenv("FAKE_CORE_PATCH", QByteArray::fromStdString(patch));
    }
    ~FakeCoreScript() {
        qunsetenv("FAKE_CORE_MODE");
        qunsetenv("FAKE_CORE_PATCH");
    }
};

KestoError protocolError(const std::string& message) {
    return KestoError{KestoError::Kind::invalidProtocol, message};
}

TEST(AgentProcessFakeCoreTest, HandshakeRefusesACoreThatDoesNotKeepItsPromises) {
    struct Case {
        std::string patch;
        KestoError error;
    };
    const Case cases[] = {
        {R"([["protocolVersion","0.39"]])",
         protocolError("The embedded Core uses an incompatible protocol version.")},
        {R"([["capabilities",null]])",
         protocolError("The embedded Core does not support code reference resolution.")},
        {R"([["capabilities/exploration/recursive",null]])",
         protocolError("The embedded Core does not support bounded read-only exploration.")},
        {R"([["capabilities/runContinuation/latestRunRuntimeNoticeOnly",false]])",
         protocolError("The embedded Core does not support recoverable run continuation.")},
        {R"([["capabilities/imageInput/maximumCount",5]])",
         protocolError("The embedded Core does not support the required image-input contract.")},
        {R"([["capabilities/builtInModelProviders/orvanel/endpoint","https://example.invalid"]])",
         protocolError("The embedded Core does not support the built-in Orvanel model provider.")},
        {R"([["capabilities/workspaceFileSearch/maxResults",99]])",
         protocolError("The embedded Core does not support cancellable workspace file search.")},
        {R"([["capabilities/semanticNavigation/servers",[]]])",
         protocolError("The embedded Core returned an invalid language-server registry.")},
        {R"([["capabilities/semanticNavigation/languages",["go"]]])",
         protocolError("The embedded Core does not support safe semantic navigation.")},
        {R"([["maxMessageBytes",0]])",
         protocolError("The embedded Core returned an invalid protocol message limit.")},
        {R"([["maxMessageBytes",16777217]])",
         protocolError("The embedded Core returned an invalid protocol message limit.")},
        {R"([["maxMessageBytes",null]])",
         protocolError("The embedded Core returned an invalid protocol message limit.")},
        // The limit passes, but "initialized" no longer fits it.
        {R"([["maxMessageBytes",1]])",
         KestoError{KestoError::Kind::validation,
                    "The request is larger than the negotiated protocol limit."}},
    };
    for (const auto& c : cases) {
        FakeCoreScript script("normal", c.patch);
        AgentHarness harness;
        const auto started = await(harness.process.start(kFakeCore));
        ASSERT_FALSE(started) << c.patch;
        EXPECT_EQ(std::get<KestoError>(started.error()), c.error) << c.patch;
        EXPECT_EQ(harness.process.state(), State::stopped()) << c.patch;
        EXPECT_TRUE(harness.process.semanticServerDescriptors().empty());
    }
}

TEST(AgentProcessFakeCoreTest, BrokenOutputFailsTheLinkOnceAndTheWaitingRequests) {
    struct Case {
        const char* mode;
        std::string message;
        std::string patch = "[]";
    };
    const Case cases[] = {
        {"oversized", "Core emitted an oversized frame.", R"([["maxMessageBytes",1000]])"},
        {"invalid_jsonl", "Core emitted invalid JSONL."},
        {"deep", "Core emitted invalid JSONL."},
        {"two_bad_lines", "Core emitted invalid JSONL."},
        {"partial", "Core stdout ended with a partial JSONL frame."},
        {"bad_event", "Core emitted an invalid agent event."},
        {"bad_session_event", "Core emitted an invalid session event."},
        {"bad_diagnostics", "Core emitted invalid editor diagnostics."},
    };
    for (const auto& c : cases) {
        FakeCoreScript script(c.mode, c.patch);
        AgentHarness harness;
        ASSERT_TRUE(await(harness.process.start(kFakeCore))) << c.mode;
        ASSERT_TRUE(harness.reaches(State::failed(c.message))) << c.mode;
        // The process goes away (SIGTERM, or its own exit) and the failure stays.
        ASSERT_TRUE(waitUntil([&] { return !harness.process.processIdentifier(); })) << c.mode;
        EXPECT_EQ(harness.process.state(), State::failed(c.message)) << c.mode;
        EXPECT_EQ(harness.countDiagnostics("protocol", c.message), 1u) << c.mode;
        EXPECT_EQ(harness.countDiagnostics("lifecycle", "Core ignored SIGTERM"), 0u) << c.mode;
        const auto after = await(harness.process.request("anything", JSONValue::object(), 5s));
        EXPECT_EQ(std::get<KestoError>(after.error()).message, "Core is not running.") << c.mode;
    }
}

TEST(AgentProcessFakeCoreTest, HostRequestsAreAnsweredWithAndWithoutHandlers) {
    const std::string unknown =
        R"(fake: answer {"error":{"code":-32601,"message":"Host method not found"},"id":"core:1","jsonrpc":"2.0"})";
    struct Case {
        bool handlers;
        std::string consent;
        std::string credential;
    };
    const Case cases[] = {
        {false, R"(fake: answer {"id":"core:2","jsonrpc":"2.0","result":{"allowed":false}})",
         R"(fake: answer {"id":"core:3","jsonrpc":"2.0","result":{}})"},
        {true, R"(fake: answer {"id":"core:2","jsonrpc":"2.0","result":{"allowed":true}})",
         R"(fake: answer {"id":"core:3","jsonrpc":"2.0","result":{"credential":"secret"}})"},
    };
    for (const auto& c : cases) {
        FakeCoreScript script("host_requests");
        std::vector<std::string> asked;
        AgentProcessHandlers handlers;
        if (c.handlers) {
            handlers.consent = [&](std::string session, std::string run, std::string action,
                                   std::string reason) {
                asked.push_back(session + "|" + run + "|" + action + "|" + reason);
                return QtFuture::makeReadyFuture(true);
            };
            handlers.credential = [&](std::string provider, std::string session, std::string run) {
                asked.push_back(provider + "|" + session + "|" + run);
                return QtFuture::makeReadyFuture(std::optional<std::string>("secret"));
            };
        }
        AgentHarness harness(handlers);
        ASSERT_TRUE(await(harness.process.start(kFakeCore)));
        for (const auto& answer : {unknown, c.consent, c.credential}) {
            EXPECT_TRUE(waitUntil([&] { return harness.hasDiagnostic("core", answer); })) << answer;
        }
        if (c.handlers) {
            // A parameter that is not a string reads as the empty string.
            EXPECT_EQ(asked, (std::vector<std::string>{"S||write|edit", "p||"}));
        }
    }
}

TEST(AgentProcessFakeCoreTest, FailedWriteToStandardInputFailsTheLink) {
    FakeCoreScript script("close_stdin");
    AgentHarness harness;
    ASSERT_TRUE(await(harness.process.start(kFakeCore)));
    ASSERT_TRUE(waitUntil([&] { return harness.hasDiagnostic("core", "fake: stdin closed"); }));
    const auto answer = await(harness.process.request("lost", JSONValue::object(), 20s));
    EXPECT_EQ(std::get<KestoError>(answer.error()),
              (KestoError{KestoError::Kind::processUnavailable, "Core stdin became unavailable."}));
    EXPECT_TRUE(harness.reaches(State::failed("Core stdin became unavailable.")));
    EXPECT_TRUE(
        harness.hasDiagnostic("protocol", "Core stdin became unavailable. reason=pipeClosed"));
}

TEST(AgentProcessFakeCoreTest, StartKeepsARunningCoreAndRestartReplacesIt) {
    FakeCoreScript script("no_answer");
    AgentHarness harness;
    ASSERT_TRUE(await(harness.process.start(kFakeCore)));
    const pid_t first = harness.process.processIdentifier().value();
    ASSERT_TRUE(await(harness.process.start(kFakeCore)));
    EXPECT_EQ(harness.process.processIdentifier(), first);

    ASSERT_TRUE(await(harness.process.restart(kFakeCore)));
    const pid_t second = harness.process.processIdentifier().value();
    EXPECT_NE(second, first);
    EXPECT_EQ(::kill(first, 0), -1);  // stopped and reaped
    // initialize (1), shutdown of the first core (2), initialize again (3): the count goes on.
    auto waiting = harness.process.request("never/answered", JSONValue::object(), 20s);
    EXPECT_TRUE(waitUntil([&] { return harness.hasDiagnostic("core", "fake: got shell:4"); }));
    EXPECT_EQ(harness.process.state(), State::ready());
}

TEST(AgentProcessFakeCoreTest, UnexpectedExitFailsTheLinkWithItsStatus) {
    FakeCoreScript script("exit3");
    AgentHarness harness;
    ASSERT_TRUE(await(harness.process.start(kFakeCore)));
    ASSERT_TRUE(harness.reaches(State::failed("Core exited unexpectedly (status 3).")));
    EXPECT_TRUE(waitUntil(
        [&] { return harness.hasDiagnostic("lifecycle", "Core exited unexpectedly status=3"); }));
}

TEST(AgentProcessFakeCoreTest, WaitingRequestsFailWhenTheCoreExits) {
    FakeCoreScript script("no_answer");
    AgentHarness harness;
    ASSERT_TRUE(await(harness.process.start(kFakeCore)));
    // The first request after the handshake is shell:2; its time-out tells the core.
    const auto timedOut =
        await(harness.process.request("never/answered", JSONValue::object(), 100ms));
    EXPECT_EQ(std::get<KestoError>(timedOut.error()).kind, KestoError::Kind::requestTimedOut);
    EXPECT_TRUE(waitUntil([&] { return harness.hasDiagnostic("core", "fake: cancel shell:2"); }));
    EXPECT_TRUE(
        harness.hasDiagnostic("protocol", "Request timed out method=never/answered rpcId=shell:2"));

    auto waiting = harness.process.request("never/answered", JSONValue::object(), 20s);
    ASSERT_TRUE(waitUntil([&] { return harness.hasDiagnostic("core", "fake: got shell:3"); }));
    const pid_t pid = harness.process.processIdentifier().value();
    ::kill(pid, SIGKILL);
    const auto failed = await(waiting);
    EXPECT_EQ(std::get<KestoError>(failed.error()),
              (KestoError{KestoError::Kind::processUnavailable, "Core process exited."}));
    EXPECT_TRUE(harness.reaches(State::failed("Core exited unexpectedly (status 9).")));
}

TEST(AgentProcessFakeCoreTest, StopWaitsForShutdownThenFinishesInput) {
    struct Case {
        const char* mode;
        bool timesOut;
    };
    for (const auto& c : {Case{"normal", false}, Case{"silent_shutdown", true}}) {
        FakeCoreScript script(c.mode);
        AgentHarness harness;
        ASSERT_TRUE(await(harness.process.start(kFakeCore)));
        auto waiting = harness.process.request("echo", JSONValue::object(), 20s);
        await(harness.process.stop());
        EXPECT_EQ(harness.process.state(), State::stopped()) << c.mode;
        ASSERT_TRUE(harness.reaches(State::stopped())) << c.mode;
        EXPECT_EQ(harness.states.at(harness.states.size() - 2), State::stopping()) << c.mode;
        EXPECT_EQ(
            harness.hasDiagnostic("protocol", "Request timed out method=shutdown rpcId=shell:3"),
            c.timesOut)
            << c.mode;
        EXPECT_EQ(harness.countDiagnostics("lifecycle", "Core did not exit"), 0u) << c.mode;
        // Started before the stop, answered before the core went.
        EXPECT_TRUE(await(waiting)) << c.mode;
    }
}

TEST(AgentProcessFakeCoreTest, CoreIgnoringEverythingIsKilledInSteps) {
    FakeCoreScript script("ignore_term");
    AgentHarness harness;
    ASSERT_TRUE(await(harness.process.start(kFakeCore)));
    const pid_t pid = harness.process.processIdentifier().value();
    const auto begun = std::chrono::steady_clock::now();
    await(harness.process.stop(), 15s);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(harness.process.state(), State::stopped());
    const std::string p = " pid=" + std::to_string(pid);
    EXPECT_TRUE(harness.hasDiagnostic(
        "lifecycle", "Core did not exit after graceful shutdown; sending SIGTERM" + p));
    EXPECT_TRUE(
        harness.hasDiagnostic("lifecycle", "Core did not exit after SIGTERM; sending SIGKILL" + p));
    // Shutdown is answered at once; then 2 s for the exit and 1 s after SIGTERM.
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 6s);
}

TEST(AgentProcessFakeCoreTest, StandardErrorBecomesAtMostAHundredDiagnosticsPerRead) {
    FakeCoreScript script("stderr150");
    AgentHarness harness;
    ASSERT_TRUE(await(harness.process.start(kFakeCore)));
    ASSERT_TRUE(waitUntil([&] { return harness.countDiagnostics("core") >= 100; }));
    // A request round trip later, nothing more has come.
    ASSERT_TRUE(await(harness.process.request("ping", JSONValue::object(), 5s)));
    ASSERT_TRUE(waitUntil([&] { return harness.countDiagnostics("core") >= 100; }));
    EXPECT_EQ(harness.countDiagnostics("core"), 100u);
    EXPECT_TRUE(harness.hasDiagnostic("core", "line 0"));
    EXPECT_TRUE(harness.hasDiagnostic("core", "line 99"));
}

TEST(AgentProcessFakeCoreTest, StandardErrorThatIsNotUtf8IsDroppedAsAWholeRead) {
    FakeCoreScript script("bad_utf8");
    AgentHarness harness;
    ASSERT_TRUE(await(harness.process.start(kFakeCore)));
    ASSERT_TRUE(waitUntil([&] { return harness.hasDiagnostic("core", "fake: after"); }));
    for (const auto& [category, text] : harness.diagnostics)
        EXPECT_EQ(text.find("broken"), std::string::npos) << text;
}

TEST(AgentProcessFakeCoreTest, EventsArriveInOrderAndUnknownTypesAreDropped) {
    FakeCoreScript script("events300");
    AgentHarness harness;
    ASSERT_TRUE(await(harness.process.start(kFakeCore)));
    ASSERT_TRUE(waitUntil([&] { return harness.events.size() >= 299; }));
    for (std::size_t i = 0; i < harness.events.size(); ++i) {
        EXPECT_EQ(harness.events[i].member("index")->get<std::size_t>(), i + 1);
    }
    EXPECT_EQ(harness.countDiagnostics("protocol", "Ignored an unsupported agent event type"), 1u);
    EXPECT_EQ(harness.process.state(), State::ready());
}

TEST(AgentProcessFakeCoreTest, CheckedNotificationsReachTheirHandlers) {
    FakeCoreScript script("good_notifications");
    std::vector<std::uint64_t> diagnostics;
    AgentProcessHandlers handlers;
    handlers.editorDiagnostics = [&](const contract::KAPEditorDiagnosticsEvent& event) {
        diagnostics.push_back(event.sequence);
    };
    AgentHarness harness(handlers);
    ASSERT_TRUE(await(harness.process.start(kFakeCore)));
    ASSERT_TRUE(waitUntil([&] {
        return harness.hasDiagnostic("protocol", "Ignored notification method=something/else") &&
               !diagnostics.empty() && !harness.events.empty();
    }));
    EXPECT_EQ(harness.events.front().member("type")->get<std::string>(), "session.deleted");
    // Deliveries that the main thread had not taken yet give way to newer ones; the newest arrives.
    EXPECT_EQ(diagnostics.back(), 3u);
    EXPECT_EQ(harness.process.state(), State::ready());
}

TEST(AgentProcessFakeCoreTest, AFullQueueRefusesOrdinaryRequestsButStillStops) {
    FakeCoreScript script("stall");
    AgentHarness harness;
    ASSERT_TRUE(await(harness.process.start(kFakeCore)));
    const JSONValue padded(nlohmann::json{{"pad", std::string(1000, 'p')}});
    std::vector<QFuture<AgentResult<JSONValue>>> requests;
    for (int i = 0; i < 400; ++i) requests.push_back(harness.process.request("stuck", padded, 20s));
    ASSERT_TRUE(waitUntil([&] { return requests.back().isFinished(); }));
    const KestoError busy{
        KestoError::Kind::transportBackpressured,
        "Core transport is busy. Wait for pending requests to complete, then retry."};
    EXPECT_EQ(std::get<KestoError>(requests.back().result().error()), busy);
    EXPECT_TRUE(waitUntil([&] {
        return harness.countDiagnostics("transport", "Core stdin queue rejected a frame bytes=") >
               0;
    }));
    for (const auto& [category, text] : harness.diagnostics) {
        if (category == "transport") {
            EXPECT_TRUE(text.ends_with(" class=normal")) << text;
        }
    }
    // Control frames ("shutdown", "$/cancelRequest", "exit") still get in; the core is stopped in
    // order.
    await(harness.process.stop(), 15s);
    EXPECT_EQ(harness.process.state(), State::stopped());
    EXPECT_EQ(harness.countDiagnostics("protocol", "Request timed out method=shutdown"), 1u);
    for (auto& request : requests) EXPECT_FALSE(await(request));
}

TEST(AgentProcessFakeCoreTest, StandardErrorIsDrainedWhileTheGuiThreadIsBusy) {
    FakeCoreScript script("normal");
    AgentHarness harness;
    ASSERT_TRUE(await(harness.process.start(kFakeCore)));
    std::atomic<bool> answered{false};
    // The core writes 8 MB to standard error before it answers.
    auto future = harness.process.request("chatty", JSONValue::object(), 20s);
    future.then(QtFuture::Launch::Sync,
                [&answered](const AgentResult<JSONValue>&) { answered = true; });
    // Busy: none of this thread's events run for up to 5 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_TRUE(answered.load());
    EXPECT_TRUE(await(future));
}

}  // namespace
}  // namespace kesto
