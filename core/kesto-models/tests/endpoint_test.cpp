#include <gtest/gtest.h>

#include <string>

#include "kesto-models/provider.h"
#include "kesto-models/url.h"

namespace kesto::models {
namespace {

constexpr const char* kInvalid = "provider endpoint is invalid";
constexpr const char* kNoHost = "provider endpoint has no host";
constexpr const char* kScheme = "provider endpoint must use HTTPS or explicit loopback HTTP";
constexpr const char* kParts = "provider endpoint cannot contain user info, query, or fragment";

TEST(EndpointTest, NormalisesOrRefuses) {
    struct Case {
        std::string input;
        std::string expected;  // the endpoint, or the refusal's detail
        bool ok;
    };
    const Case cases[] = {
        {"  HTTPS://API.Example.COM/v1/  ", "https://api.example.com/v1", true},
        {"https://api.example.com", "https://api.example.com", true},
        {"https://api.example.com:443/x", "https://api.example.com/x", true},
        {"https://api.example.com:8443", "https://api.example.com:8443", true},
        {"\u3000https://api.example.com/\u00a0", "https://api.example.com", true},
        {"http://localhost", "http://localhost", true},
        {"http://LOCALHOST:11434/v1", "http://localhost:11434/v1", true},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
        {"http://[::1]:9000/api", "http://[::1]:9000/api", true},
        // Shorthand and long forms normalise to the loopback addresses.
        {"http://127.1:8080", "http://127.0.0.1:8080", true},
        {"http://0x7f.0.0.1", "http://127.0.0.1", true},
        {"http://2130706433/", "http://127.0.0.1", true},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]", true},
        {"http://[::ffff:127.0.0.1]", kScheme, false},
        // Non-ASCII hosts go through IDNA; full-width dots and letters fold.
        {"https://bücher.example/v1", "https://xn--bcher-kva.example/v1", true},
        {"https://ＡＰＩ．example．com", "https://api.example.com", true},
        // Backslashes, dot segments and tabs are read as the standard reads them.
        {"https:\\\\api.example.com\\v1\\..\\v2", "https://api.example.com/v2", true},
        {"https://api.exa\tmple.com/a/./b/", "https://api.example.com/a/b", true},
        {"https://api.example.com/a b", "https://api.example.com/a%20b", true},
        {"http://127.0.0.2", kScheme, false},
        {"http://example.com", kScheme, false},
        {"http://[::2]", kScheme, false},
        {"ftp://example.com/", kScheme, false},
        {"https://user@example.com", kParts, false},
        {"https://user:pw@example.com", kParts, false},
        {"https://:pw@example.com", kParts, false},
        {"https://example.com/v1?", kParts, false},
        {"https://example.com/v1?a=b", kParts, false},
        {"https://example.com/v1#", kParts, false},
        {"https://example.com#x", kParts, false},
        {"mailto:someone@example.com", kNoHost, false},
        {"file:///etc/hosts", kNoHost, false},
        {"not a url", kInvalid, false},
        {"", kInvalid, false},
        {"https://", kInvalid, false},
        {"https://exa mple.com", kInvalid, false},
        {"https://example.com:65536", kInvalid, false},
        {"https://example.com:8x", kInvalid, false},
        {"http://256.0.0.1", kInvalid, false},
        {"http://[::1", kInvalid, false},
        {"http://[1:2:3:4:5:6:7:8:9]", kInvalid, false},
        {"https://a%00b.com", kInvalid, false},
        {"https://xn--a.com", kInvalid, false},
    };
    for (const auto& c : cases) {
        const auto result = validated_endpoint(c.input);
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error().message();
            EXPECT_EQ(*result, c.expected) << c.input;
        } else {
            ASSERT_FALSE(result.has_value()) << c.input << " gave " << *result;
            EXPECT_EQ(result.error().kind(), ModelErrorKind::invalidConfiguration);
            if (c.expected.starts_with("provider endpoint")) {
                EXPECT_EQ(result.error().detail(), c.expected) << c.input;
            }
        }
    }
}

TEST(UrlTest, SerialisesHostsAsTheStandardDoes) {
    struct Case {
        std::string input;
        std::string serialized;
    };
    const Case cases[] = {
        {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/"},
        {"http://[1:0:0:2::3:0]", "http://[1::2:0:0:3:0]/"},
        {"http://0300.0250.1", "http://192.168.0.1/"},
        {"http://example.com./", "http://example.com./"},
        {"https://example.com/%7e/../x/%2e%2E/y", "https://example.com/y"},
        {"https://example.com/a?", "https://example.com/a?"},
        {"https://example.com/a#", "https://example.com/a#"},
        {"foo://Host/Path", "foo://Host/Path"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << c.input;
        EXPECT_EQ(url->serialize(), c.serialized) << c.input;
    }
}

}  // namespace
}  // namespace kesto::models
