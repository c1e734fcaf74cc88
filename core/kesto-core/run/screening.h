#pragma once

// Screens for model-supplied tool arguments before anything reaches the workspace: a plain
// workspace-relative path, and the first argument of a read-only Git command, classified so that a
// refusal can name a well-formed subcommand without echoing arbitrary input.

#include <optional>
#include <string>
#include <string_view>

namespace kesto::core::tools {

// Not empty, not absolute, no NUL, and no empty, "." or ".." piece.
bool is_relative_workspace_path(std::string_view path);

namespace git {

struct SubcommandClass {
    enum class Kind { Option, Rejected, Allowed };
    Kind kind = Kind::Rejected;
    // The subcommand where it is carried: always when allowed, when well formed if rejected.
    std::optional<std::string> name;
    friend bool operator==(const SubcommandClass&, const SubcommandClass&) = default;
};

SubcommandClass subcommand_allowed(std::string_view argument);

}  // namespace git

}  // namespace kesto::core::tools
