#include "kesto-agent/server/handshake.h"

#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/tests/support/server_services.h"
#include "kesto-protocol/rpc.h"

namespace kesto::agent::server {
namespace {

using nlohmann::json;
using protocol::LifecycleState;

json initialize(ServerState& state, json params) {
    protocol::RpcRequest request{"2.0", "init", "initialize", std::move(params)};
    auto encoded = protocol::RpcMessage::encode(handle_initialize(state, std::move(request)));
    return json::parse(encoded.value());
}

json params_with(std::uint64_t max_message_bytes = 100'000) {
    return {{"protocolVersions", {"0.40"}},
            {"client", {{"name", "Kesto"}, {"version", "1.2"}, {"build", "7"}}},
            {"locale", "en"},
            {"maxMessageBytes", max_message_bytes}};
}

void set_state(ServerState& state, LifecycleState to) {
    std::unique_lock guard(state.lock);
    state.lifecycle.state = to;
}

// Written out from the protocol's description of the capabilities, not from the code.
const json kCapabilities = json::parse(R"({
  "streaming": true,
  "plainTextResults": true,
  "exploration": {"maxConcurrent": 8, "maxBatchChildren": 16, "readOnly": true,
                  "recursive": false, "defaultTranscript": true, "liveProgress": true},
  "modelApiTypes": ["openai", "openaiResponses", "anthropic"],
  "modelAuthenticationModes": ["apiKey", "oauth"],
  "builtInModelProviders": {"orvanel": {"endpoint": "https://gateway.orvanel.com",
                                        "apiTypes": ["openaiResponses", "anthropic"],
                                        "authenticationModes": ["apiKey", "oauth"]}},
  "workspaceBackends": ["localFs"],
  "workspaceGrantKinds": ["nativePath"],
  "workspaceFileSearch": {"fuzzy": true, "cancellation": true, "maxResults": 100},
  "workspaceContentSearch": {"literal": true, "regex": true, "caseModes": true, "wholeWord": true,
                             "pathFilters": true, "smartCase": true, "cancellation": true,
                             "maxResults": 1000},
  "workspaceReferenceResolution": true,
  "semanticNavigation": {
    "languages": ["c", "cpp", "go", "javascript", "javascriptreact", "objective-c",
                  "objective-cpp", "python", "rust", "swift", "typescript", "typescriptreact"],
    "servers": [
      {"id": "sourcekit-lsp", "displayName": "SourceKit-LSP", "languageIds": ["swift"],
       "managedInstallSupported": false},
      {"id": "rust-analyzer", "displayName": "rust-analyzer", "languageIds": ["rust"],
       "managedInstallSupported": true},
      {"id": "clangd", "displayName": "clangd",
       "languageIds": ["c", "cpp", "objective-c", "objective-cpp"],
       "managedInstallSupported": false},
      {"id": "pyright", "displayName": "Pyright", "languageIds": ["python"],
       "managedInstallSupported": false},
      {"id": "typescript-language-server", "displayName": "TypeScript Language Server",
       "languageIds": ["javascript", "javascriptreact", "typescript", "typescriptreact"],
       "managedInstallSupported": false},
      {"id": "gopls", "displayName": "gopls", "languageIds": ["go"],
       "managedInstallSupported": false}
    ],
    "definition": true, "references": true, "implementations": true, "callHierarchy": true,
    "readingLanguages": ["rust", "swift"],
    "rustDependencyRepairContext": true,
    "editorDevelopment": true,
    "developmentLanguages": ["rust", "swift"],
    "workspaceDevelopmentTrust": true,
    "completion": true, "completionResolve": true, "signatureHelp": true, "formatting": true,
    "diagnostics": true, "checkCancellation": true,
    "documentSymbols": true, "hover": true, "workspaceSymbols": true,
    "prewarm": true, "overlaySync": true, "cancellation": true, "textSearchFallback": true
  },
  "queryRevision": {"appendOnly": true, "preservesStartingContext": true, "truncatesSuffix": true},
  "runContinuation": {"latestRunRuntimeNoticeOnly": true, "preservesCompletedObservations": true,
                      "typedControl": true, "coreOwnedContent": true},
  "answerPreferences": {"evidenceDepth": ["quick", "balanced", "deep"],
                        "verbosity": ["concise", "balanced", "detailed"],
                        "register": ["adaptive", "plain", "technical"],
                        "visualization": ["automatic", "prefer", "avoid"]},
  "workspaceAgentAccess": {"defaultMode": "readOnly", "runScopedTextMutation": true,
                           "mutationCapabilities": ["replaceText", "createFile", "deleteFile"]},
  "sessionStore": {"owner": "core", "format": "jsonl", "storageVersion": 12,
                   "eventSchemaVersion": 14, "sessionFork": true, "sideQuestions": true},
  "imageInput": {"transport": "inlineBase64", "formats": ["image/png", "image/jpeg"],
                 "maximumCount": 4, "maximumTotalBytes": 10485760},
  "bufferOverlay": {"fullText": true, "replace": true, "delta": true}
})");

TEST(Handshake, AcceptedInitializeAnswersTheIdentityTheLimitAndTheFixedCapabilities) {
    ServerState state{test_support::server_services()};
    json answer = initialize(state, params_with(2000));
    ASSERT_TRUE(answer.contains("result")) << answer;
    EXPECT_EQ(answer["result"]["capabilities"].dump(), kCapabilities.dump());

    answer["result"].erase("capabilities");
    EXPECT_EQ(
        answer.dump(),
        R"({"id":"init","jsonrpc":"2.0","result":{"maxMessageBytes":2000,"protocolVersion":"0.40","server":{"build":null,"name":"kesto-agent","version":"0.1.0"}}})");
    EXPECT_EQ(state.state(), LifecycleState::InitializeAccepted);
    EXPECT_EQ(state.frame_limit(), 2000u);
}

TEST(Handshake, TheClientsCapabilitiesNeverChangeTheAnswer) {
    const std::optional<json> announced_cases[] = {
        std::nullopt, json(nullptr), json::array({"streaming"}), json("all"),
        json{{"streaming", false}, {"exploration", {{"maxConcurrent", 1}}}}};
    for (const auto& announced : announced_cases) {
        SCOPED_TRACE(announced ? announced->dump() : "absent");
        ServerState state{test_support::server_services()};
        json params = params_with();
        if (announced) params["capabilities"] = *announced;
        const json answer = initialize(state, params);
        ASSERT_TRUE(answer.contains("result")) << answer;
        EXPECT_EQ(answer["result"]["capabilities"].dump(), kCapabilities.dump());
    }
}

TEST(Handshake, TheRequestedFrameLimitIsClampedNeverRefused) {
    const struct {
        std::uint64_t requested;
        std::uint64_t negotiated;
    } cases[] = {
        {0, 1024},
        {1, 1024},
        {1023, 1024},
        {1024, 1024},
        {1025, 1025},
        {16'777'216, 16'777'216},
        {16'777'217, 16'777'216},
        {UINT64_MAX, 16'777'216},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        ServerState state{test_support::server_services()};
        const json answer = initialize(state, params_with(c.requested));
        EXPECT_EQ(answer["result"]["maxMessageBytes"], c.negotiated) << answer;
        EXPECT_EQ(state.frame_limit(), c.negotiated);
    }
}

TEST(Handshake, OnlyTheExactVersionTextIsAcceptedAndAMismatchRejects) {
    const std::vector<json> accepted = {json{"0.40"}, json{"0.39", "0.40"}, json{"0.40", "0.40"},
                                        json{"1.0", "0.40", "0.41"}};
    for (const json& versions : accepted) {
        SCOPED_TRACE(versions.dump());
        ServerState state{test_support::server_services()};
        json params = params_with();
        params["protocolVersions"] = versions;
        EXPECT_TRUE(initialize(state, params).contains("result"));
        EXPECT_EQ(state.state(), LifecycleState::InitializeAccepted);
    }

    const std::vector<json> refused = {json::array(), json{" 0.40"}, json{"0.40 "}, json{"0.4"},
                                       json{"0.400"}, json{"00.40"}, json{"0,40"},  json{"0.39"}};
    for (const json& versions : refused) {
        SCOPED_TRACE(versions.dump());
        ServerState state{test_support::server_services()};
        json params = params_with();
        params["protocolVersions"] = versions;
        EXPECT_EQ(
            initialize(state, params).dump(),
            R"({"error":{"code":-32001,"data":{"supported":["0.40"]},"message":"Protocol version mismatch"},"id":"init","jsonrpc":"2.0"})");
        EXPECT_EQ(state.state(), LifecycleState::Rejected);
        EXPECT_EQ(state.frame_limit(), kDefaultMaxMessageBytes);
        // Rejected is final for the handshake.
        EXPECT_EQ(initialize(state, params_with())["error"]["code"], -32010);
    }
}

TEST(Handshake, UnreadableParamsAreInvalidAndReject) {
    const struct {
        json params;
        std::string_view reason;
    } cases[] = {
        {nullptr, "invalid type: null, expected struct InitializeParams"},
        {json{{"client", {{"name", "K"}, {"version", "1"}}}}, "missing field `protocolVersions`"},
        {json::array({json::array({"0.40"}), {"K", "1"}}),
         "invalid length 3, expected struct InitializeParams with 5 elements"},
        {[] {
             json p = params_with();
             p["maxMessageBytes"] = -1;
             return p;
         }(),
         "invalid value: integer `-1`, expected usize"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        ServerState state{test_support::server_services()};
        const json answer = initialize(state, c.params);
        EXPECT_EQ(answer["error"]["code"], -32602) << answer;
        EXPECT_EQ(answer["error"]["message"], "Invalid params");
        EXPECT_EQ(answer["error"]["data"]["reason"], c.reason);
        EXPECT_EQ(state.state(), LifecycleState::Rejected);
        EXPECT_EQ(initialize(state, params_with())["error"]["message"],
                  "Initialize is not valid in the current lifecycle state");
    }
}

TEST(Handshake, InitializeOutsideNewIsRefusedAndChangesNothing) {
    for (LifecycleState from : {LifecycleState::InitializeAccepted, LifecycleState::Ready,
                                LifecycleState::ShuttingDown, LifecycleState::Rejected}) {
        SCOPED_TRACE(static_cast<int>(from));
        ServerState state{test_support::server_services()};
        set_state(state, from);
        // Checked before the params are read: even unreadable params get the lifecycle answer.
        for (const json& params : {params_with(5000), json(nullptr)}) {
            EXPECT_EQ(
                initialize(state, params).dump(),
                R"({"error":{"code":-32010,"message":"Initialize is not valid in the current lifecycle state"},"id":"init","jsonrpc":"2.0"})");
        }
        EXPECT_EQ(state.state(), from);
        EXPECT_EQ(state.frame_limit(), kDefaultMaxMessageBytes);
    }

    ServerState accepted{test_support::server_services()};
    initialize(accepted, params_with(3000));
    initialize(accepted, params_with(9000));
    EXPECT_EQ(accepted.state(), LifecycleState::InitializeAccepted);
    EXPECT_EQ(accepted.frame_limit(), 3000u);
}

TEST(Handshake, OfManyConcurrentInitializeRequestsExactlyOneIsAccepted) {
    constexpr int kCallers = 16;
    ServerState state{test_support::server_services()};
    std::latch start(kCallers);
    std::vector<json> answers(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            start.arrive_and_wait();
            answers[i] = initialize(state, params_with(2000 + static_cast<std::uint64_t>(i)));
        });
    }
    for (auto& caller : callers) caller.join();

