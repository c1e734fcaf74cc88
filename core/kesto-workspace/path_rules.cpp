#include "kesto-workspace/path_rules.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>

#include "kesto-support/utf8.h"
#include "kesto-workspace/rule_helpers.h"

namespace kesto::workspace {

namespace {

using Kind = WorkspaceError::Kind;

bool begins_lowered(std::string_view component, std::string_view lower) noexcept {
    return component.size() >= lower.size() &&
           equal_ignoring_ascii_case(component.substr(0, lower.size()), lower);
}

bool sensitive_component(std::string_view c) noexcept {
    static constexpr std::array<std::string_view, 6> kNames = {
        ".git", ".ssh", ".aws", ".gnupg", ".keychain", "credentials"};
    for (std::string_view name : kNames) {
        if (equal_ignoring_ascii_case(c, name)) return true;
    }
    return begins_lowered(c, ".env") && !equal_ignoring_ascii_case(c, ".env.example") &&
           !equal_ignoring_ascii_case(c, ".env.template");
}

bool sensitive_name(std::string_view name) noexcept {
    static constexpr std::array<std::string_view, 4> kNames = {"id_rsa", "id_ed25519",
                                                               "secrets.json", "credentials.json"};
    for (std::string_view n : kNames) {
        if (equal_ignoring_ascii_case(name, n)) return true;
    }
    if (name.size() < 4) return false;
    const std::string_view tail = name.substr(name.size() - 4);
    return equal_ignoring_ascii_case(tail, ".pem") || equal_ignoring_ascii_case(tail, ".key") ||
           equal_ignoring_ascii_case(tail, ".p12") || equal_ignoring_ascii_case(tail, ".pfx");
}

std::string glob_error(std::string_view glob, std::string_view reason) {
    std::string text = "error parsing glob '";
    text.append(glob);
    text.append("': ");
    text.append(reason);
    return text;
}

void append_literal(std::string& out, std::string_view bytes) {
    out += RE2::QuoteMeta(re2::StringPiece(bytes.data(), bytes.size()));
}

// The bytes of the character starting at `at`.
std::string_view character_at(std::string_view text, std::size_t at) {
    return text.substr(at, support::decode_utf8_at(text, at).length);
}

RuleResult<GlobSet> compile_set(const std::vector<std::string>& globs, bool search) {
    std::vector<std::shared_ptr<const re2::RE2>> compiled;
    compiled.reserve(globs.size());
    const Kind kind = search ? Kind::InvalidSearch : Kind::InvalidPath;
    for (const std::string& raw : globs) {
        std::string glob = raw;
        GlobDialect dialect;
        if (search) {
            if (!glob.empty() && glob.front() == '/') glob.erase(0, 1);
            if (glob.find('/') == std::string::npos) glob.insert(0, "**/");
            dialect.literal_separator = true;
        } else {
            dialect.backslash_escape = true;
        }
        auto regex = glob_to_regex(glob, dialect);
        if (!regex) return fail(kind, regex.error());
        RE2::Options options;
        options.set_log_errors(false);
        options.set_dot_nl(true);
        auto re = std::make_shared<const re2::RE2>(*regex, options);
        if (!re->ok()) return fail(kind, re->error());
        compiled.push_back(std::move(re));
    }
    return GlobSet(std::move(compiled));
}

}  // namespace

bool is_sensitive_path(std::string_view path) noexcept {
    bool sensitive = false;
    std::string_view last;
    for_each_component(path, [&](std::string_view component) {
        last = component;
        if (!component.empty() && sensitive_component(component)) sensitive = true;
        return !sensitive;
    });
    return sensitive || sensitive_name(last);
}

bool is_hidden_path(std::string_view path) noexcept {
    bool hidden = false;
    for_each_component(path, [&](std::string_view component) {
        hidden = !component.empty() && component.front() == '.';
        return !hidden;
    });
    return hidden;
}

RuleResult<void> validate_relative_path(std::string_view path, bool allow_empty) {
    const auto refuse = [&]() { return fail(Kind::InvalidPath, std::string(path)); };
    if (path.empty()) {
        if (allow_empty) return {};
        return refuse();
    }
    if (path.find('\0') != std::string_view::npos || path.front() == '/' ||
        path.find('%') != std::string_view::npos) {
        return refuse();
    }
    bool ok = true;
    bool first = true;
    for_each_component(path, [&](std::string_view component) {
        // A leading "." is refused; a "." between names is skipped as a path parser does.
        if (component == "..") ok = false;
        if (component == "." && first) ok = false;
        first = false;
        return ok;
    });
    if (!ok) return refuse();
    return {};
}

RuleResult<std::string> normalize_reference_path(std::string_view raw) {
    std::string text(support::trim_unicode_white_space(raw));
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    std::size_t skip = 0;
    while (text.compare(skip, 2, "./") == 0) skip += 2;
    text.erase(0, skip);
    const std::size_t characters = support::count_code_points(text);
    if (characters < 1 || characters > 1024) {
        return fail(Kind::InvalidPath, "code reference must contain 1 through 1024 characters");
    }
    if (auto shape = validate_relative_path(text, false); !shape) {
        return support::unexpected(std::move(shape).error());
    }
    return text;
}

bool GlobSet::matches(std::string_view path) const {
    const re2::StringPiece piece(path.data(), path.size());
    for (const auto& glob : globs_) {
        if (RE2::FullMatch(piece, *glob)) return true;
    }
    return false;
}

RuleResult<GlobSet> compile_excludes(const std::vector<std::string>& globs) {
    return compile_set(globs, false);
}

RuleResult<GlobSet> compile_search_globs(const std::vector<std::string>& globs) {
    return compile_set(globs, true);
}

support::Expected<std::string, std::string> glob_to_regex(std::string_view glob,
                                                          GlobDialect dialect) {
    const auto error = [&](std::string_view reason) {
        return support::unexpected(glob_error(glob, reason));
    };
    const std::string any_char = dialect.literal_separator ? "[^/]" : ".";
    std::string out;
    // Inside a brace group each alternative is collected apart; empty ones are dropped.
    bool in_group = false;
    std::vector<std::string> alternatives;
    std::string* target = &out;
    std::size_t i = 0;
    const std::size_t n = glob.size();
    while (i < n) {
        const char c = glob[i];
        if (c == '*') {
            if (i + 1 < n && glob[i + 1] == '*') {
                const bool after_separator = i == 0 || glob[i - 1] == '/';
                const bool before_separator = i + 2 == n || glob[i + 2] == '/';
                if (!after_separator || !before_separator || in_group) {
                    return error("invalid use of **; must be one path component");
                }
                if (i == 0 && i + 2 == n) {
                    *target += ".*";
                    i += 2;
                } else if (i == 0) {
                    *target += "(?:.*/)?";
                    i += 3;
                } else if (i + 2 == n) {
                    // The "/" before was already written: everything below the folder.
                    *target += ".*";
                    i += 2;
                } else {
                    // "a/**/b": the "/" before is written; zero or more folders follow it.
                    *target += "(?:.*/)?";
                    i += 3;
                }
                continue;
            }
            *target += dialect.literal_separator ? "[^/]*" : ".*";
            ++i;
            continue;
        }
        if (c == '?') {
            *target += any_char;
            ++i;
            continue;
        }
        if (c == '\\' && dialect.backslash_escape) {
            if (i + 1 >= n) return error("dangling '\\'");
            const std::string_view escaped = character_at(glob, i + 1);
            append_literal(*target, escaped);
            i += 1 + escaped.size();
            continue;
        }
        if (c == '[') {
            std::size_t j = i + 1;
            bool negated = false;
            if (j < n && (glob[j] == '!' || glob[j] == '^')) {
                negated = true;
                ++j;
            }
            std::string cls = negated ? "[^" : "[";
            bool first = true;
            bool closed = false;
            while (j < n) {
                if (glob[j] == ']' && !first) {
                    closed = true;
                    ++j;
                    break;
                }
                first = false;
                const std::string_view start = character_at(glob, j);
                j += start.size();
                if (j + 1 < n && glob[j] == '-' && glob[j + 1] != ']') {
                    const std::string_view end = character_at(glob, j + 1);
                    const char32_t a = support::decode_utf8_at(start, 0).value;
                    const char32_t b = support::decode_utf8_at(end, 0).value;
                    if (a > b) {
                        std::string reason = "invalid range; '";
                        reason.append(start);
                        reason += "' > '";
                        reason.append(end);
                        reason += "'";
                        return error(reason);
                    }
                    char buffer[32];
                    std::snprintf(buffer, sizeof buffer, "\\x{%X}-\\x{%X}",
                                  static_cast<unsigned>(a), static_cast<unsigned>(b));
                    cls += buffer;
                    j += 1 + end.size();
                } else {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\x{%X}",
                                  static_cast<unsigned>(support::decode_utf8_at(start, 0).value));
                    cls += buffer;
                }
            }
            if (!closed) return error("unclosed character class; missing ']'");
            cls += "]";
            *target += cls;
            i = j;
            continue;
        }
        if (c == '{') {
            if (in_group) return error("nested alternate groups are not allowed");
            in_group = true;
            alternatives.assign(1, std::string());
            target = &alternatives.back();
            ++i;
            continue;
        }
        if (c == '}') {
            if (!in_group) {
                return error(
                    "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
            }
            in_group = false;
            std::string group = "(?:";
            bool any = false;
            for (const std::string& alternative : alternatives) {
                if (alternative.empty()) continue;
                if (any) group += "|";
                group += alternative;
                any = true;
            }
            group += ")";
            out += any ? group : std::string();
            target = &out;
            ++i;
            continue;
        }
        if (c == ',' && in_group) {
            alternatives.emplace_back();
            target = &alternatives.back();
            ++i;
            continue;
        }
        const std::string_view ch = character_at(glob, i);
        append_literal(*target, ch);
        i += ch.size();
    }
    if (in_group) {
        return error("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    }
    return out;
}

std::string relative_path_text(std::string_view path_below_root) {
    std::string out;
    out.reserve(path_below_root.size());
    std::size_t i = 0;
    while (i < path_below_root.size()) {
        const unsigned char c = static_cast<unsigned char>(path_below_root[i]);
        if (c < 0x80) {
            out += c == '\\' ? '/' : static_cast<char>(c);
            ++i;
            continue;
        }
        const auto cp = support::decode_utf8_at(path_below_root, i);
        const std::string_view bytes = path_below_root.substr(i, cp.length);
        if (cp.value == 0xFFFD && !support::is_valid_utf8(bytes)) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes);
        }
        i += cp.length;
    }
    return out;
}

std::optional<std::string> relative_below_root(std::string_view entry, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (entry == root) return std::string();
    if (root == "/") {
        if (entry.size() > 1 && entry.front() == '/') return relative_path_text(entry.substr(1));
        return std::nullopt;
    }
    if (entry.size() > root.size() && entry.substr(0, root.size()) == root &&
        entry[root.size()] == '/') {
        return relative_path_text(entry.substr(root.size() + 1));
    }
    return std::nullopt;
}

}  // namespace kesto::workspace
