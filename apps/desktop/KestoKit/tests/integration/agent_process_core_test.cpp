// The agent link against the real kesto-agent.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QProcess>
#include <QPromise>
#include <QTemporaryDir>

#include "../support/agent_harness.h"
#include "Agent/AnswerPreferences.h"
#include "Agent/RunRPC.h"
#include "Agent/ScopeDescriptor.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using testing::AgentHarness;
using testing::await;
using testing::waitUntil;

const QString kAgent = QStringLiteral(KESTO_AGENT_BINARY);
using State = CoreConnectionState;

std::string readProcFile(pid_t pid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

JSONValue modelsParams() {
    return JSONValue(nlohmann::json{
        {"providerId", "orvanel"}, {"apiType", "anthropic"}, {"authenticationMode", "apiKey"}});
}

class AgentProcessCoreTest : public ::testing::Test {
  protected:
    void SetUp() override { qputenv("KESTO_LOG_DIR", QFile::encodeName(logs.path())); }
    void TearDown() override { qunsetenv("KESTO_LOG_DIR"); }
    QTemporaryDir sessions;
    QTemporaryDir logs;
};

TEST_F(AgentProcessCoreTest, ReachesReadyWithTheHostPidAndNoArgumentsAndStopsWithoutSignals) {
    AgentHarness harness;
    const auto started = await(harness.process.start(kAgent, sessions.path()));
    ASSERT_TRUE(started) << describe(started.error());
    EXPECT_EQ(harness.process.state(), State::ready());
    ASSERT_TRUE(harness.reaches(State::ready()));
    EXPECT_EQ(harness.states.front(), State::starting());
    EXPECT_EQ(harness.states.at(1), State::handshaking());
    EXPECT_EQ(harness.process.semanticServerDescriptors().size(), 6u);

    const pid_t pid = harness.process.processIdentifier().value();
    const auto environment = readProcFile(pid, "environ");
    EXPECT_NE(environment.find(std::string("KESTO_HOST_PID=") + std::to_string(::getpid()) + '\0'),
              std::string::npos);
    EXPECT_NE(environment.find("KESTO_SESSION_DIR=" + sessions.path().toStdString() + '\0'),
              std::string::npos);
    const auto commandLine = readProcFile(pid, "cmdline");
    EXPECT_EQ(commandLine, kAgent.toStdString() + '\0');
    EXPECT_TRUE(
        harness.hasDiagnostic("lifecycle", "Core process launched pid=" + std::to_string(pid)));

    // Other children of this process keep their statuses.
    QProcess sibling;
    sibling.start("/bin/sh", {"-c", "exit 7"});
    ASSERT_TRUE(sibling.waitForFinished(10000));
    EXPECT_EQ(sibling.exitCode(), 7);

    await(harness.process.stop());
    EXPECT_EQ(harness.process.state(), State::stopped());
    EXPECT_EQ(harness.countDiagnostics("lifecycle", "Core did not exit"), 0u);
    EXPECT_EQ(harness.countDiagnostics("lifecycle", "Core could not"), 0u);
    EXPECT_FALSE(harness.process.processIdentifier());
}

TEST_F(AgentProcessCoreTest, CredentialRequestsReachTheHandlerAndTheCoreErrorReachesTheCaller) {
    std::vector<std::array<std::string, 3>> asked;
    AgentProcessHandlers handlers;
    handlers.credential = [&](std::string provider, std::string session, std::string run) {
        asked.push_back({provider, session, run});
        return QtFuture::makeReadyFuture(std::optional<std::string>());
    };
    AgentHarness harness(handlers);
    ASSERT_TRUE(await(harness.process.start(kAgent, sessions.path())));
    const auto answer =
        await(harness.process.request("provider/orvanel/models", modelsParams(), 20s));
    ASSERT_FALSE(answer);
    const auto* payload = std::get_if<RPCErrorPayload>(&answer.error());
    ASSERT_NE(payload, nullptr) << describe(answer.error());
    EXPECT_EQ(payload->code, -32011);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0],
              (std::array<std::string, 3>{"orvanel", "provider_management", "model_catalog"}));
    // The diagnostic is delivered through the event loop, after the answer.
    EXPECT_TRUE(waitUntil(
        [&] { return harness.countDiagnostics("rpc", "Core request failed code=-32011") == 1; }));
}

