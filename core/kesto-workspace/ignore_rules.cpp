#include "kesto-workspace/ignore_rules.h"

#include <utility>

namespace kesto::workspace {

namespace {

bool has_wildcard(std::string_view text) {
    return text.find_first_of("*?[\\") != std::string_view::npos;
}

// A bracket class at pattern[at] (just after "["). Sets `next` past "]"; false when the class is
// not closed (then "[" is an ordinary character).
bool match_class(std::string_view pattern, std::size_t at, char c, bool& matched,
                 std::size_t& next) {
    std::size_t i = at;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool found = false;
    bool first = true;
    while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        char low = pattern[i];
        if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
        ++i;
        char high = low;
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            high = pattern[i + 1];
            i += 2;
            if (high == '\\' && i < pattern.size()) high = pattern[i++];
        }
        const auto u = static_cast<unsigned char>(c);
        if (u >= static_cast<unsigned char>(low) && u <= static_cast<unsigned char>(high)) {
            found = true;
        }
    }
    if (i >= pattern.size()) return false;
    next = i + 1;
    matched = (found != negate) && c != '/';
    return true;
}

bool match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
    while (pi < p.size()) {
        const char c = p[pi];
        if (c == '*') {
            const bool doubled = pi + 1 < p.size() && p[pi + 1] == '*';
            if (doubled) {
                std::size_t after = pi;
                while (after < p.size() && p[after] == '*') ++after;
                const bool at_start = pi == 0 || p[pi - 1] == '/';
                if (at_start && after == p.size()) return true;
                if (at_start && p[after] == '/') {
                    // "**/": zero or more whole folders.
                    for (std::size_t k = ti; k <= t.size(); ++k) {
                        if ((k == ti || t[k - 1] == '/') && match_from(p, after + 1, t, k)) {
                            return true;
                        }
                    }
                    return false;
                }
                pi = after - 1;  // not in a folder position: an ordinary star
            }
            if (pi + 1 == p.size()) return t.find('/', ti) == std::string_view::npos;
            for (std::size_t k = ti; k <= t.size(); ++k) {
                if (match_from(p, pi + 1, t, k)) return true;
                if (k < t.size() && t[k] == '/') return false;
            }
            return false;
        }
        if (ti >= t.size()) return false;
        if (c == '?') {
            if (t[ti] == '/') return false;
            ++pi;
            ++ti;
            continue;
        }
        if (c == '[') {
            bool matched = false;
            std::size_t next = 0;
            if (match_class(p, pi + 1, t[ti], matched, next)) {
                if (!matched) return false;
                pi = next;
                ++ti;
                continue;
            }
        }
        char literal = c;
        if (c == '\\' && pi + 1 < p.size()) literal = p[++pi];
        if (t[ti] != literal) return false;
        ++pi;
        ++ti;
    }
    return ti == t.size();
}

std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ') {
        if (end >= 2 && line[end - 2] == '\\') break;
        --end;
    }
    return line.substr(0, end);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
    return match_from(pattern, 0, text, 0);
}

IgnoreRules IgnoreRules::parse(std::string_view text, std::string folder, std::string lead) {
    IgnoreRules rules;
    rules.folder_ = std::move(folder);
    rules.lead_ = std::move(lead);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_trailing_spaces(line);
        if (line.empty() || line.front() == '#') {
            if (end == text.size()) break;
            continue;
        }
        Rule rule;
        if (line.front() == '!') {
            rule.negated = true;
            line.remove_prefix(1);
        } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
            line.remove_prefix(1);
        }
        if (!line.empty() && line.back() == '/') {
            rule.folder_only = true;
            line.remove_suffix(1);
        }
        if (line.find('/') != std::string_view::npos) rule.anchored = true;
        if (!line.empty() && line.front() == '/') line.remove_prefix(1);
        if (line.empty()) {
            if (end == text.size()) break;
            continue;
        }
        rule.pattern.assign(line);
        if (!has_wildcard(line)) {
            rule.shape = Rule::Shape::Literal;
        } else if (!rule.anchored && line.size() > 1 && line.front() == '*' &&
                   !has_wildcard(line.substr(1))) {
            rule.shape = Rule::Shape::Suffix;
        }
        rules.rules_.push_back(std::move(rule));
        if (end == text.size()) break;
    }
    return rules;
}

std::optional<bool> IgnoreRules::decide(std::string_view path, bool is_folder) const {
    if (!folder_.empty()) {
        if (path.size() <= folder_.size() || !path.starts_with(folder_) ||
            path[folder_.size()] != '/') {
            return std::nullopt;
        }
        path.remove_prefix(folder_.size() + 1);
    }
    std::string joined;
    std::string_view full = path;
    if (!lead_.empty()) {
        joined = lead_;
        joined.append(path);
        full = joined;
    }
    const std::size_t slash = full.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? full : full.substr(slash + 1);
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
        if (rule->folder_only && !is_folder) continue;
        const std::string_view subject = rule->anchored ? full : name;
        bool matched = false;
        switch (rule->shape) {
            case Rule::Shape::Literal:
                matched = subject == rule->pattern;
                break;
            case Rule::Shape::Suffix:
                matched = subject.ends_with(std::string_view(rule->pattern).substr(1));
                break;
            case Rule::Shape::Wild:
                matched = wildmatch(rule->pattern, subject);
                break;
        }
        if (matched) return !rule->negated;
    }
    return std::nullopt;
}

bool IgnoreStack::ignored(std::string_view path, bool is_folder) const {
    for (auto rules = stack_.rbegin(); rules != stack_.rend(); ++rules) {
        if (auto decision = (*rules)->decide(path, is_folder)) return *decision;
    }
    return false;
}

}  // namespace kesto::workspace
