#include "kesto-language-service/normalize.h"

#include <algorithm>
#include <array>

#include "kesto-language-service/path_within.h"
#include "kesto-language-service/text_limits.h"
#include "kesto-support/ascii.h"

namespace kesto::lsp {

namespace fs = std::filesystem;
using support::Expected;
using support::unexpected;
using Kind = LanguageServiceError::Kind;

namespace {

LanguageServiceError invalid_path(std::string_view path) {
    return {Kind::InvalidWorkspacePath, std::string(path)};
}
LanguageServiceError outside() {
    return {Kind::UriOutsideWorkspace, {}};
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' || c == '&' ||
           c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
           c == '=' || c == ':' || c == '@';
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = support::hex_value(text[i + 1]);
        const int lo = support::hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = c < 0x80         ? 1
                             : (c >> 5) == 6  ? 2
                             : (c >> 4) == 14 ? 3
                             : (c >> 3) == 30 ? 4
                                              : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            i += 1;
        }
    }
    return out;
}

contract::KAPRange to_contract(const Range& range) {
    return {{range.start.line, range.start.character}, {range.end.line, range.end.character}};
}

}  // namespace

Expected<void, LanguageServiceError> validate_logical_path(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos || path.front() == '/') {
        return unexpected(invalid_path(path));
    }
    // Doubled separators and inner "." components vanish when the path is split; a leading "."
    // component and any ".." do not.
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto part =
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (part == ".." || (start == 0 && part == ".")) return unexpected(invalid_path(path));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return {};
}

std::string file_uri(const fs::path& absolute) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const unsigned char c : absolute.string()) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string directory_uri(const fs::path& absolute) {
    auto uri = file_uri(absolute);
    if (uri.empty() || uri.back() != '/') uri.push_back('/');
    return uri;
}

std::string_view symbol_kind_name(std::int64_t kind) {
    static constexpr std::array<std::string_view, 26> kNames = {
        "file",     "module",       "namespace",   "package",    "class",     "method",
        "property", "field",        "constructor", "enum",       "interface", "function",
        "variable", "constant",     "string",      "number",     "boolean",   "array",
        "object",   "key",          "null",        "enumMember", "struct",    "event",
        "operator", "typeParameter"};
    if (kind < 1 || kind > 26) return "unknown";
    return kNames[static_cast<std::size_t>(kind - 1)];
}

Position document_end(std::string_view text) {
    Position end;
    std::uint32_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++end.line;
            units = 0;
        } else if ((c & 0xC0) != 0x80) {
            units += c >= 0xF0 ? 2 : 1;
        }
    }
    end.character = units;
    return end;
}

SemanticCapabilities semantic_capabilities(const nlohmann::json& server) {
    const auto advertised = [&](const char* name) {
        if (!server.is_object()) return false;
        const auto it = server.find(name);
        return it != server.end() && !it->is_null() && *it != false;
    };
    return {advertised("definitionProvider"),     advertised("referencesProvider"),
            advertised("implementationProvider"), advertised("callHierarchyProvider"),
            advertised("documentSymbolProvider"), advertised("hoverProvider"),
            advertised("workspaceSymbolProvider")};
}

Expected<std::string, LanguageServiceError> UriMapper::uri_for_logical_path(
    std::string_view path) const {
    if (auto valid = validate_logical_path(path); !valid)
        return unexpected(std::move(valid).error());
    const auto absolute = root_ / fs::path(std::string(path));
    if (!absolute.is_absolute()) return unexpected(invalid_path(path));
    return file_uri(absolute);
}

std::optional<std::string> file_uri_path(std::string_view uri) {
    constexpr std::string_view kScheme = "file://";
    if (uri.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    auto rest = uri.substr(kScheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    const auto encoded = rest.substr(slash);
    if (encoded.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    auto decoded = percent_decode(encoded);
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

Expected<std::string, LanguageServiceError> UriMapper::logical_path_for_uri(
    std::string_view uri) const {
    return logical_path(uri, nullptr);
}

Expected<std::string, LanguageServiceError> UriMapper::logical_path(std::string_view uri,
                                                                    bool* resolved) const {
    if (resolved != nullptr) *resolved = false;
    const auto decoded = file_uri_path(uri);
    if (!decoded) return unexpected(outside());
    // A path that does not resolve (a file that does not exist) is taken as written, normalised
    // lexically on the way.
    std::error_code ec;
    fs::path path = fs::canonical(fs::path(*decoded), ec);
    const bool canonical = !ec;
    if (ec) path = fs::path(*decoded);
    const auto below = path_below(path, root_);
    if (!below) return unexpected(outside());
    const std::string relative = below->string();
    std::string shown = lossy_utf8(relative);
    std::replace(shown.begin(), shown.end(), '\\', '/');
    if (auto valid = validate_logical_path(shown); !valid)
        return unexpected(std::move(valid).error());
    // Only a path shown as it is on disk names the entry that was resolved.
    if (resolved != nullptr) *resolved = canonical && shown == relative;
    return shown;
}

Expected<contract::KAPSemanticSymbol, LanguageServiceError> UriMapper::normalize_symbol(
    const SymbolEntry& entry) const {
    auto path = logical_path_for_uri(entry.uri);
    if (!path) return unexpected(std::move(path).error());
    contract::KAPSemanticSymbol symbol;
    symbol.name = first_characters(entry.name, 512);
    symbol.kind = std::string(symbol_kind_name(entry.kind));
    if (entry.container_name) symbol.detail = first_characters(*entry.container_name, 1024);
    symbol.location = {std::move(*path), to_contract(entry.range)};
    symbol.selectionRange = to_contract(entry.selection_range);
    return symbol;
}

Expected<SemanticLocationsResult, LanguageServiceError> UriMapper::normalize_locations(
    const std::vector<Location>& locations) const {
    SemanticLocationsResult result;
    result.server_id = server_;
    result.truncated = locations.size() > kMaxLocations;
    const auto count = std::min(locations.size(), kMaxLocations);
    for (std::size_t i = 0; i < count; ++i) {
        bool resolved = false;
        auto path = logical_path(locations[i].uri, &resolved);
        if (!path) return unexpected(std::move(path).error());
        if (resolved) result.resolved_paths.insert(*path);
        result.locations.push_back({std::move(*path), to_contract(locations[i].range)});
    }
    std::stable_sort(result.locations.begin(), result.locations.end(),
                     [](const auto& a, const auto& b) {
                         if (a.path != b.path) return a.path < b.path;
                         if (a.range.start.line != b.range.start.line)
                             return a.range.start.line < b.range.start.line;
                         return a.range.start.character < b.range.start.character;
                     });
    result.locations.erase(std::unique(result.locations.begin(), result.locations.end()),
                           result.locations.end());
    return result;
}

Expected<SemanticLocationsResult, LanguageServiceError> UriMapper::normalize_definition_response(
    const std::optional<DefinitionResult>& response) const {
    std::vector<Location> locations;
    if (response) {
        if (const auto* one = std::get_if<Location>(&*response)) {
            locations.push_back(*one);
        } else if (const auto* many = std::get_if<std::vector<Location>>(&*response)) {
            locations = *many;
        } else {
            for (const auto& link : std::get<std::vector<LocationLink>>(*response)) {
                locations.push_back({link.target_uri, link.target_selection_range});
            }
        }
    }
    return normalize_locations(locations);
}

}  // namespace kesto::lsp