TEST_F(AgentProcessCoreTest, CancelledAndTimedOutRequestsAreAbandonedQuietly) {
    // The credential handler never answers, so the core's request waits for the app.
    std::vector<std::shared_ptr<QPromise<std::optional<std::string>>>> unanswered;
    int asked = 0;
    AgentProcessHandlers handlers;
    handlers.credential = [&](std::string, std::string, std::string) {
        ++asked;
        auto promise = std::make_shared<QPromise<std::optional<std::string>>>();
        promise->start();
        unanswered.push_back(promise);
        return promise->future();
    };
    AgentHarness harness(handlers);
    ASSERT_TRUE(await(harness.process.start(kAgent, sessions.path())));

    support::CancellationToken token;
    auto cancelled = harness.process.request("provider/orvanel/models", modelsParams(), 20s, token);
    ASSERT_TRUE(waitUntil([&] { return asked == 1; }));
    token.cancel();
    const auto first = await(cancelled);
    ASSERT_FALSE(first);
    EXPECT_TRUE(std::holds_alternative<RequestCancelled>(first.error()));

    const auto timedOut =
        await(harness.process.request("provider/orvanel/models", modelsParams(), 200ms));
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(std::get<KestoError>(timedOut.error()),
              (KestoError{KestoError::Kind::requestTimedOut,
                          "Core request timed out: provider/orvanel/models"}));
    EXPECT_TRUE(
        waitUntil([&] { return harness.countDiagnostics("protocol", "Request timed out") == 1; }));

    // Both late answers (the core's -32006) are dropped without a word; a later request still
    // works.
    const auto later =
        await(harness.process.request("provider/orvanel/models", JSONValue::object(), 20s));
    EXPECT_FALSE(later);
    EXPECT_EQ(harness.countDiagnostics("protocol", "Ignored a late or unknown response"), 0u);
    EXPECT_EQ(harness.process.state(), State::ready());
}

TEST_F(AgentProcessCoreTest, RunStartParamsPassTheCoresChecks) {
    AgentHarness harness;
    ASSERT_TRUE(await(harness.process.start(kAgent, sessions.path())));
    RunRPCConfiguration configuration;
    configuration.sessionID = "S1";
    configuration.runID = "R1";
    configuration.model =
        JSONValue(nlohmann::json{{"providerId", "orvanel"},
                                 {"providerName", "Orvanel"},
                                 {"apiType", "anthropic"},
                                 {"endpoint", std::string(contract::kOrvanelGatewayBaseUrl)},
                                 {"modelId", "m"},
                                 {"contextWindowTokens", 128000},
                                 {"thinkingMode", "providerDefault"},
                                 {"reasoningEffort", "medium"},
                                 {"authenticationMode", "apiKey"},
                                 {"imageInputEnabled", false}});
    configuration.answerPreferences = AnswerPreferences::defaults().rpcValue();
    configuration.responseLanguage = "en";
    configuration.budget = JSONValue(nlohmann::json{
        {"maxWallTimeMs", 600000}, {"maxModelTurns", 40}, {"maxInputTokens", 1000000}});
    configuration.exploration = JSONValue(nlohmann::json{{"maxConcurrent", 4}});
    configuration.requestPolicy = JSONValue(nlohmann::json{
        {"requestTimeoutMs", 60000}, {"streamIdleTimeoutMs", 60000}, {"maxRequestRetries", 2}});
    const ScopeDescriptor none{"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", ScopeKind::none, "W1"};
    struct Case {
        std::string prompt;
        std::int64_t code;
        std::string description;
    };
    const Case cases[] = {
        // The core's reason is shown because it is the one this side knows for its code.
        {"", -32602, "Invalid params: prompt must not be empty"},
        // Valid params; the conversation does not exist.
        {"Why?", -32003, "Resource not found"},
    };
    for (const auto& c : cases) {
        const RunRPCRequest request{
            RunRPCRequest::Start{configuration, RunRPCRequest::newQueryMessageID(), c.prompt,
                                 JSONValue::array(), none.rpcValue()}};
        const auto answer =
            await(harness.process.request(request.method(), request.params(), request.timeout()));
        ASSERT_FALSE(answer) << c.prompt;
        const auto& payload = std::get<RPCErrorPayload>(answer.error());
        EXPECT_EQ(payload.code, c.code) << c.prompt;
        EXPECT_EQ(payload.errorDescription(), c.description) << c.prompt;
    }
}

TEST_F(AgentProcessCoreTest, MissingExecutableFailsAndALaterStartLaunches) {
    // Nothing to find: no program beside the tests, no variable, no build below this folder.
    QTemporaryDir empty;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(empty.path());
    const auto variable = qgetenv("KESTO_AGENT_PATH");
    qputenv("KESTO_AGENT_PATH", QFile::encodeName(empty.path()));
    AgentHarness harness;
    const auto missing = await(harness.process.start());
    QDir::setCurrent(previous);
    if (variable.isNull()) {
        qunsetenv("KESTO_AGENT_PATH");
    } else {
        qputenv("KESTO_AGENT_PATH", variable);
    }
    ASSERT_FALSE(missing);
    const std::string message =
        "kesto-agent is missing. Build the project or reinstall the application.";
    EXPECT_EQ(std::get<KestoError>(missing.error()),
              (KestoError{KestoError::Kind::processUnavailable, message}));
    EXPECT_EQ(harness.process.state(), State::failed(message));
    const auto started = await(harness.process.start(kAgent, sessions.path()));
    ASSERT_TRUE(started) << describe(started.error());
    EXPECT_EQ(harness.process.state(), State::ready());
}

}  // namespace
}  // namespace kesto
