// Run start, continuation, revision, cancel and aside requests, with the model selection, token
// pricing and run budget.

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;
using test_support::request;

json model() {
    return {{"providerId", "local"},
            {"providerName", "Local"},
            {"apiType", "openai"},
            {"endpoint", "http://127.0.0.1:8080/v1"},
            {"modelId", "m"},
            {"contextWindowTokens", 128000},
            {"thinkingMode", "providerDefault"},
            {"reasoningEffort", "providerDefault"},
            {"authenticationMode", "apiKey"},
            {"imageInputEnabled", false}};
}

json common(json params) {
    params.update(json{
        {"sessionId", "s1"},
        {"runId", "run-1"},
        {"overlayGeneration", 0},
        {"model", model()},
        {"answerPreferences",
         {{"evidenceDepth", "quick"},
          {"verbosity", "concise"},
          {"register", "plain"},
          {"visualization", "automatic"}}},
        {"workspaceWriteEnabled", false},
        {"responseLanguage", "en"},
        {"recordLlmLog", false},
        {"requestPolicy",
         {{"requestTimeoutMs", 60000}, {"streamIdleTimeoutMs", 30000}, {"maxRequestRetries", 2}}},
        {"exploration", {{"maxConcurrent", 2}}}});
    return params;
}

json start_params() {
    return common({{"queryMessageId", "q_1"},
                   {"prompt", "Explain"},
                   {"imageInputs", json::array()},
                   {"scope", {{"type", "workspace"}, {"workspaceId", "ws"}}}});
}

json continue_params() {
    return common({{"controlId", "c_1"}, {"interruptedRunId", "run-0"}});
}

json revise_params() {
    return common({{"queryMessageId", "q_2"}, {"targetMessageId", "turn-1"}, {"prompt", "Again"}});
}

bool start(const json& params) {
    return KAPContract::validate(request("agent/run.start", params), "runStartRequest");
}

bool with_model(json selection) {
    json params = start_params();
    params["model"] = std::move(selection);
    return start(params);
}

json model_with(std::initializer_list<std::pair<const char*, json>> changes) {
    json selection = model();
    for (const auto& [key, value] : changes) selection[key] = value;
    return selection;
}

TEST(RunRequests, EachRequestHasItsOwnKeys) {
    EXPECT_TRUE(start(start_params()));
    EXPECT_TRUE(KAPContract::validate(request("agent/run.start", start_params())));
    EXPECT_TRUE(KAPContract::validate(request("agent/run.continue", continue_params()),
                                      "runContinuationStartRequest"));
    EXPECT_TRUE(KAPContract::validate(request("agent/query.revise", revise_params()),
                                      "queryRevisionStartRequest"));

    json continuation = continue_params();
    continuation["prompt"] = "x";
    EXPECT_FALSE(KAPContract::validate(request("agent/run.continue", continuation),
                                       "runContinuationStartRequest"));
    continuation = continue_params();
    continuation["scope"] = {{"type", "none"}, {"workspaceId", "ws"}};
    EXPECT_FALSE(KAPContract::validate(request("agent/run.continue", continuation),
                                       "runContinuationStartRequest"));
    json revision = revise_params();
    revision.erase("targetMessageId");
    EXPECT_FALSE(KAPContract::validate(request("agent/query.revise", revision),
                                       "queryRevisionStartRequest"));
    revision = revise_params();
    revision["prompt"] = "";
    EXPECT_FALSE(KAPContract::validate(request("agent/query.revise", revision),
                                       "queryRevisionStartRequest"));

    // The method and the parameters must both be the start request's.
    EXPECT_FALSE(
        KAPContract::validate(request("agent/run.continue", start_params()), "runStartRequest"));
    EXPECT_FALSE(start(continue_params()));
}

TEST(RunRequests, StartParameters) {
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const json image = {{"attachmentId", "i"}, {"mediaType", "image/png"},
                        {"width", 1},          {"height", 1},
                        {"byteSize", 1},       {"sha256", std::string(64, 'a')},
                        {"dataBase64", "AAAA"}};
    const Case cases[] = {
        {"prompt", "", false},
        {"imageInputs", json::array({image, image, image, image}), true},
        {"imageInputs", json::array({image, image, image, image, image}), false},
        {"overlayGeneration", -1, false},
        {"overlayGeneration", 0.5, false},
        {"responseLanguage", "de", false},
        {"budget", json::object(), true},
        {"budget",
         {{"maxWallTimeMs", 3600000}, {"maxModelTurns", 0}, {"maxInputTokens", 10000000}},
         true},
        {"budget", {{"maxWallTimeMs", 3600001}}, false},
        {"budget", {{"maxModelTurns", 1001}}, false},
        {"budget", {{"maxSubagents", 1}}, false},
        {"controlId", "c_1", false},
    };
    for (const Case& c : cases) {
        json params = start_params();
        params[c.key] = c.value;
        EXPECT_EQ(start(params), c.accepted) << c.key << " " << c.value.dump();
    }
}

TEST(RunRequests, WritingRunsNeedWritableScopes) {
    json params = start_params();
    params["scope"] = {{"type", "gitComparison"}, {"workspaceId", "ws"}};
    EXPECT_TRUE(start(params));
    params["workspaceWriteEnabled"] = true;
    EXPECT_FALSE(start(params));
    params["scope"] = {{"type", "set"},
                       {"workspaceId", "ws"},
                       {"items", {{{"type", "gitComparison"}, {"workspaceId", "ws"}}}}};
    EXPECT_FALSE(start(params));
    params["scope"] = {{"type", "file"}, {"workspaceId", "ws"}, {"path", "a"}};
    EXPECT_TRUE(start(params));
}

