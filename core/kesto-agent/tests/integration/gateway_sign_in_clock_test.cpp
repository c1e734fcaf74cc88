// A browser sign-in attempt through the request server and the real provider services, against a
// fake gateway, with the clock that times the attempts moved by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-agent/server/server.h"
#include "kesto-agent/tests/support/server_services.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/testing/manual_clock.h"
#include "kesto-workspace/tests/support/temp_folder.h"
#include "orvanel-llm-provider/management.h"
#include "orvanel-llm-provider/tests/support/fake_gateway.h"

namespace kesto::agent::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvanel::testing::FakeGateway;

class SignInServer {
  public:
    SignInServer(const FakeGateway& gateway, std::shared_ptr<const support::Clock> clock)
        : state_(test_support::server_services(
              std::make_shared<core::test_support::FakeCoreRuntime>(),
              std::make_shared<workspace::UnavailableWorkspaceBackendFactory>(),
              std::make_shared<orvanel::OrvanelManagementState>(folder_.path() / "credentials",
                                                                gateway.endpoint(), orvanel::now_ms,
                                                                std::move(clock)))) {
        state_.lifecycle.state = protocol::LifecycleState::Ready;
    }

    json call(const std::string& method, json params) {
        protocol::RpcRequest request{"2.0", "r1", "provider/orvanel/" + method, std::move(params)};
        const auto response = server::dispatch_request(std::move(request), state_, nullptr, nullptr,
                                                       support::CancellationToken());
        return json::parse(protocol::RpcMessage::encode(response).value());
    }

  private:
    workspace::testing::TempFolder folder_;
    server::ServerState state_;
};

TEST(GatewaySignInClock, AnAttemptCanBePolledUntilThreeHundredSecondsAfterItsStart) {
    FakeGateway gateway;
    gateway.script("/v2/plugin/auth/state",
                   {FakeGateway::envelope({{"state", "s1"}, {"authUrl", gateway.endpoint()}})});
    gateway.script("/v2/plugin/auth/token", {FakeGateway::envelope(nullptr, 11217)});
    const auto clock = std::make_shared<support::testing::ManualClock>();
    SignInServer server(gateway, clock);

    const json started =
        server.call("oauth.start", {{"providerId", "gw"}, {"apiType", "anthropic"}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    EXPECT_EQ(started["result"]["expiresInSeconds"], 300);
    const json poll = {{"attemptId", started["result"]["attemptId"]}};

    const json pending = {{"state", "pending"}};
    const json expired = {{"category", "orvanelProvider"}, {"reason", "authorizationExpired"}};
    struct Step {
        std::chrono::milliseconds advance;  // from the step before
        json answer;                        // the result, or the error's data
        std::size_t token_polls;            // sent to the gateway so far
    };
    const Step steps[] = {
        {0ms, pending, 1},
        {299'999ms, pending, 2},  // pending polls put the attempt back with its first deadline
        {1ms, expired, 2},        // at 300 s the attempt ends without asking the gateway
        {0ms, expired, 2},        // and it is gone
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(&step - steps);
        clock->advance(step.advance);
        const json answer = server.call("oauth.poll", poll);
        if (answer.contains("result")) {
            EXPECT_EQ(answer["result"], step.answer);
        } else {
            EXPECT_EQ(answer["error"]["code"], -32007) << answer.dump();
            EXPECT_EQ(answer["error"]["data"], step.answer) << answer.dump();
        }
        EXPECT_EQ(gateway.count("/v2/plugin/auth/token"), step.token_polls);
    }
}

}  // namespace
}  // namespace kesto::agent::testing