    int accepted = 0;
    std::uint64_t accepted_limit = 0;
    for (const json& answer : answers) {
        if (answer.contains("result")) {
            ++accepted;
            accepted_limit = answer["result"]["maxMessageBytes"];
        } else {
            EXPECT_EQ(answer["error"]["code"], -32010) << answer;
        }
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(state.frame_limit(), accepted_limit);
    EXPECT_EQ(state.state(), LifecycleState::InitializeAccepted);
}

TEST(Lifecycle, InitializedAcceptsOnlyAfterInitializeAndOtherwiseRejects) {
    const struct {
        LifecycleState from;
        std::optional<LifecycleState> refused_with;
        LifecycleState to;
    } cases[] = {
        {LifecycleState::InitializeAccepted, std::nullopt, LifecycleState::Ready},
        {LifecycleState::New, LifecycleState::New, LifecycleState::Rejected},
        {LifecycleState::Ready, LifecycleState::Ready, LifecycleState::Rejected},
        {LifecycleState::Rejected, LifecycleState::Rejected, LifecycleState::Rejected},
        {LifecycleState::ShuttingDown, LifecycleState::ShuttingDown, LifecycleState::ShuttingDown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.from));
        ServerState state{test_support::server_services()};
        set_state(state, c.from);
        EXPECT_EQ(lifecycle::accept_initialized(state), c.refused_with);
        EXPECT_EQ(state.state(), c.to);
    }
}

TEST(Lifecycle, TheHandshakeEndToEndAndASecondInitializedRejects) {
    ServerState state{test_support::server_services()};
    ASSERT_TRUE(initialize(state, params_with()).contains("result"));
    EXPECT_EQ(lifecycle::accept_initialized(state), std::nullopt);
    EXPECT_EQ(state.state(), LifecycleState::Ready);
    EXPECT_EQ(lifecycle::accept_initialized(state), LifecycleState::Ready);
    EXPECT_EQ(state.state(), LifecycleState::Rejected);
    // The negotiated limit stays what was agreed.
    EXPECT_EQ(state.frame_limit(), 100'000u);
}

TEST(Lifecycle, ShutdownLeavesEveryStateShuttingDown) {
    for (LifecycleState from :
         {LifecycleState::New, LifecycleState::InitializeAccepted, LifecycleState::Ready,
          LifecycleState::ShuttingDown, LifecycleState::Rejected}) {
        ServerState state{test_support::server_services()};
        set_state(state, from);
        lifecycle::begin_shutdown(state);
        EXPECT_EQ(state.state(), LifecycleState::ShuttingDown);
    }
}

}  // namespace
}  // namespace kesto::agent::server
