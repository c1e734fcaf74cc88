// One bounded `swift build` of a package with its index store, into the scratch build folder its
// sourcekit-lsp session uses, after which that session starts afresh.
#pragma once

#include <memory>
#include <string>

#include "kesto-language-service/language_service.h"

namespace kesto::lsp::swift {

inline constexpr std::chrono::seconds kPreparationLimit{120};
inline constexpr std::size_t kCapturedStreamBytes = 65536;

// ProcessFailed "Swift preparation failed (exit {code}). {advice}".
LanguageServiceError preparation_failure(bool exited_normally, std::int32_t exit_code,
                                         std::string_view output);

// The build's program, arguments and environment for a project.
struct PreparationCommand {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
};
PreparationCommand preparation_command(const ProjectContext& project,
                                       const std::filesystem::path& scratch,
                                       const std::optional<std::filesystem::path>& developer_dir);

// The whole preparation of the package holding `path` (already checked by the workspace).
support::Expected<void, LanguageServiceError> prepare(LanguageService& service,
                                                      const std::string& path,
                                                      const support::CancellationToken& token);

}  // namespace kesto::lsp::swift
