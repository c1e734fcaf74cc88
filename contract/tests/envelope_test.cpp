// The request and notification envelopes, the handshake, request cancellation, the workspace
// access grant and the whole-message rule.

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;
using test_support::valid;

json request(const std::string& method, json params) {
    return {
        {"jsonrpc", "2.0"}, {"id", "shell:7"}, {"method", method}, {"params", std::move(params)}};
}

json initialize_params() {
    return {{"protocolVersions", {"0.39", "0.40"}},
            {"client", {{"name", "Kesto"}, {"version", "1.0"}}},
            {"maxMessageBytes", 16777216},
            {"capabilities", json::object()}};
}

TEST(RequestBase, IsAnOpenEnvelopeWithRequiredParams) {
    json envelope = request("ping", json::object());
    EXPECT_TRUE(valid("requestBase", envelope));
    envelope["result"] = 1;
    EXPECT_TRUE(valid("requestBase", envelope));

    const auto without = [](json value, const char* key) {
        value.erase(key);
        return value;
    };
    const auto with = [](json value, const char* key, json replacement) {
        value[key] = std::move(replacement);
        return value;
    };
    const json base = request("ping", json::object());
    EXPECT_FALSE(valid("requestBase", with(base, "id", 7)));
    EXPECT_FALSE(valid("requestBase", with(base, "id", "")));
    EXPECT_FALSE(valid("requestBase", with(base, "id", nullptr)));
    EXPECT_FALSE(valid("requestBase", with(base, "jsonrpc", "2")));
    EXPECT_FALSE(valid("requestBase", with(base, "method", "")));
    EXPECT_FALSE(valid("requestBase", with(base, "params", json::array())));
    EXPECT_FALSE(valid("requestBase", with(base, "params", nullptr)));
    EXPECT_FALSE(valid("requestBase", without(base, "params")));
}

TEST(Initialize, ParametersRule) {
    EXPECT_TRUE(valid("initializeRequest", request("initialize", initialize_params())));
    EXPECT_FALSE(valid("initializeRequest", request("Initialize", initialize_params())));

    struct Change {
        const char* what;
        const char* key;
        json value;
        bool accepted;
    };
    const Change changes[] = {
        {"only 0.39", "protocolVersions", {"0.39"}, false},
        {"no versions", "protocolVersions", json::array(), false},
        {"a number among the versions", "protocolVersions", {"0.40", 1}, false},
        {"0.40 alone", "protocolVersions", {"0.40"}, true},
        {"smallest frame limit", "maxMessageBytes", 1024, true},
        {"smallest frame limit as a double", "maxMessageBytes", 1024.0, true},
        {"frame limit too small", "maxMessageBytes", 1023, false},
        {"fractional frame limit", "maxMessageBytes", 1024.5, false},
        {"odd frame limit", "maxMessageBytes", 16777217, true},
        {"empty client texts", "client", {{"name", ""}, {"version", ""}}, true},
        {"client build", "client", {{"name", "K"}, {"version", "1"}, {"build", "7"}}, true},
        {"client extra key", "client", {{"name", "K"}, {"version", "1"}, {"arch", "x"}}, false},
        {"client without version", "client", {{"name", "K"}}, false},
        {"numeric locale", "locale", 1, false},
        {"empty locale", "locale", "", true},
        {"capabilities with content", "capabilities", {{"anything", {1, 2}}}, true},
        {"capabilities as an array", "capabilities", json::array(), false},
        {"an extra key", "trace", "off", false},
    };
    for (const Change& change : changes) {
        json params = initialize_params();
        params[change.key] = change.value;
        EXPECT_EQ(valid("initializeRequest", request("initialize", params)), change.accepted)
            << change.what;
    }
    json params = initialize_params();
    params.erase("capabilities");
    EXPECT_FALSE(valid("initializeRequest", request("initialize", params)));
}

TEST(Notifications, InitializedAndCancelAreClosedEnvelopes) {
    const json initialized = {
        {"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}};
    EXPECT_TRUE(valid("initializedNotification", initialized));
    json changed = initialized;
    changed["params"]["x"] = 1;
    EXPECT_FALSE(valid("initializedNotification", changed));
    changed = initialized;
    changed["id"] = "n1";
    EXPECT_FALSE(valid("initializedNotification", changed));
    changed = initialized;
    changed.erase("params");
    EXPECT_FALSE(valid("initializedNotification", changed));

    const auto cancel = [](json params) {
        return json{
            {"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", std::move(params)}};
    };
    EXPECT_TRUE(valid("cancelRequestNotification", cancel({{"id", "shell:7"}})));
    EXPECT_FALSE(valid("cancelRequestNotification", cancel({{"id", 7}})));
    EXPECT_FALSE(valid("cancelRequestNotification", cancel({{"id", ""}})));
    EXPECT_FALSE(valid("cancelRequestNotification", cancel(json::object())));
    EXPECT_FALSE(valid("cancelRequestNotification", cancel({{"id", "a"}, {"reason", "b"}})));
}

TEST(Grant, ExactlyOneAccessKind) {
    EXPECT_TRUE(valid("grant", json{{"kind", "nativePath"}}));
    EXPECT_TRUE(valid("grant", json{{"kind", "sandboxInherited"}}));
    EXPECT_FALSE(valid("grant", json{{"kind", "nativePath"}, {"bookmarkBase64", "AAAA"}}));
    EXPECT_FALSE(valid("grant", json{{"kind", "securityScopedBookmark"}}));
    EXPECT_FALSE(valid("grant", json{{"kind", "securityScopedBookmark"}, {"bookmarkBase64", ""}}));
    EXPECT_TRUE(
        valid("grant", json{{"kind", "securityScopedBookmark"}, {"bookmarkBase64", "not*b64"}}));
    EXPECT_FALSE(valid("grant", json{{"kind", "NativePath"}}));
    EXPECT_FALSE(valid("grant", json::object()));
}

TEST(WholeMessage, AcceptsExactlyTheContractsMessages) {
    EXPECT_TRUE(KAPContract::validate(request("initialize", initialize_params())));
    EXPECT_TRUE(KAPContract::validate(
        json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}}));
    EXPECT_TRUE(KAPContract::validate(
        json{{"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", {{"id", "r1"}}}}));

    // A well-formed envelope whose method the contract does not have.
    EXPECT_FALSE(KAPContract::validate(request("workspace/unknown", json::object())));
    // A notification with an "id" fits no notification, and no request either (no id rule fits).
    EXPECT_FALSE(KAPContract::validate(json{
        {"jsonrpc", "2.0"}, {"id", "n1"}, {"method", "initialized"}, {"params", json::object()}}));
    EXPECT_FALSE(KAPContract::validate(json::object()));
    EXPECT_FALSE(KAPContract::validate(json("initialize")));
}

TEST(Constants, ProtocolVersionAndGateway) {
    EXPECT_EQ(KAPContract::protocol_version, "0.40");
    EXPECT_EQ(kProtocolVersion, "0.40");
    EXPECT_EQ(kOrvanelGatewayBaseUrl.substr(0, 8), "https://");
}

}  // namespace
}  // namespace kesto::contract
