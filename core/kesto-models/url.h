#pragma once

// A small URL parser after the WHATWG URL Standard, enough to check and normalise model endpoints:
// it parses absolute URLs without a base, with the full host rules (IDNA through ICU's UTS #46,
// IPv4 with its shorthand forms, IPv6) and the path rules of special schemes. Opaque paths of
// other schemes are kept as written. Debian packages no such parser for C++, and curl's differs
// from the standard (host case, default ports, empty fragments, tabs and backslashes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesto::models {

struct ParsedUrl {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    // Serialized host: a domain in ASCII lower case, dotted IPv4, or "[v6]"; nothing when the URL
    // has none (an empty host of "file:///" counts as none).
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // nothing for a scheme's default port
    std::string path;                   // "/" at least for special schemes
    std::optional<std::string> query;   // present (perhaps empty) after a "?"
    std::optional<std::string> fragment;

    bool is_special() const;
    // The URL's text as the standard serializes it.
    std::string serialize() const;
};

// Nothing when the text is no valid absolute URL.
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace kesto::models
