// Provider management requests of the maker's gateway, document symbols and Rust dependency
// repair contexts.

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;
using test_support::request;
using test_support::valid;

TEST(ProviderRequests, ParametersAndMethods) {
    const json provider = {{"providerId", "gateway"}, {"apiType", "anthropic"}};
    EXPECT_TRUE(valid("orvanelProviderParams", provider));
    EXPECT_FALSE(valid("orvanelProviderParams", json{{"providerId", "g"}, {"apiType", "openai"}}));
    EXPECT_FALSE(
        valid("orvanelProviderParams", json{{"providerId", "g"}, {"apiType", "Anthropic"}}));
    EXPECT_TRUE(valid("orvanelProviderParams",
                      json{{"providerId", std::string(200, 'p')}, {"apiType", "anthropic"}}));
    EXPECT_FALSE(valid("orvanelProviderParams",
                       json{{"providerId", std::string(201, 'p')}, {"apiType", "anthropic"}}));
    EXPECT_FALSE(
        valid("orvanelProviderParams", json{{"providerId", ""}, {"apiType", "anthropic"}}));
    json with_mode = provider;
    with_mode["authenticationMode"] = "oauth";
    EXPECT_FALSE(valid("orvanelProviderParams", with_mode));
    EXPECT_TRUE(valid("orvanelModelsRequest", request("provider/orvanel/models", with_mode)));
    EXPECT_FALSE(valid("orvanelModelsRequest", request("provider/orvanel/models", provider)));

    EXPECT_TRUE(valid("orvanelOAuthPollRequest",
                      request("provider/orvanel/oauth.poll", {{"attemptId", "a"}})));
    EXPECT_FALSE(
        valid("orvanelOAuthPollRequest",
              request("provider/orvanel/oauth.poll", {{"attemptId", "a"}, {"providerId", "g"}})));

    const json start = request("provider/orvanel/oauth.start", provider);
    EXPECT_FALSE(valid("orvanelOAuthStatusRequest", start));
    EXPECT_TRUE(valid("orvanelOAuthStartRequest", start));
    json with_meta = start;
    with_meta["meta"] = {{"trace", 1}};
    EXPECT_TRUE(valid("orvanelOAuthStartRequest", with_meta));
    EXPECT_TRUE(
        valid("orvanelOAuthLogoutRequest", request("provider/orvanel/oauth.logout", provider)));
    EXPECT_TRUE(KAPContract::validate(request("provider/orvanel/oauth.status", provider)));
}

json range() {
    return {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 2}, {"character", 1}}}};
}

json symbol(json children = json::array()) {
    return {{"name", ""},
            {"kind", ""},
            {"detail", nullptr},
            {"range", range()},
            {"selectionRange", range()},
            {"children", std::move(children)}};
}

json symbols_result() {
    return {
        {"serverId", "rust-analyzer"}, {"sessionGeneration", 1},
        {"truncated", false},          {"overlayGeneration", 0},
        {"path", "src/lib.rs"},        {"revision", {{"kind", "bufferRevision"}, {"value", 12}}},
        {"hierarchical", true},        {"symbols", json::array({symbol()})}};
}

TEST(DocumentSymbols, SymbolTrees) {
    EXPECT_TRUE(valid("documentSymbol", symbol()));
    json without_detail = symbol();
    without_detail.erase("detail");
    EXPECT_FALSE(valid("documentSymbol", without_detail));

    json children = json::array();
    for (int i = 0; i < 1000; ++i) children.push_back(symbol());
    EXPECT_TRUE(valid("documentSymbol", symbol(children)));
    children.push_back(symbol());
    EXPECT_FALSE(valid("documentSymbol", symbol(children)));

    json deep = symbol();
    deep["name"] = std::string(257, 'n');
    json result = symbols_result();
    result["symbols"] = json::array({symbol({symbol({symbol({deep})})})});
    EXPECT_FALSE(valid("documentSymbolsResult", result));
    deep["name"] = std::string(256, 'n');
    result["symbols"] = json::array({symbol({symbol({symbol({deep})})})});
    EXPECT_TRUE(valid("documentSymbolsResult", result));
}

TEST(DocumentSymbols, Result) {
    EXPECT_TRUE(valid("documentSymbolsResult", symbols_result()));
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"sessionGeneration", 0, false},
        {"overlayGeneration", 0, true},
        {"serverId", "clangd", false},
        {"revision", {{"kind", "contentHash"}, {"value", "sha256:" + std::string(64, '0')}}, true},
        {"revision", {{"kind", "buffer"}, {"value", 1}}, false},
        {"path", "", false},
    };
    for (const Case& c : cases) {
        json value = symbols_result();
        value[c.key] = c.value;
        EXPECT_EQ(valid("documentSymbolsResult", value), c.accepted)
            << c.key << " " << c.value.dump();
    }
    json value = symbols_result();
    value.erase("revision");
    EXPECT_FALSE(valid("documentSymbolsResult", value));
}

TEST(RustDependencyRepair, InputsAndContext) {
    EXPECT_TRUE(valid("rustDependencyRepairInput",
                      json{{"path", "Cargo.lock"}, {"digest", std::string(64, 'a')}}));
    EXPECT_FALSE(valid("rustDependencyRepairInput",
                       json{{"path", "Cargo.lock"}, {"digest", std::string(64, 'A')}}));
    EXPECT_FALSE(valid("rustDependencyRepairInput",
                       json{{"path", "Cargo.lock"}, {"digest", std::string(63, 'a')}}));

    json context = {{"toolchainBin", "/usr/bin"}, {"inputs", json::array()}};
    EXPECT_TRUE(valid("rustDependencyRepairContext", context));
    context["projectManifest"] = nullptr;
    EXPECT_FALSE(valid("rustDependencyRepairContext", context));
    context.erase("projectManifest");
    context["issue"] = "unknown";
    EXPECT_FALSE(valid("rustDependencyRepairContext", context));
    context["issue"] = "limitExceeded";
    EXPECT_TRUE(valid("rustDependencyRepairContext", context));
    for (int i = 0; i < 513; ++i) {
        context["inputs"].push_back({{"path", "a"}, {"digest", std::string(64, 'b')}});
    }
    EXPECT_FALSE(valid("rustDependencyRepairContext", context));
    context["inputs"].erase(context["inputs"].begin());
    EXPECT_TRUE(valid("rustDependencyRepairContext", context));
    EXPECT_TRUE(valid("rustDependencyRepairIssue", "missingLockfile"));
}

}  // namespace
}  // namespace kesto::contract
