#pragma once

// Which workspace-relative paths exist at all: the shape check, the sensitive-path rule, the
// hidden test, the two glob dialects and the normalisation of a code reference's path. All pure;
// a compiled glob set is immutable and may be matched from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto-workspace/workspace_failure.h"

namespace re2 {
class RE2;
}

namespace kesto::workspace {

// Credential material: never listed, read, searched, indexed or written.
bool is_sensitive_path(std::string_view path) noexcept;

// True when any non-empty component begins with ".".
bool is_hidden_path(std::string_view path) noexcept;

// Refusals are InvalidPath carrying the path exactly as received.
RuleResult<void> validate_relative_path(std::string_view path, bool allow_empty);

// Trimmed, "\" as "/", leading "./" dropped, 1 to 1024 characters, then the shape check.
RuleResult<std::string> normalize_reference_path(std::string_view raw);

// Compiled globs; a path matches when one of them matches the whole path. An empty set matches
// nothing.
class GlobSet {
  public:
    GlobSet() = default;
    explicit GlobSet(std::vector<std::shared_ptr<const re2::RE2>> globs)
        : globs_(std::move(globs)) {}
    bool empty() const noexcept { return globs_.empty(); }
    bool matches(std::string_view path) const;

  private:
    std::vector<std::shared_ptr<const re2::RE2>> globs_;
};

// The workspace exclusion set: stars cross "/", "\" escapes. Failures are InvalidPath.
RuleResult<GlobSet> compile_excludes(const std::vector<std::string>& globs);

// A content search's include or exclude globs: stars stay within a component, "\" is ordinary,
// a glob without "/" applies at any depth. Failures are InvalidSearch.
RuleResult<GlobSet> compile_search_globs(const std::vector<std::string>& globs);

// A regular-expression text matching exactly what `glob` matches, or the failure reason
// ("error parsing glob '…': …"). Exposed for the tests of the dialects.
struct GlobDialect {
    bool literal_separator = false;  // star and question mark do not match "/"
    bool backslash_escape = false;
};
support::Expected<std::string, std::string> glob_to_regex(std::string_view glob,
                                                          GlobDialect dialect);

// The relative text of a file-system path below `root` (empty for the root itself), or none when
// the path is not below it.
std::optional<std::string> relative_below_root(std::string_view entry, std::string_view root);

// A file-system path below the root as the rules see it: invalid UTF-8 replaced by U+FFFD and
// every "\" turned into "/". Empty for the root itself.
std::string relative_path_text(std::string_view path_below_root);

}  // namespace kesto::workspace
