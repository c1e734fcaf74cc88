#include "orvanel-llm-provider/gateway_catalog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kesto-support/json_reader.h"

namespace orvanel {
namespace support = kesto::support;
namespace {

// Elements as the gateway sends them: read from text by the agent core's parser.
std::vector<nlohmann::json> elements(std::string_view text) {
    auto parsed = support::parse_json(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    if (!parsed || !parsed->is_array()) return {};
    return parsed->get<std::vector<nlohmann::json>>();
}

std::vector<CatalogModel> models(std::string_view text) {
    return read_catalog_models(elements(text));
}

TEST(CatalogModels, NamesFallBackToTheIdentifier) {
    EXPECT_EQ(
        models(R"([{"id":"a","name":"Model A"},{"id":"b"},{"id":"c","name":""},)"
               R"({"id":"d","name":7},{"id":"e","name":null},{"id":" F ","name":" Mixed "}])"),
        (std::vector<CatalogModel>{
            {"a", "Model A"}, {"b", "b"}, {"c", "c"}, {"d", "d"}, {"e", "e"}, {" F ", " Mixed "}}));
}

TEST(CatalogModels, UnusableElementsAreLeftOut) {
    EXPECT_EQ(models(R"([{"id":""},{"id":5},{"name":"no id"},{"id":null},"a",3,null,true,[],)"
                     R"([{"id":"x"}],{"id":"kept","extra":{"ignored":true}}])"),
              (std::vector<CatalogModel>{{"kept", "kept"}}));
    EXPECT_TRUE(models("[]").empty());
    EXPECT_TRUE(models(R"([{"id":""},null])").empty());
}

TEST(CatalogModels, OnlyTrueDisablesAnEntry) {
    EXPECT_EQ(models(R"([{"id":"on","disabled":true},{"id":"f","disabled":false},)"
                     R"({"id":"s","disabled":"true"},{"id":"n","disabled":null},)"
                     R"({"id":"one","disabled":1}])"),
              (std::vector<CatalogModel>{{"f", "f"}, {"s", "s"}, {"n", "n"}, {"one", "one"}}));
}

TEST(CatalogModels, RepeatedIdentifiersStayInCatalogOrder) {
    EXPECT_EQ(models(R"([{"id":"m","name":"first"},{"id":"z"},{"id":"m","name":"second"}])"),
              (std::vector<CatalogModel>{{"m", "first"}, {"z", "z"}, {"m", "second"}}));
}

TEST(CatalogModels, SingleElementReader) {
    EXPECT_EQ(read_catalog_model(nlohmann::json{{"id", "a"}, {"disabled", true}}),
              (CatalogModel{"a", "a"}))
        << "the single-element reader does not look at \"disabled\"";
    EXPECT_EQ(read_catalog_model(nlohmann::json("a")), std::nullopt);
}

using Accounts = support::Expected<std::vector<GatewayAccount>, OrvanelError>;

Accounts accounts(std::string_view text) {
    return read_plugin_accounts(elements(text));
}

TEST(PluginAccounts, EnabledEntriesBecomeAccounts) {
    const Accounts read =
        accounts(R"([{"pluginEnabled":true,"uid":"u1","enterpriseId":"e1"},)"
                 R"({"pluginEnabled":true,"uid":42},)"
                 R"({"pluginEnabled":true,"uid":-7,"enterpriseId":1.5},)"
                 R"({"pluginEnabled":true,"uid":" U ","enterpriseId":""},)"
                 R"({"pluginEnabled":true,"uid":"u5","enterpriseId":null},)"
                 R"({"pluginEnabled":true,"uid":"u6","enterpriseId":false},)"
                 R"({"pluginEnabled":true,"uid":"u6","enterpriseId":{"id":"x"}}])");
    ASSERT_TRUE(read.has_value()) << read.error().reason();
    EXPECT_EQ(*read, (std::vector<GatewayAccount>{{"u1", "e1"},
                                                  {"42", ""},
                                                  {"-7", "1.5"},
                                                  {" U ", ""},
                                                  {"u5", ""},
                                                  {"u6", ""},
                                                  {"u6", ""}}));
}

TEST(PluginAccounts, EntriesNotEnabledAreSkippedUnread) {
    const Accounts read =
        accounts(R"([{"pluginEnabled":false},{"pluginEnabled":"true"},{"pluginEnabled":1},)"
                 R"({"pluginEnabled":null},{"uid":"no flag"},{},"text",7,null,[true],)"
                 R"({"pluginEnabled":true,"uid":"kept"}])");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (std::vector<GatewayAccount>{{"kept", ""}}));

    for (const char* none : {"[]", R"([{"pluginEnabled":false,"uid":"u"}])"}) {
        const Accounts empty = accounts(none);
        ASSERT_TRUE(empty.has_value()) << none;
        EXPECT_TRUE(empty->empty()) << none;
    }
}

TEST(PluginAccounts, FirstUnusableEnabledEntryFailsTheList) {
    // The third entry would fail too; the reading has stopped before it.
    for (const char* second :
         {R"({"pluginEnabled":true})", R"({"pluginEnabled":true,"uid":""})",
          R"({"pluginEnabled":true,"uid":null})", R"({"pluginEnabled":true,"uid":true})",
          R"({"pluginEnabled":true,"uid":["u"]})", R"({"pluginEnabled":true,"uid":{"v":"u"}})"}) {
        const Accounts read = accounts(std::string(R"([{"pluginEnabled":true,"uid":"u1"},)") +
                                       second + R"(,{"pluginEnabled":true,"uid":7}])");
        ASSERT_FALSE(read.has_value()) << second;
        EXPECT_EQ(read.error().reason(), "invalidResponse") << second;
    }
}

TEST(PluginAccounts, ConversionOfAnEntryThatIsNotAnObject) {
    const auto read = account_from_gateway(nlohmann::json::array({"u"}));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, OrvanelError::Kind::InvalidResponse);
}

TEST(PluginAccounts, ReasonTexts) {
    const std::vector<std::string_view> expected = {"invalidConfiguration",
                                                    "missingCredential",
                                                    "authentication",
                                                    "transport",
                                                    "cancelled",
                                                    "invalidResponse",
                                                    "authorizationPending",
                                                    "authorizationExpired",
                                                    "credentialStorage"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((OrvanelError{static_cast<OrvanelError::Kind>(i)}.reason()), expected[i]);
    }
}

}  // namespace
}  // namespace orvanel
