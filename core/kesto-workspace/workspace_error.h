#pragma once

// The one error of every workspace operation: its kind, the payload the kind's text names, and
// the display text.

#include <cstdint>
#include <optional>
#include <string>

#include "kesto-language-service/language_service_error.h"

namespace kesto::workspace {

struct WorkspaceError {
    enum class Kind {
        RootUnavailable,            // "workspace root is unavailable: "
        InvalidPath,                // "invalid workspace path: "
        PathEscapesRoot,            // "path escapes the workspace root: "
        NotFound,                   // "resource not found: "
        UnsupportedContent,         // "unsupported or binary content: "
        DirtyOverlay,               // "workspace path has an unsaved editor overlay: "
        RevisionChanged,            // "workspace file revision changed: "
        TargetExists,               // "workspace target already exists: "
        TargetNotRegularFile,       // "workspace target is not a regular file: "
        SensitivePathNotWritable,   // "sensitive workspace path is not writable: "
        ReadLimitExceeded,          // "read limit exceeded for " path ": " size " > " limit
        OverlayGenerationMismatch,  // "overlay generation mismatch: current=" ...
        InvalidOverlayUpdate,       // "invalid overlay update: "
        InvalidSearch,              // "invalid search expression: "
        Cancelled,                  // "workspace request was cancelled"
        Semantic,                   // "semantic navigation failed: " and a language-service text
        GitUnavailable,             // "Git is unavailable for this workspace"
        InvalidGitRevision,         // "invalid Git revision: "
        GitCommandRejected,         // "Git command is not allowed: "
        GitObjectNotFound,          // "Git object was not found"
        GitTimeout,                 // "Git query timed out"
        GitOutputLimit,             // "Git output exceeded its limit: "
        Io,                         // "I/O error for " path ": " message
    };

    Kind kind = Kind::Io;
    // The detail of the kinds that carry one; the path of ReadLimitExceeded and Io.
    std::string detail;
    // Io: the system's or the search's message.
    std::string message;
    // ReadLimitExceeded: size found and limit; GitOutputLimit: limit.
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    // OverlayGenerationMismatch; the base is absent when the update named none.
    std::uint64_t current_generation = 0;
    std::uint64_t incoming_generation = 0;
    std::optional<std::uint64_t> base_generation;
    // Semantic.
    lsp::LanguageServiceError semantic;

    static WorkspaceError with_detail(Kind kind, std::string detail);
    static WorkspaceError bare(Kind kind);
    static WorkspaceError io(std::string path, std::string message);
    // Io with the text of an errno value.
    static WorkspaceError io_errno(std::string path, int error_number);
    static WorkspaceError read_limit(std::string path, std::uint64_t size, std::uint64_t limit);
    static WorkspaceError git_output_limit(std::uint64_t limit);
    static WorkspaceError generation_mismatch(std::uint64_t current, std::uint64_t incoming,
                                              std::optional<std::uint64_t> base);
    static WorkspaceError semantic_failure(lsp::LanguageServiceError error);

    // The display text, e.g. "invalid workspace path: ../x".
    std::string text() const;
    // The same error; kept so the rules' results read as before.
    const WorkspaceError& error() const noexcept { return *this; }

    friend bool operator==(const WorkspaceError&, const WorkspaceError&) = default;
};

}  // namespace kesto::workspace
