#include "kesto-models/provider.h"

#include "kesto-models/url.h"
#include "kesto-support/utf8.h"

namespace kesto::models {

support::Expected<std::string, ModelError> validated_endpoint(std::string_view endpoint) {
    const auto fail = [](const char* text) {
        return support::unexpected(ModelError::invalid_configuration(text));
    };
    auto url = parse_url(support::trim_unicode_white_space(endpoint));
    if (!url) return fail("provider endpoint is invalid");
    if (!url->host) return fail("provider endpoint has no host");
    // Only these three names count as loopback: other 127/8 addresses may be forwarded anywhere.
    const bool loopback =
        *url->host == "localhost" || *url->host == "127.0.0.1" || *url->host == "[::1]";
    if (!(url->scheme == "https" || (url->scheme == "http" && loopback))) {
        return fail("provider endpoint must use HTTPS or explicit loopback HTTP");
    }
    if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) {
        return fail("provider endpoint cannot contain user info, query, or fragment");
    }
    std::string text = url->serialize();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace kesto::models
