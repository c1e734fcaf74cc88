#include "kesto-protocol/enumerations.h"

#include <gtest/gtest.h>

namespace kesto::protocol {
namespace {

template <class E>
std::string fault(const char* json) {
    auto value = read::enum_from_json_value<E>(nlohmann::json::parse(json));
    return value ? std::string() : value.error().display();
}

TEST(ContractEnumerations, FaultsNameEveryValueOfTheirOwnEnumeration) {
    EXPECT_EQ(fault<ModelApiType>(R"("openaiResponses")"), "");
    EXPECT_EQ(fault<ModelApiType>(R"({"openaiResponses":null})"), "");
    EXPECT_EQ(fault<ModelAuthenticationMode>(R"("ApiKey")"),
              "unknown variant `ApiKey`, expected `apiKey` or `oauth`");
    EXPECT_EQ(fault<ScopeKind>(R"("folder")"),
              "unknown variant `folder`, expected one of `none`, `selection`, `file`, `directory`, "
              "`workspace`, "
              "`gitComparison`, `set`");
    EXPECT_EQ(fault<ModelReasoningEffort>(R"("ultra")"),
              "unknown variant `ultra`, expected one of `providerDefault`, `none`, `minimal`, "
              "`low`, `medium`, "
              "`high`, `xhigh`, `max`");
    EXPECT_EQ(fault<AgentAccessMode>(R"("readWrite")"),
              "unknown variant `readWrite`, expected `readOnlyByDefault`");
    EXPECT_EQ(fault<OverlayMode>("{}"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(fault<OverlayMode>(R"({"replace":null,"delta":null})"),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(fault<OverlayMode>(R"({"replace":1})"), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(fault<OverlayMode>(R"({"merge":1})"),
              "unknown variant `merge`, expected `replace` or `delta`");
    EXPECT_EQ(fault<AnswerVerbosity>(R"("deep")"),
              "unknown variant `deep`, expected one of `concise`, `balanced`, `detailed`");
    EXPECT_EQ(fault<ResponseLanguage>(R"("zh-hans")"),
              "unknown variant `zh-hans`, expected `en` or `zh-Hans`");
    EXPECT_EQ(fault<contract::KAPWorkspaceSearchMode>(R"("Regex")"),
              "unknown variant `Regex`, expected `literal` or `regex`");
    EXPECT_EQ(fault<contract::KAPWorkspaceSearchMode>(R"({"regex":null})"), "");
    EXPECT_EQ(fault<contract::KAPWorkspaceSearchCaseMode>("0"),
              "invalid type: integer `0`, expected string or map");
    EXPECT_EQ(fault<AnswerEvidenceDepth>("null"), "invalid type: null, expected string or map");
}

TEST(ContractEnumerations, ValuesFollowDeclarationOrder) {
    EXPECT_EQ(read::enum_from_json_value<ModelReasoningEffort>("xhigh").value(),
              ModelReasoningEffort::XHigh);
    EXPECT_EQ(read::enum_from_json_value<ResponseLanguage>("zh-Hans").value(),
              ResponseLanguage::ZhHans);
    EXPECT_EQ(read::enum_name(GrantKind::SecurityScopedBookmark), "securityScopedBookmark");
    EXPECT_EQ(read::enum_name(LifecycleState::ShuttingDown), "ShuttingDown");
}

}  // namespace
}  // namespace kesto::protocol
