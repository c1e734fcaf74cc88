// Launch descriptions of language servers, and the trusted search for them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::lsp {

enum class ServerSource { Managed, XcodeToolchain, RustupToolchain, UserPath };

// "managed", "xcodeToolchain", "rustupToolchain", "userPath".
std::string_view server_source_name(ServerSource source);

// How one server is launched.
struct ServerProfile {
    std::filesystem::path binary;  // canonical
    std::vector<std::string> arguments;
    ServerSource source = ServerSource::UserPath;
    std::optional<std::filesystem::path> runtime_directory;
    std::optional<std::string> python_path;
    std::optional<std::filesystem::path> cargo_registry_cache;
    std::optional<std::filesystem::path> cargo_git_cache;
};

}  // namespace kesto::lsp
