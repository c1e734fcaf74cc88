#include "kesto-models/url.h"

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <vector>

#include "kesto-support/ascii.h"
#include "kesto-support/utf8.h"

namespace kesto::models {

namespace {

using support::hex_value;
using support::is_hex_digit;
using support::lower_ascii;

constexpr std::array<std::pair<std::string_view, int>, 6> kSpecialSchemes = {{
    {"ftp", 21},
    {"file", -1},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

std::optional<int> special_default_port(std::string_view scheme) {
    for (const auto& [name, port] : kSpecialSchemes) {
        if (name == scheme) return port;
    }
    return std::nullopt;
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) &&
            is_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void percent_encode_into(std::string& out, char c, bool (*in_set)(unsigned char)) {
    const auto byte = static_cast<unsigned char>(c);
    if (!in_set(byte)) {
        out.push_back(c);
        return;
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
}

bool in_c0_control_set(unsigned char b) {
    return b < 0x20 || b > 0x7E;
}
bool in_path_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' ||
           b == '?' || b == '`' || b == '{' || b == '}';
}

bool is_forbidden_host_byte(unsigned char b) {
    switch (b) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_byte(unsigned char b) {
    return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// One IPv4 part: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && lower_ascii(part[1]) == 'x') {
        part.remove_prefix(2);
        base = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        base = 8;
    }
    if (part.empty()) return 0;
    for (char c : part) {
        const bool ok = base == 16  ? is_hex_digit(c)
                        : base == 8 ? (c >= '0' && c <= '7')
                                    : is_digit(c);
        if (!ok) return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    if (ec == std::errc::result_out_of_range) return std::uint64_t(1) << 40;  // too large anyway
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    if (last.size() >= 2 && last[0] == '0' && lower_ascii(last[1]) == 'x') {
        return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    }
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) +
           "." + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
    if (at(i) == ':') {
        if (at(i + 1) != ':') return std::nullopt;
        i += 2;
        compress = ++piece;
    }
    while (i < input.size()) {
        if (piece == 8) return std::nullopt;
        if (input[i] == ':') {
            if (compress) return std::nullopt;
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex_digit(at(i))) {
            value = value * 16 + static_cast<unsigned>(hex_value(input[i]));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            if (length == 0) return std::nullopt;
            i -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (i < input.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (input[i] == '.' && numbers_seen < 4)
                        ++i;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(i))) return std::nullopt;
                while (is_digit(at(i))) {
                    const int digit = input[i] - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = digit;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + digit;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++i;
                }
                address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(
                    address[static_cast<std::size_t>(piece)] * 256 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(i) == ':') {
            ++i;
            if (i >= input.size()) return std::nullopt;
        } else if (i < input.size()) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(*compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }

    // The first longest run of two or more zero pieces is written as "::".
    int best_start = -1, best_length = 1;
    for (int s = 0; s < 8;) {
        int e = s;
        while (e < 8 && address[static_cast<std::size_t>(e)] == 0) ++e;
        if (e - s > best_length) {
            best_start = s;
            best_length = e - s;
        }
        s = e == s ? s + 1 : e;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (int p = 0; p < 8; ++p) {
        if (ignore_zero && address[static_cast<std::size_t>(p)] == 0) continue;
        ignore_zero = false;
        if (p == best_start) {
            out += p == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        char buffer[8];
        const auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, address[static_cast<std::size_t>(p)], 16);
        out.append(buffer, end);
        if (p != 7) out += ":";
    }
    return out + "]";
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.resize(static_cast<std::size_t>(length));
        info = UIDNA_INFO_INITIALIZER;
        length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
    }
    uidna_close(idna);
    // Hyphen placement and DNS lengths are not checked by the standard's non-strict mode.
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        std::string out;
        for (char c : input) {
            if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
            percent_encode_into(out, c, in_c0_control_set);
        }
        return out;
    }
    const std::string domain = percent_decode(input);
    if (!support::is_valid_utf8(domain)) return std::nullopt;
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    for (char c : *ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
    if (s.size() < 2 || s.size() > 6) return false;
    const std::string l = lower_ascii(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string parse_special_path(std::string_view rest) {
    // `rest` starts with "/" (or is empty); backslashes were turned into slashes.
    std::vector<std::string> segments;
    if (!rest.empty()) rest.remove_prefix(1);
    const auto pieces = split(rest, '/');
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const bool last = k + 1 == pieces.size();
        const std::string_view s = pieces[k];
        if (is_double_dot(s)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(s)) {
            if (last) segments.emplace_back();
        } else {
            std::string encoded;
            for (char c : s) percent_encode_into(encoded, c, in_path_set);
            segments.push_back(std::move(encoded));
        }
    }
    if (segments.empty()) segments.emplace_back();
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    return path;
}

}  // namespace

bool ParsedUrl::is_special() const {
    return special_default_port(scheme).has_value();
}

std::string ParsedUrl::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (scheme == "file") {
        out += "//";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<ParsedUrl> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string text;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    }

    ParsedUrl url;
    std::size_t colon = 0;
    if (text.empty() || !is_alpha(text[0])) return std::nullopt;
    while (colon < text.size() &&
           (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
            text[colon] == '-' || text[colon] == '.')) {
        ++colon;
    }
    if (colon >= text.size() || text[colon] != ':') return std::nullopt;
    url.scheme = lower_ascii(std::string_view(text).substr(0, colon));
    std::string_view rest = std::string_view(text).substr(colon + 1);

    // The fragment and the query come off first; neither takes part in what is before them.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        std::string fragment;
        for (char c : rest.substr(hash + 1)) percent_encode_into(fragment, c, in_c0_control_set);
        url.fragment = std::move(fragment);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    const auto default_port = special_default_port(url.scheme);
    if (!default_port) {
        if (rest.substr(0, 2) != "//") {
            url.path = std::string(rest);  // an opaque path, no host
            return url;
        }
        rest.remove_prefix(2);
    } else {
        std::string normalized(rest);
        for (char& c : normalized) {
            if (c == '\\') c = '/';
        }
        text = std::move(normalized);
        rest = text;
        if (url.scheme == "file") {
            // A file URL's host sits between exactly two slashes; no host means none.
            if (rest.substr(0, 2) != "//") {
                url.path = parse_special_path(rest);
                return url;
            }
            rest.remove_prefix(2);
        } else {
            while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        }
    }

    const bool special = default_port.has_value();
    const std::size_t authority_end = rest.find('/');
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto split_at = userinfo.find(':');
        url.username = std::string(userinfo.substr(0, split_at));
        if (split_at != std::string_view::npos)
            url.password = std::string(userinfo.substr(split_at + 1));
        authority = authority.substr(at + 1);
        if (authority.empty()) return std::nullopt;
    }

    // The port is after the last ":" outside brackets.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    const auto bracket_close = authority.rfind(']');
    const auto last_colon = authority.rfind(':');
    if (last_colon != std::string_view::npos &&
        (bracket_close == std::string_view::npos || last_colon > bracket_close)) {
        host_text = authority.substr(0, last_colon);
        port_text = authority.substr(last_colon + 1);
    }
    if (host_text.empty()) {
        if (special && url.scheme != "file") return std::nullopt;
        if (port_text || !url.username.empty() || !url.password.empty()) return std::nullopt;
    } else {
        auto host = parse_host(host_text, special && url.scheme != "file" ? true : special);
        if (!host) return std::nullopt;
        if (url.scheme == "file" && *host == "localhost") host->clear();
        if (!host->empty()) url.host = std::move(*host);
    }
    if (port_text && !port_text->empty()) {
        if (port_text->find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        std::string digits(*port_text);
        const auto first = digits.find_first_not_of('0');
        digits = first == std::string::npos ? "0" : digits.substr(first);
        if (digits.size() > 5 || std::stoul(digits) > 65535) return std::nullopt;
        const auto port = static_cast<std::uint16_t>(std::stoul(digits));
        if (!default_port || *default_port != port) url.port = port;
    }

    if (special) {
        url.path = parse_special_path(path);
    } else {
        for (char c : path) percent_encode_into(url.path, c, in_path_set);
    }
    return url;
}

}  // namespace kesto::models
