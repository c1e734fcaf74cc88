#include "kesto-core/run/screening.h"

#include "kesto-workspace/git_policy.h"

namespace kesto::core::tools {

bool is_relative_workspace_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view piece = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

namespace {

bool well_formed_subcommand(std::string_view name) {
    if (name.empty() || name.size() > 32 || name.front() < 'a' || name.front() > 'z') return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

}  // namespace

git::SubcommandClass git::subcommand_allowed(std::string_view argument) {
    using Kind = SubcommandClass::Kind;
    if (!argument.empty() && argument.front() == '-') return {Kind::Option, std::nullopt};
    if (workspace::is_read_only_git_subcommand(argument)) {
        return {Kind::Allowed, std::string(argument)};
    }
    if (well_formed_subcommand(argument)) return {Kind::Rejected, std::string(argument)};
    return {Kind::Rejected, std::nullopt};
}

}  // namespace kesto::core::tools