TEST(ModelSelection, KeysAndBounds) {
    EXPECT_TRUE(with_model(model()));
    EXPECT_FALSE(with_model(model_with({{"providerId", std::string(201, 'p')}})));
    EXPECT_FALSE(with_model(model_with({{"providerName", std::string(101, 'p')}})));
    EXPECT_TRUE(with_model(model_with({{"providerName", std::string(100, 'p')}})));
    EXPECT_FALSE(with_model(model_with({{"endpoint", std::string(2049, 'e')}})));
    EXPECT_FALSE(with_model(model_with({{"contextWindowTokens", 4095}})));
    EXPECT_TRUE(with_model(model_with({{"contextWindowTokens", 4096}})));
    EXPECT_TRUE(with_model(model_with({{"contextWindowTokens", 10000000}})));
    EXPECT_FALSE(with_model(model_with({{"contextWindowTokens", 10000001}})));
    json selection = model();
    selection.erase("providerName");
    selection["providerMode"] = "custom";
    EXPECT_FALSE(with_model(selection));

    const json pricing = {{"inputMicrousdPerMillion", 1000000000000},
                          {"cacheReadMicrousdPerMillion", 0},
                          {"cacheWriteMicrousdPerMillion", 0},
                          {"outputMicrousdPerMillion", 5}};
    EXPECT_TRUE(with_model(model_with({{"tokenPricing", pricing}})));
    json over = pricing;
    over["outputMicrousdPerMillion"] = 1000000000001;
    EXPECT_FALSE(with_model(model_with({{"tokenPricing", over}})));
    json missing = pricing;
    missing.erase("cacheWriteMicrousdPerMillion");
    EXPECT_FALSE(with_model(model_with({{"tokenPricing", missing}})));
}

TEST(ModelSelection, GatewayAndReasoningRules) {
    const std::string gateway(kOrvanelGatewayBaseUrl);
    const auto signed_in = [](const std::string& endpoint, const char* api) {
        return model_with(
            {{"authenticationMode", "oauth"}, {"endpoint", endpoint}, {"apiType", api}});
    };
    EXPECT_TRUE(with_model(signed_in(gateway, "anthropic")));
    EXPECT_TRUE(with_model(signed_in(gateway + "/", "openaiResponses")));
    EXPECT_FALSE(with_model(signed_in(gateway + "//", "anthropic")));
    EXPECT_FALSE(with_model(signed_in("https://models.example.com", "anthropic")));
    EXPECT_FALSE(with_model(signed_in(gateway, "openai")));
    EXPECT_FALSE(with_model(model_with({{"endpoint", gateway}, {"apiType", "openai"}})));

    const auto anthropic = [](const char* effort) {
        return model_with({{"apiType", "anthropic"}, {"reasoningEffort", effort}});
    };
    EXPECT_TRUE(with_model(anthropic("high")));
    for (const char* effort : {"xhigh", "max", "none", "minimal"}) {
        EXPECT_FALSE(with_model(anthropic(effort))) << effort;
    }
    EXPECT_TRUE(
        with_model(model_with({{"apiType", "openaiResponses"}, {"reasoningEffort", "max"}})));
    EXPECT_TRUE(with_model(model_with({{"apiType", "openai"}, {"thinkingMode", "enabled"}})));
    EXPECT_FALSE(with_model(model_with(
        {{"apiType", "openai"}, {"thinkingMode", "enabled"}, {"reasoningEffort", "low"}})));
    EXPECT_FALSE(with_model(model_with({{"apiType", "anthropic"}, {"thinkingMode", "disabled"}})));
}

TEST(RunControl, CancelAndAsides) {
    const auto valid = [](const char* definition, const char* method, json params) {
        return KAPContract::validate(request(method, std::move(params)), definition);
    };
    EXPECT_TRUE(valid("runCancelRequest", "agent/run.cancel",
                      {{"sessionId", "s"}, {"runId", "r"}, {"reason", ""}}));
    EXPECT_FALSE(
        valid("runCancelRequest", "agent/run.cancel", {{"sessionId", "s"}, {"runId", "r"}}));

    const json aside = {{"workspaceId", "w"},
                        {"sessionId", "s"},
                        {"asideId", std::string(100, 'a')},
                        {"prompt", std::string(32768, 'p')}};
    EXPECT_TRUE(valid("asideStartRequest", "agent/aside.start", aside));
    json changed = aside;
    changed["prompt"] = std::string(32769, 'p');
    EXPECT_FALSE(valid("asideStartRequest", "agent/aside.start", changed));
    changed = aside;
    changed["asideId"] = std::string(101, 'a');
    EXPECT_FALSE(valid("asideStartRequest", "agent/aside.start", changed));
    EXPECT_TRUE(
        valid("asideCancelRequest", "agent/aside.cancel", {{"sessionId", "s"}, {"asideId", "a"}}));
    EXPECT_FALSE(
        valid("asideCancelRequest", "agent/aside.cancel", {{"sessionId", "s"}, {"asideId", ".."}}));
}

}  // namespace
}  // namespace kesto::contract
