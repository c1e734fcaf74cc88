#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <thread>

#include "agent_driver.h"

namespace kesto::agent::testing {
namespace {

const nlohmann::json kParseError = nlohmann::json::parse(
    R"({"error":{"code":-32700,"message":"Parse error"},"id":"unknown","jsonrpc":"2.0"})");

nlohmann::json refusal(const std::string& id, const std::string& text) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32010}, {"message", text}}}};
}

TEST(AgentProcess, EndOfInputBeforeAnyFrameStopsCleanly) {
    AgentDriver agent;
    agent.close_stdin();
    auto status = agent.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, support::ExitStatus::exited(0)) << agent.standard_error();
    EXPECT_FALSE(agent.read_line(std::chrono::seconds(1)));
    // Standard error is collected by another thread: wait for the last line rather than look once.
    EXPECT_TRUE(agent.wait_for_standard_error("kesto-agent stopped cleanly"))
        << agent.standard_error();
    EXPECT_NE(agent.standard_error().find("kesto-agent starting"), std::string::npos);
}

TEST(AgentProcess, BadFramesAreAnsweredAndServingGoesOn) {
    AgentDriver agent;
    agent.write_line("this is not json");
    EXPECT_EQ(agent.read_frame(), kParseError);
    agent.write_line("\xff\xfe");
    EXPECT_EQ(agent.read_frame(), kParseError);
    agent.write_line(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
    EXPECT_EQ(agent.read_frame(), kParseError);
    agent.write_line(R"({"jsonrpc":"2.0","method":"no/such/notification"})");
    EXPECT_EQ(agent.request("p1", "ping"), refusal("p1", "Core has not accepted initialize"));
    EXPECT_TRUE(agent.wait_for_standard_error("protocol frame was not UTF-8"));
    EXPECT_TRUE(agent.wait_for_standard_error("protocol message rejected"));
}

TEST(AgentProcess, HandshakeNegotiatesTheFrameLimit) {
    AgentDriver agent;
    nlohmann::json before = agent.request("p0", "ping");
    EXPECT_EQ(before, refusal("p0", "Core has not accepted initialize"));

    nlohmann::json accepted = agent.request("init", "initialize",
                                            {{"protocolVersions", {"0.40"}},
                                             {"client", {{"name", "Kesto"}, {"version", "test"}}},
                                             {"maxMessageBytes", 100}});
    EXPECT_EQ(accepted["result"]["maxMessageBytes"], 1024) << accepted;
    EXPECT_EQ(agent.request("p1", "ping"), refusal("p1", "Core has not received initialized"));
    agent.write_line(R"({"jsonrpc":"2.0","method":"initialized"})");
    nlohmann::json pong = agent.request("p2", "ping");
    EXPECT_EQ(pong["result"]["status"], "ready") << pong;

    // A line over the negotiated limit is refused whole; the next one is served.
    agent.write_line(R"({"jsonrpc":"2.0","id":"big","method":"ping","params":")" +
                     std::string(1100, 'x') + "\"}");
    EXPECT_EQ(agent.read_frame(), kParseError);
    EXPECT_TRUE(agent.wait_for_standard_error("frame exceeded the negotiated limit"));
    EXPECT_EQ(agent.request("p3", "no/such")["error"]["code"], -32601);

    EXPECT_EQ(agent.request("s", "shutdown")["result"], nlohmann::json::object());
    EXPECT_EQ(agent.request("p4", "ping"), refusal("p4", "Core is shutting down"));
    agent.write_line(R"({"jsonrpc":"2.0","method":"exit"})");
    auto status = agent.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, support::ExitStatus::exited(0)) << agent.standard_error();
}

TEST(AgentProcess, AnOutputNobodyReadsEndsTheProcessWithStatusOne) {
    AgentDriver agent;
    // Every garbage line is answered; with nobody reading, the pipe and then the queue fill up.
    std::string garbage;
    for (int i = 0; i < 2000; ++i) garbage += "garbage\n";
    for (int round = 0; round < 5; ++round) {
        // The agent may stop reading once its output has failed; a refused write is expected then.
        (void)agent.process().write_stdin(garbage,
                                          support::Deadline::after(std::chrono::seconds(5)),
                                          support::CancellationToken::none());
    }
    auto status = agent.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status) << agent.standard_error();
    EXPECT_EQ(*status, support::ExitStatus::exited(1));
    EXPECT_TRUE(agent.wait_for_standard_error("kesto-agent fatal error")) << agent.standard_error();
}

}  // namespace
}  // namespace kesto::agent::testing

