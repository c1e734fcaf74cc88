// Sign-in values read from the gateway's answers, their expiry tests and URL query values.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "orvanel-llm-provider/session_tokens.h"

namespace orvanel {
namespace {

using nlohmann::json;

constexpr std::int64_t kNow = 1'700'000'000'000;

bool is_invalid_response(const OrvanelError& error) {
    return error.kind == OrvanelError::Kind::InvalidResponse;
}

TEST(OrvanelSessionExpiry, FiveMinutesAheadAndTheRefreshToken) {
    OrvanelSession session;
    session.expires_at_ms = kNow + 300'000;
    EXPECT_TRUE(session.needs_refresh(kNow));
    session.expires_at_ms = kNow + 300'001;
    EXPECT_FALSE(session.needs_refresh(kNow));
    session.expires_at_ms = std::numeric_limits<std::int64_t>::max();
    EXPECT_TRUE(session.needs_refresh(std::numeric_limits<std::int64_t>::max() - 5));
    EXPECT_FALSE(session.needs_refresh(-1));  // before the epoch: now is 0

    EXPECT_FALSE(session.refresh_expired(std::numeric_limits<std::int64_t>::max()));
    session.refresh_expires_at_ms = kNow;
    EXPECT_TRUE(session.refresh_expired(kNow));
    EXPECT_FALSE(session.refresh_expired(kNow - 1));
}

TEST(OrvanelSessionExpiry, WallClock) {
    const auto before = now_ms();
    EXPECT_GT(before, kNow);  // later than November 2023
    EXPECT_GE(now_ms(), before);
}

TEST(GatewayExpiry, AbsoluteAndRelativeForms) {
    struct Case {
        const char* answer;
        std::optional<std::int64_t> expected;  // nullopt: absent
        bool refused = false;
    };
    const Case cases[] = {
        {R"({"expiresAt":1700000000})", 1'700'000'000'000},
        {R"({"expiresAt":1700000000000})", 1'700'000'000'000},
        {R"({"expiresAt":99999999999})", 99'999'999'999'000},
        {R"({"expiresAt":1.7e12})", 1'700'000'000'000},
        {R"({"expiresAt":0,"expiresIn":60})", std::nullopt, true},
        {R"({"expiresAt":-5,"expiresIn":60})", std::nullopt, true},
        {R"({"expiresAt":"1700000000","expiresIn":3600})", kNow + 3'600'000},
        {R"({"expiresIn":1.5})", kNow + 1'500},
        {R"({"expiresIn":0})", std::nullopt, true},
        {R"({"expiresAt":1e300})", std::numeric_limits<std::int64_t>::max()},
        {R"({"expiresIn":1e300})", std::numeric_limits<std::int64_t>::max()},
        {R"({"expiresIn":"60"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([1])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto expiry =
            oauth::expiry_from_gateway(json::parse(c.answer), "expiresAt", "expiresIn", kNow);
        if (c.refused) {
            ASSERT_FALSE(expiry.has_value()) << c.answer;
            EXPECT_TRUE(is_invalid_response(expiry.error()));
            continue;
        }
        ASSERT_TRUE(expiry.has_value()) << c.answer;
        EXPECT_EQ(*expiry, c.expected) << c.answer;
    }
}

TEST(GatewayToken, FirstSignInAndRefresh) {
    auto first = oauth::token_from_gateway(
        json::parse(R"({"accessToken":"  a1 ","refreshToken":"r1","expiresIn":3600,"x":1})"),
        nullptr, kNow);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->access_token, "a1");
    EXPECT_EQ(first->refresh_token, "r1");
    EXPECT_EQ(first->expires_at_ms, kNow + 3'600'000);
    EXPECT_FALSE(first->refresh_expires_at_ms.has_value());
    EXPECT_EQ(first->domain, kDefaultSignInDomain);

    OrvanelSession previous;
    previous.refresh_token = "r0";
    previous.refresh_expires_at_ms = kNow + 9;
    previous.domain = "corp.example";
    auto refreshed = oauth::token_from_gateway(
        json::parse(R"({"accessToken":"a2","refreshToken":"  ","expiresAt":1800000000})"),
        &previous, kNow);
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(refreshed->refresh_token, "r0");
    EXPECT_EQ(refreshed->refresh_expires_at_ms, kNow + 9);
    EXPECT_EQ(refreshed->domain, "corp.example");
    EXPECT_EQ(refreshed->expires_at_ms, 1'800'000'000'000);
    EXPECT_EQ(previous.refresh_token, "r0");

    auto with_domain = oauth::token_from_gateway(
        json::parse(R"({"accessToken":"a","expiresIn":1,"refreshExpiresIn":2,"domain":" d "})"),
        &previous, kNow);
    ASSERT_TRUE(with_domain.has_value());
    EXPECT_EQ(with_domain->domain, "d");
    EXPECT_EQ(with_domain->refresh_expires_at_ms, kNow + 2'000);

    const char* refused[] = {
        R"({"refreshToken":"r","expiresIn":1})",                         // no access token
        R"({"accessToken":"   ","refreshToken":"r","expiresIn":1})",     // only spaces
        R"({"accessToken":"\u3000","refreshToken":"r","expiresIn":1})",  // Unicode space only
        R"({"accessToken":7,"refreshToken":"r","expiresIn":1})",
        R"({"accessToken":"a","expiresIn":1})",       // first sign-in needs it
        R"({"accessToken":"a","refreshToken":"r"})",  // no expiry
        R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"refreshExpiresAt":-1})",
        R"("token")",
    };
    for (const char* answer : refused) {
        auto token = oauth::token_from_gateway(json::parse(answer), nullptr, kNow);
        ASSERT_FALSE(token.has_value()) << answer;
        EXPECT_TRUE(is_invalid_response(token.error())) << answer;
    }
}

TEST(GatewayText, ValuesAndRequiredStrings) {
    EXPECT_EQ(oauth::text_value(json(12345)), "12345");
    EXPECT_EQ(oauth::text_value(json(-3)), "-3");
    EXPECT_EQ(oauth::text_value(json(" u ")), " u ");
    EXPECT_EQ(oauth::text_value(json("")), std::nullopt);
    EXPECT_EQ(oauth::text_value(json(nullptr)), std::nullopt);
    EXPECT_EQ(oauth::text_value(json(true)), std::nullopt);
    EXPECT_EQ(oauth::required_string(json::parse(R"({"k":"\t v \n"})"), "k"), "v");
    EXPECT_FALSE(oauth::required_string(json::parse(R"({"k":1})"), "k").has_value());
    EXPECT_FALSE(oauth::required_string(json::parse(R"(["k"])"), "k").has_value());
}

TEST(GatewayText, UrlEncoding) {
    EXPECT_EQ(oauth::urlencoding("a b&c~d*e-f.g_h09"), "a+b%26c%7Ed*e-f.g_h09");
    EXPECT_EQ(oauth::urlencoding("\xc3\xa9/=?"), "%C3%A9%2F%3D%3F");
    EXPECT_EQ(oauth::urlencoding(""), "");
}

}  // namespace
}  // namespace orvanel
