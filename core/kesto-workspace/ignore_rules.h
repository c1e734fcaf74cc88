#pragma once

// Ignore files in the usual Git syntax: one rule set per file, matched against paths relative
// to the walk's root. The last matching rule of the nearest file decides; a negated rule
// re-includes. Pure and immutable once built.

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::workspace {

// A Git wildmatch pattern taken apart once: "*" and "?" stay within a component, "**" between
// slashes crosses them, "[...]" classes with "!" or "^" negation, "\" escapes. Matching costs at
// most pattern x text steps however many stars the pattern holds.
class WildPattern {
  public:
    WildPattern() = default;
    explicit WildPattern(std::string_view pattern);
    bool matches(std::string_view text) const;

  private:
    enum class Kind : std::uint8_t {
        Byte,
        AnyByte,     // "?"
        Class,       // "[...]"
        Star,        // any bytes but "/"
        Everything,  // "**" closing the pattern: whatever is left
    };
    struct Step {
        Kind kind = Kind::Byte;
        unsigned char byte = 0;
        std::uint32_t set = 0;  // index into classes_
    };

    bool takes(const Step& step, unsigned char byte) const;
    std::optional<std::size_t> match_run(std::size_t first, std::size_t end, std::string_view text,
                                         std::size_t from, bool prefix) const;

    std::vector<Step> steps_;
    std::vector<std::bitset<256>> classes_;
    // Where each "**/" stands among the steps: zero or more whole folders.
    std::vector<std::uint32_t> folders_;
};

class IgnoreRules {
  public:
    // `text` is the file's content. `folder` is the folder holding the file, relative to the walk
    // root ("" for the root); `lead` is put in front of paths below the root when the file lies
    // above it (the root's path relative to the file's folder followed by "/", else "").
    static IgnoreRules parse(std::string_view text, std::string folder, std::string lead = {});

    bool empty() const noexcept { return rules_.empty(); }
    // None when no rule matches; true when the last match ignores, false when it re-includes.
    // `path` is relative to the walk root.
    std::optional<bool> decide(std::string_view path, bool is_folder) const;

    struct Rule {
        std::string pattern;  // without "!", leading "/" and trailing "/"
        bool negated = false;
        bool folder_only = false;
        bool anchored = false;  // matched against the whole relative path, else the last name
        enum class Shape { Literal, Suffix, Wild } shape = Shape::Wild;
        WildPattern wild;  // built for Shape::Wild
    };

  private:
    std::vector<Rule> rules_;
    std::string folder_;
    std::string lead_;
};

// Matches `text` against a Git wildmatch pattern (see WildPattern).
bool wildmatch(std::string_view pattern, std::string_view text);

// The ignore rules in force at one folder of a walk, innermost last.
class IgnoreStack {
  public:
    void push(std::shared_ptr<const IgnoreRules> rules) { stack_.push_back(std::move(rules)); }
    void pop() { stack_.pop_back(); }
    std::size_t size() const noexcept { return stack_.size(); }
    bool ignored(std::string_view path, bool is_folder) const;

  private:
    std::vector<std::shared_ptr<const IgnoreRules>> stack_;
};

}  // namespace kesto::workspace