namespace kesto::agent::testing {
namespace {

TEST(AgentProcess, AnInvalidHostPidIsFatalBeforeAnythingIsWritten) {
    for (const char* value : {"0", "1", "abc", "-5"}) {
        AgentDriver agent({.environment = {{"KESTO_HOST_PID", value}}});
        auto status = agent.wait();
        ASSERT_TRUE(status) << value;
        EXPECT_EQ(*status, support::ExitStatus::exited(1)) << value;
        EXPECT_FALSE(agent.read_line(std::chrono::seconds(1))) << value;
        EXPECT_TRUE(agent.wait_for_standard_error("kesto-agent fatal error"))
            << agent.standard_error();
        EXPECT_TRUE(agent.wait_for_standard_error("KESTO_HOST_PID")) << agent.standard_error();
    }
}

// The host is a shell that starts the agent with its own process identifier and exits; the agent
// must notice and end with status 0 on its own.
TEST(AgentProcess, HostLossEndsTheProcessWithStatusZero) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    AgentDriver host({.environment = {{"AGENT", KESTO_AGENT_BINARY}},
                      .program = std::string("/bin/sh"),
                      .arguments = {"-c", "KESTO_HOST_PID=$$ \"$AGENT\" 0<&0 & echo $!; exit 0"}});
    auto line = host.read_line();
    ASSERT_TRUE(line) << host.standard_error();
    pid_t agent = static_cast<pid_t>(std::stol(*line));
    ASSERT_TRUE(host.wait());  // the host is gone; our stdin pipe keeps the agent's input open

    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t reaped = 0;
    while (reaped == 0 && std::chrono::steady_clock::now() < deadline) {
        reaped = ::waitpid(agent, &status, WNOHANG);
        if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(reaped, agent) << host.standard_error();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(host.wait_for_standard_error("host")) << host.standard_error();
}

}  // namespace
}  // namespace kesto::agent::testing

namespace kesto::agent::testing {
namespace {

// Every method of the protocol reaches its handler through the real binary: each request gets
// exactly one answer with its own id, and none of them is "Method not found".
TEST(AgentProcess, EveryMethodIsDispatchedToItsHandler) {
    AgentDriver agent;
    ASSERT_EQ(agent.handshake()["result"]["protocolVersion"], "0.40");
    const char* methods[] = {
        "agent/run.start",
        "agent/run.continue",
        "agent/run.cancel",
        "agent/query.revise",
        "agent/aside.start",
        "agent/aside.cancel",
        "session/create",
        "session/list",
        "session/read",
        "session/rename",
        "session/fork",
        "session/pinned.set",
        "session/archived.set",
        "agent/session.open",
        "agent/session.close",
        "session/review.list",
        "session/review.record",
        "session/review.update",
        "workspace/open",
        "workspace/overlay.update",
        "workspace/reference.resolve",
        "session/delete",
        "session/clear",
        "session/runActivity.read",
        "workspace/file.search",
        "workspace/content.search",
        "workspace/semantic.swiftPrepare",
        "workspace/semantic.rustRepairContext",
        "workspace/semantic.status",
        "workspace/semantic.prepare",
        "workspace/semantic.sync",
        "workspace/semantic.closeDocument",
        "workspace/semantic.checkCancel",
        "workspace/semantic.hover",
        "workspace/semantic.definition",
        "workspace/semantic.references",
        "workspace/semantic.implementations",
        "workspace/semantic.callHierarchy",
        "workspace/semantic.documentSymbols",
        "workspace/semantic.workspaceSymbols",
        "workspace/semantic.completion",
        "workspace/semantic.completionResolve",
        "workspace/semantic.signatureHelp",
        "workspace/semantic.formatting",
        "workspace/semantic.server.configure",
        "workspace/semantic.developmentContext",
        "workspace/developmentTrust.configure",
        "provider/orvanel/models",
        "provider/orvanel/oauth.start",
        "provider/orvanel/oauth.poll",
        "provider/orvanel/oauth.status",
        "provider/orvanel/oauth.logout",
        "workspace/close",
    };
    int n = 0;
    for (const char* method : methods) {
        const std::string id = "m" + std::to_string(++n);
        nlohmann::json answer = agent.request(id, method, nlohmann::json::object());
        ASSERT_TRUE(answer.is_object()) << method;
        EXPECT_NE(answer.value("/error/code"_json_pointer, 0), -32601) << method << ": " << answer;
    }
    nlohmann::json unknown = agent.request("u", "agent/run.Start");
    EXPECT_EQ(unknown["error"]["code"], -32601);
    EXPECT_EQ(unknown["error"]["data"]["method"], "agent/run.Start");

    // With nothing stored, the sign-in status is a plain "signed out"; without a reachable
    // secret store it is that store's failure, never a guess.
    nlohmann::json status = agent.request("s", "provider/orvanel/oauth.status",
                                          {{"providerId", "orvanel"}, {"apiType", "anthropic"}});
    if (status.contains("error")) {
        EXPECT_EQ(status["error"]["data"]["reason"], "credentialStorage") << status;
    } else {
        EXPECT_EQ(status["result"],
                  nlohmann::json::parse(R"({"authenticated":false,"expiresAtMs":null})"))
            << status;
    }
}

}  // namespace
}  // namespace kesto::agent::testing

