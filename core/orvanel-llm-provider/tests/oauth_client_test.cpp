#include <gtest/gtest.h>

#include <string>

#include "orvanel-llm-provider/credential_store.h"
#include "orvanel-llm-provider/oauth_client.h"

namespace orvanel {
namespace {

TEST(GatewayEndpoint, ValidationTable) {
    struct Case {
        std::string endpoint;
        std::string result;  // the endpoint to use, or the refusal
    };
    const Case cases[] = {
        {"https://gateway.example.com/", "https://gateway.example.com"},
        {"https://gateway.example.com/api//", "https://gateway.example.com/api"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://localhost:1/", "http://localhost:1"},
        {"http://[::1]:9", "http://[::1]:9"},
        {"not a url", "gateway endpoint is invalid"},
        {"mailto:x@example.com", "gateway endpoint has no host"},
        {"http://gateway.example.com", "gateway endpoint must use HTTPS"},
        {"http://127.0.0.2", "gateway endpoint must use HTTPS"},
        {"https://u:p@gateway.example.com", "gateway endpoint contains unsupported components"},
        {"https://gateway.example.com?x=1", "gateway endpoint contains unsupported components"},
        {"https://gateway.example.com#", "gateway endpoint contains unsupported components"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        const auto validated = oauth::validate_gateway_endpoint(c.endpoint);
        EXPECT_EQ(validated ? *validated : validated.error().text, c.result);
        if (!validated) {
            EXPECT_EQ(validated.error().kind, OrvanelError::Kind::InvalidConfiguration);
        }
    }
}

TEST(AuthorizationUrl, ValidationTable) {
    struct Case {
        std::string url;
        bool loopback;
        std::string result;  // "" when refused
    };
    const Case cases[] = {
        {"https://gw.example.test/login", false, "https://gw.example.test/login?version=0.0.9"},
        {"https://GW.example.test/login?a=b", false,
         "https://gw.example.test/login?a=b&version=0.0.9"},
        {"https://sso.orvanel.com/x", false, "https://sso.orvanel.com/x?version=0.0.9"},
        {"https://id.orvanel.com/x", false, "https://id.orvanel.com/x?version=0.0.9"},
        {"https://orvanel.com.evil.test/x", false, ""},
        {"https://evil.test/x", false, ""},
        {"https://u@gw.example.test/x", false, ""},
        {"https://gw.example.test/x#frag", false, ""},
        {"https://gw.example.test/x#", false, ""},
        {"http://gw.example.test/x", false, ""},
        {"http://127.0.0.1:5/x", false, ""},
        {"http://127.0.0.1:5/x", true, "http://127.0.0.1:5/x?version=0.0.9"},
        {"ftp://gw.example.test/x", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url =
            oauth::validate_authorization_url(c.url, "gw.example.test", c.loopback, "0.0.9");
        EXPECT_EQ(url ? *url : "", c.result);
        if (!url) {
            EXPECT_EQ(url.error().kind, OrvanelError::Kind::InvalidResponse);
        }
    }
}

TEST(OrphanTemporaries, UuidForms) {
    const std::pair<std::string, bool> cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8fad5bd9cb469fa16570867728950e", true},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
        {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5b_d9cb_469f_a165_70867728950e", false},
        {"not-a-uuid", false},
        {"", false},
    };
    for (const auto& [text, uuid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_uuid_text(text), uuid);
    }
}

}  // namespace
}  // namespace orvanel
