#include "kesto-workspace/ignore_rules.h"

#include <utility>

namespace kesto::workspace {

namespace {

bool has_wildcard(std::string_view text) {
    return text.find_first_of("*?[\\") != std::string_view::npos;
}

// A bracket class at pattern[at] (just after "["): the bytes it takes, never "/". Sets `next`
// past "]"; none when the class is not closed (then "[" is an ordinary character).
std::optional<std::bitset<256>> parse_class(std::string_view pattern, std::size_t at,
                                            std::size_t& next) {
    std::size_t i = at;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    std::bitset<256> found;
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
        for (unsigned u = static_cast<unsigned char>(low); u <= static_cast<unsigned char>(high);
             ++u) {
            found.set(u);
        }
    }
    if (i >= pattern.size()) return std::nullopt;
    next = i + 1;
    if (negate) found.flip();
    found.reset(static_cast<unsigned char>('/'));
    return found;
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

WildPattern::WildPattern(std::string_view p) {
    std::size_t pi = 0;
    while (pi < p.size()) {
        const char c = p[pi];
        if (c == '*') {
            std::size_t after = pi + 1;
            while (after < p.size() && p[after] == '*') ++after;
            const bool doubled = after - pi > 1;
            const bool at_start = pi == 0 || p[pi - 1] == '/';
            if (doubled && at_start && after == p.size()) {
                steps_.push_back({Kind::Everything});
                return;
            }
            if (doubled && at_start && p[after] == '/') {
                folders_.push_back(static_cast<std::uint32_t>(steps_.size()));
                pi = after + 1;
                continue;
            }
            // Not in a folder position, "**" is an ordinary star.
            steps_.push_back({Kind::Star});
            pi = after;
            continue;
        }
        if (c == '?') {
            steps_.push_back({Kind::AnyByte});
            ++pi;
            continue;
        }
        if (c == '[') {
            std::size_t next = 0;
            if (auto set = parse_class(p, pi + 1, next)) {
                steps_.push_back({Kind::Class, 0, static_cast<std::uint32_t>(classes_.size())});
                classes_.push_back(*set);
                pi = next;
                continue;
            }
        }
        char literal = c;
        if (c == '\\' && pi + 1 < p.size()) literal = p[++pi];
        steps_.push_back({Kind::Byte, static_cast<unsigned char>(literal)});
        ++pi;
    }
}

// "**/" takes zero or more whole folders, so the steps after it start at a folder start. A run of
// steps up to the next "**/" ends with "/" and covers a fixed number of folders; its earliest
// match is never worse than a later one, as that "**/" takes the folders between. So a run is
// tried at one folder start after another and never again once it matched, and its tries meet
// each folder of the text once: matching costs at most steps x bytes.
bool WildPattern::matches(std::string_view text) const {
    if (folders_.empty()) return match_run(0, steps_.size(), text, 0, false).has_value();
    auto at = match_run(0, folders_.front(), text, 0, true);
    for (std::size_t i = 0; at && i < folders_.size(); ++i) {
        const bool last = i + 1 == folders_.size();
        const std::size_t first = folders_[i];
        const std::size_t end = last ? steps_.size() : folders_[i + 1];
        std::size_t start = *at;
        for (at = match_run(first, end, text, start, !last); !at;
             at = match_run(first, end, text, start, !last)) {
            start = text.find('/', start);
            if (start == std::string_view::npos) return false;
            ++start;
        }
    }
    return at.has_value();
}

bool WildPattern::takes(const Step& step, unsigned char byte) const {
    switch (step.kind) {
        case Kind::Byte:
            return byte == step.byte;
        case Kind::AnyByte:
            return byte != '/';
        case Kind::Class:
            return classes_[step.set].test(byte);
        default:
            return false;
    }
}

// Matches steps [first, end) from text[from]: to the text's end, or with `prefix` as far as they
// go. A star never takes "/", so one resumption point suffices: when the text after the latest
// star cannot match, moving an earlier star only leaves the latest one less to take. A "/" the
// steps take pins everything before it, and a star that would have to take "/" ends the match.
std::optional<std::size_t> WildPattern::match_run(std::size_t first, std::size_t end,
                                                  std::string_view text, std::size_t from,
                                                  bool prefix) const {
    std::size_t si = first;
    std::size_t ti = from;
    std::size_t star = end;  // the latest star, none yet
    std::size_t star_end = 0;
    for (;;) {
        if (si == end) {
            if (prefix || ti == text.size()) return ti;
        } else if (steps_[si].kind == Kind::Everything) {
            return text.size();
        } else if (steps_[si].kind == Kind::Star) {
            star = si++;
            star_end = ti;
            continue;
        } else if (ti < text.size() && takes(steps_[si], static_cast<unsigned char>(text[ti]))) {
            if (text[ti] == '/') star = end;
            ++si;
            ++ti;
            continue;
        }
        if (star == end || star_end == text.size() || text[star_end] == '/') return std::nullopt;
        si = star + 1;
        ti = ++star_end;
    }
}

bool wildmatch(std::string_view pattern, std::string_view text) {
    return WildPattern(pattern).matches(text);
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
        } else {
            rule.wild = WildPattern(line);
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
                matched = rule->wild.matches(subject);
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