namespace kesto::agent::testing {
namespace {

const nlohmann::json kModelsWithApiKey = {
    {"providerId", "orvanel"}, {"apiType", "anthropic"}, {"authenticationMode", "apiKey"}};

// Reads frames until the reverse request of the agent arrives.
nlohmann::json read_host_request(AgentDriver& agent) {
    for (;;) {
        nlohmann::json frame = agent.read_frame();
        if (frame.is_null() || frame.contains("method")) return frame;
    }
}

TEST(AgentProcess, ReverseRequestsWaitForTheHostAndCanBeCancelled) {
    AgentDriver agent;
    agent.handshake();

    // The catalog asks the host for the provider's key; the host answers with an error.
    agent.write_line(nlohmann::json{{"jsonrpc", "2.0"},
                                    {"id", "a"},
                                    {"method", "provider/orvanel/models"},
                                    {"params", kModelsWithApiKey}}
                         .dump());
    nlohmann::json first = read_host_request(agent);
    EXPECT_EQ(first["method"], "host/credential.get") << first;
    EXPECT_EQ(first["id"], "core:1");
    agent.write_line(
        R"({"jsonrpc":"2.0","id":"core:1","error":{"code":-32000,"message":"no key"}})");
    nlohmann::json refused = agent.read_frame();
    EXPECT_EQ(refused["id"], "a");
    EXPECT_TRUE(refused.contains("error")) << refused;

    // A second one waits; its identifier cannot be reused meanwhile, and cancelling ends it.
    agent.write_line(nlohmann::json{{"jsonrpc", "2.0"},
                                    {"id", "b"},
                                    {"method", "provider/orvanel/models"},
                                    {"params", kModelsWithApiKey}}
                         .dump());
    nlohmann::json second = read_host_request(agent);
    EXPECT_EQ(second["id"], "core:2") << second;
    agent.write_line(nlohmann::json{{"jsonrpc", "2.0"},
                                    {"id", "b"},
                                    {"method", "workspace/file.search"},
                                    {"params", nlohmann::json::object()}}
                         .dump());
    EXPECT_EQ(
        agent.read_frame(),
        nlohmann::json::parse(
            R"({"error":{"code":-32010,"message":"Request ID is already active"},"id":"b","jsonrpc":"2.0"})"));
    agent.write_line(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":"b"}})");
    EXPECT_EQ(
        agent.read_frame(),
        nlohmann::json::parse(
            R"({"error":{"code":-32006,"message":"Request cancelled"},"id":"b","jsonrpc":"2.0"})"));
}

}  // namespace
}  // namespace kesto::agent::testing
