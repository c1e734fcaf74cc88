// The identity headers of gateway model, catalog and sign-in requests.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "orvanel-llm-provider/identity_headers.h"

namespace orvanel {
namespace {

std::vector<std::string> names(const HeaderMap& headers) {
    std::vector<std::string> out;
    for (const auto& [name, value] : headers.entries()) out.push_back(name);
    return out;
}

std::string value(const HeaderMap& headers, std::string_view name) {
    const std::string* found = headers.find(name);
    return found == nullptr ? "<absent>" : *found;
}

OrvanelSession session() {
    OrvanelSession s;
    s.access_token = "acc";
    s.refresh_token = "ref";
    s.domain = "corp.example";
    s.uid = "42";
    return s;
}

TEST(GatewayHeaders, VClaudeWithASession) {
    auto headers = auth::gateway_headers(GatewayIdentity::VClaude, {session()}, "conv-1",
                                         /*long_context=*/false);
    ASSERT_TRUE(headers.has_value());
    EXPECT_EQ(names(*headers), (std::vector<std::string>{"accept",
                                                         "user-agent",
                                                         "x-app",
                                                         "x-ide-type",
                                                         "x-ide-name",
                                                         "x-ide-version",
                                                         "x-product-version",
                                                         "x-product",
                                                         "x-agent-intent",
                                                         "x-request-id",
                                                         "x-request-trace-id",
                                                         "x-conversation-id",
                                                         "x-conversation-request-id",
                                                         "x-conversation-message-id",
                                                         "anthropic-version",
                                                         "anthropic-beta",
                                                         "x-claude-code-session-id",
                                                         "authorization",
                                                         "x-user-id",
                                                         "x-enterprise-id",
                                                         "x-tenant-id",
                                                         "x-domain"}));
    EXPECT_EQ(value(*headers, "accept"), "text/event-stream");
    EXPECT_EQ(value(*headers, "user-agent"), "VClaude-code/0.0.9 CLI/2.1.154");
    EXPECT_EQ(value(*headers, "x-ide-name"), "VClaude-code");
    EXPECT_EQ(value(*headers, "x-ide-version"), "2.1.154");
    EXPECT_EQ(value(*headers, "x-product-version"), "0.0.9");
    EXPECT_EQ(value(*headers, "anthropic-beta"), "prompt-caching-scope-2026-01-05");
    EXPECT_EQ(value(*headers, "x-claude-code-session-id"), "conv-1");
    EXPECT_EQ(value(*headers, "authorization"), "Bearer acc");
    EXPECT_EQ(value(*headers, "x-enterprise-id"), "");
    EXPECT_EQ(value(*headers, "x-tenant-id"), "");
    EXPECT_EQ(value(*headers, "x-domain"), "corp.example");
    EXPECT_EQ(value(*headers, "x-request-id").size(), 36u);

    auto long_context = auth::gateway_headers(GatewayIdentity::VClaude, {session()}, "c", true);
    ASSERT_TRUE(long_context.has_value());
    EXPECT_EQ(value(*long_context, "anthropic-beta"),
              "prompt-caching-scope-2026-01-05,context-1m-2025-08-07");
}

TEST(GatewayHeaders, VCodexWithAKey) {
    GatewayCredential key{GatewayCredential::ApiKey{kesto::models::SecretString("k\t\xc3\xa9")}};
    auto headers = auth::gateway_headers(GatewayIdentity::VCodex, key, "conv-2", true);
    ASSERT_TRUE(headers.has_value());
    EXPECT_EQ(value(*headers, "user-agent"), "VCodex/0.0.16 CLI/0.144.5");
    EXPECT_EQ(value(*headers, "x-session-id"), "conv-2");
    EXPECT_NE(value(*headers, "x-trace-id"), "<absent>");
    EXPECT_EQ(value(*headers, "x-api-key"), "k\t\xc3\xa9");
    for (const char* absent : {"anthropic-version", "anthropic-beta", "x-request-trace-id",
                               "x-claude-code-session-id", "authorization", "x-user-id"}) {
        EXPECT_EQ(value(*headers, absent), "<absent>") << absent;
    }
}

TEST(GatewayHeaders, ControlCharactersAreRefused) {
    GatewayCredential line_feed{GatewayCredential::ApiKey{kesto::models::SecretString("k\nx")}};
    auto refused = auth::gateway_headers(GatewayIdentity::VCodex, line_feed, "c", false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, OrvanelError::Kind::InvalidResponse);
    auto bad_uid = session();
    bad_uid.uid =
        "4\x7f"
        "2";
    EXPECT_FALSE(auth::gateway_headers(GatewayIdentity::VClaude, {bad_uid}, "c", false));
    EXPECT_FALSE(auth::gateway_headers(GatewayIdentity::VClaude, {session()}, "c\r", false));
    HeaderMap map;
    EXPECT_TRUE(auth::insert(map, "x-empty", ""));
    EXPECT_FALSE(auth::insert(map, "x-bad", std::string_view("a\0b", 3)));
}

TEST(GatewayHeaders, IdentifiersAreFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto headers = auth::gateway_headers(GatewayIdentity::VClaude, {session()}, "c", false);
        ASSERT_TRUE(headers.has_value());
        for (const char* name : {"x-request-id", "x-request-trace-id", "x-conversation-request-id",
                                 "x-conversation-message-id"}) {
            EXPECT_TRUE(seen.insert(value(*headers, name)).second) << name;
        }
    }
}

TEST(SignInHeaders, ClientAndAuthenticated) {
    const auto& codex = identity_strings(GatewayIdentity::VCodex);
    auto plain = auth::oauth_client_headers(codex, nullptr);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(names(*plain),
              (std::vector<std::string>{"accept", "user-agent", "x-app", "x-ide-type", "x-ide-name",
                                        "x-ide-version", "x-product-version", "x-product",
                                        "x-request-trace-id", "x-request-id"}));
    EXPECT_EQ(value(*plain, "accept"), "application/json");

    auto signed_in = oauth::authenticated_headers(codex, "tok", "corp.example");
    ASSERT_TRUE(signed_in.has_value());
    EXPECT_EQ(names(*signed_in).back(), "authorization");
    EXPECT_EQ(value(*signed_in, "authorization"), "Bearer tok");
    EXPECT_EQ(value(*signed_in, "x-domain"), "corp.example");
    EXPECT_EQ(value(*signed_in, "x-agent-intent"), "<absent>");
    EXPECT_FALSE(oauth::authenticated_headers(codex, "t\nok", "d").has_value());
}

}  // namespace
}  // namespace orvanel
