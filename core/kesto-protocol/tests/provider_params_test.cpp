#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-protocol/provider.h"
#include "kesto-protocol/tests/support/read_fault.h"
#include "kesto-support/json_reader.h"

namespace kesto::protocol {
namespace {

using test_support::expect_faults;
using test_support::read_ok;

// ---------------------------------------------------------------------------------------------
// Reading

TEST(ProviderParamsReading, ModelsParams) {
    expect_faults<OrvanelModelsParams>({
        {R"({"providerId":"p","apiType":"anthropic","authenticationMode":"oauth"})", ""},
        {R"({"providerId":"p","apiType":"anthropic","authenticationMode":"oauth","endpoint":"x"})",
         "unknown field `endpoint`, expected one of `providerId`, `apiType`, `authenticationMode`"},
        {R"({"providerId":"p","apiType":"anthropic"})", "missing field `authenticationMode`"},
        {R"({"providerId":"p","apiType":"chat","authenticationMode":"oauth"})",
         "unknown variant `chat`, expected one of `openai`, `openaiResponses`, `anthropic`"},
        {R"({"providerId":"p","apiType":"anthropic","authenticationMode":"OAuth"})",
         "unknown variant `OAuth`, expected `apiKey` or `oauth`"},
        {R"({"providerId":"p","apiType":null,"authenticationMode":"oauth"})",
         "invalid type: null, expected string or map"},
        {R"({"providerId":null,"apiType":"anthropic","authenticationMode":"oauth"})",
         "invalid type: null, expected a string"},
        // `apiType` sorts first, so its fault wins over the unknown key's.
        {R"({"apiType":1,"zzz":0})", "invalid type: integer `1`, expected string or map"},
        {R"(["p","anthropic"])",
         "invalid length 2, expected struct OrvanelModelsParams with 3 elements"},
        {R"(["p","anthropic","apiKey",null])",
         "invalid length 4, expected fewer elements in array"},
        {"[]", "invalid length 0, expected struct OrvanelModelsParams with 3 elements"},
        {"null", "invalid type: null, expected struct OrvanelModelsParams"},
    });

    auto params = read_ok<OrvanelModelsParams>(R"(["p1",{"openaiResponses":null},"apiKey"])");
    EXPECT_EQ(params.provider_id, "p1");
    EXPECT_EQ(params.api_type, ModelApiType::OpenAiResponses);
    EXPECT_EQ(params.authentication_mode, ModelAuthenticationMode::ApiKey);
}

TEST(ProviderParamsReading, ProviderParams) {
    expect_faults<OrvanelProviderParams>({
        {R"({"providerId":"","apiType":"openai"})", ""},
        {R"({"providerId":"p"})", "missing field `apiType`"},
        {R"({"apiType":"anthropic"})", "missing field `providerId`"},
        {R"({"providerId":"p","apiType":"anthropic","x":1})",
         "unknown field `x`, expected `providerId` or `apiType`"},
        {"null", "invalid type: null, expected struct OrvanelProviderParams"},
        {R"("p")", "invalid type: string \"p\", expected struct OrvanelProviderParams"},
        {R"(["p"])", "invalid length 1, expected struct OrvanelProviderParams with 2 elements"},
        {R"(["p","anthropic","oauth"])", "invalid length 3, expected fewer elements in array"},
        {R"([7,"anthropic"])", "invalid type: integer `7`, expected a string"},
    });

    auto params = read_ok<OrvanelProviderParams>(R"({"providerId":"p","apiType":"anthropic"})");
    EXPECT_EQ(params.provider_id, "p");
    EXPECT_EQ(params.api_type, ModelApiType::Anthropic);
}

TEST(ProviderParamsReading, PollParams) {
    expect_faults<OrvanelOAuthPollParams>({
        {R"({"attemptId":"a"})", ""},
        {R"({"attemptId":"a","x":true})", "unknown field `x`, expected `attemptId`"},
        {"{}", "missing field `attemptId`"},
        {R"({"attemptId":null})", "invalid type: null, expected a string"},
        {R"(["a"])", ""},
        {"[]", "invalid length 0, expected struct OrvanelOAuthPollParams with 1 element"},
        {R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
        {"true", "invalid type: boolean `true`, expected struct OrvanelOAuthPollParams"},
    });
    EXPECT_EQ(read_ok<OrvanelOAuthPollParams>(R"(["5d1e"])").attempt_id, "5d1e");
}

// ---------------------------------------------------------------------------------------------
// Validation

TEST(ProviderParamsValidation, ProviderIdIsBoundedAndNotBlank) {
    const struct {
        std::string provider_id;
        std::string_view message;
    } cases[] = {
        {"p", ""},
        {std::string(kMaxProviderIdBytes, 'p'), ""},
        {std::string(kMaxProviderIdBytes + 1, 'p'), kInvalidOrvanelProviderIdMessage},
        {"", kInvalidOrvanelProviderIdMessage},
        {"   ", kInvalidOrvanelProviderIdMessage},
        {"\t\n\xE3\x80\x80\xC2\xA0", kInvalidOrvanelProviderIdMessage},  // Unicode white space only
        {"  p  ", ""},
        // The bound counts bytes of the untrimmed text.
        {" " + std::string(kMaxProviderIdBytes, 'p'), kInvalidOrvanelProviderIdMessage},
        // A malformed byte is content, not white space.
        {"\xFF", ""},
        // The form is not examined beyond that: the credential store never puts it in a name.
        {"../../etc/passwd", ""},
    };
    for (const auto& c : cases) {
        OrvanelProviderParams provider{c.provider_id, ModelApiType::Anthropic};
        EXPECT_EQ(provider.validate().text(), c.message) << c.provider_id;
        OrvanelModelsParams models{c.provider_id, ModelApiType::OpenAi,
                                   ModelAuthenticationMode::ApiKey};
        EXPECT_EQ(models.validate().text(), c.message) << c.provider_id;
    }
}

TEST(ProviderParamsValidation, AttemptIdIsOneTo200Bytes) {
    const struct {
        std::string attempt_id;
        std::string_view message;
    } cases[] = {
        {"a", ""},
        {" ", ""},
        {std::string(kMaxOrvanelAttemptIdBytes, 'a'), ""},
        {std::string(kMaxOrvanelAttemptIdBytes + 1, 'a'), kInvalidOrvanelAttemptIdMessage},
        {"", kInvalidOrvanelAttemptIdMessage},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrvanelOAuthPollParams{c.attempt_id}.validate().text(), c.message)
            << c.attempt_id;
    }
}

TEST(ProviderParamsValidation, ClientIdentityFollowsTheApiType) {
    EXPECT_EQ(orvanel_client_identity(ModelApiType::Anthropic), OrvanelClientIdentity::VClaude);
    EXPECT_EQ(orvanel_client_identity(ModelApiType::OpenAiResponses),
              OrvanelClientIdentity::VCodex);
    EXPECT_EQ(orvanel_client_identity(ModelApiType::OpenAi), std::nullopt);
}

}  // namespace
}  // namespace kesto::protocol
