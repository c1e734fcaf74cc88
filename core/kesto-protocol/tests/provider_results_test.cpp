#include "kesto-protocol/provider_results.h"

#include <optional>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace kesto::protocol {
namespace {

TEST(ModelCatalogResult, WritesEntriesInOrderAndEmptyCatalogAsEmptyArray) {
    EXPECT_EQ(ModelCatalogResult{}.to_json_value().dump(), R"({"data":[]})");

    const ModelCatalogResult result{{{"m-2", "Second"}, {"m-1", "First"}}};
    EXPECT_EQ(
        result.to_json_value().dump(),
        R"({"data":[{"displayName":"Second","id":"m-2"},{"displayName":"First","id":"m-1"}]})");
}

TEST(OrvanelOAuthResults, WriteTheirFixedShapes) {
    OrvanelOAuthLoginStart start;
    start.attempt_id = "0b7e";
    start.authorization_url = "https://sign-in.example/authorize?s=1";
    EXPECT_EQ(start.to_json_value().dump(),
              R"({"attemptId":"0b7e","authorizationUrl":"https://sign-in.example/authorize?s=1",)"
              R"("expiresInSeconds":300})");

    EXPECT_EQ(OrvanelOAuthLoginPoll{OrvanelOAuthLoginState::Pending}.to_json_value().dump(),
              R"({"state":"pending"})");
    EXPECT_EQ(OrvanelOAuthLoginPoll{OrvanelOAuthLoginState::Authenticated}.to_json_value().dump(),
              R"({"state":"authenticated"})");
    EXPECT_EQ(OrvanelOAuthLogoutResult{false}.to_json_value().dump(), R"({"removed":false})");
}

TEST(OrvanelOAuthStatus, WritesMissingExpiryAsNullNotZero) {
    const std::pair<OrvanelOAuthStatus, std::string_view> cases[] = {
        {{false, std::nullopt}, R"({"authenticated":false,"expiresAtMs":null})"},
        {{true, 1718000000123}, R"({"authenticated":true,"expiresAtMs":1718000000123})"},
        {{false, 0}, R"({"authenticated":false,"expiresAtMs":0})"},
        {{false, -5}, R"({"authenticated":false,"expiresAtMs":-5})"},
    };
    for (const auto& [status, expected] : cases) {
        EXPECT_EQ(status.to_json_value().dump(), expected);
    }
}

}  // namespace
}  // namespace kesto::protocol
