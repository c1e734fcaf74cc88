// Declares only what the agent shell needs until the workspace backend is built.
#pragma once

#include <cstdint>
#include <optional>

#include "kesto-language-service/language_service_error.h"

namespace kesto::workspace {

// The workspace backend's error. The values beside the kind belong to the kinds named on them.
struct WorkspaceError {
    enum class Kind {
        RootUnavailable,            // "workspace root is unavailable: "
        InvalidPath,                // "invalid workspace path: "
        PathEscapesRoot,            // "path escapes the workspace root: "
        NotFound,                   // "resource not found: "
        UnsupportedContent,         // "unsupported or binary content: "
        UnsavedOverlay,             // "workspace path has an unsaved editor overlay: "
        RevisionChanged,            // "workspace file revision changed: "
        TargetExists,               // "workspace target already exists: "
        TargetNotRegularFile,       // "workspace target is not a regular file: "
        SensitivePathNotWritable,   // "sensitive workspace path is not writable: "
        ReadLimitExceeded,          // "read limit exceeded for " path ": " size " > " limit
        OverlayGenerationMismatch,  // "overlay generation mismatch: current=" ...
        InvalidOverlayUpdate,       // "invalid overlay update: "
        InvalidSearchExpression,    // "invalid search expression: "
        Cancelled,                  // "workspace request was cancelled"
        SemanticNavigation,         // "semantic navigation failed: " and a language-service kind
        GitUnavailable,             // "Git is unavailable for this workspace"
        InvalidGitRevision,         // "invalid Git revision: "
        GitCommandNotAllowed,       // "Git command is not allowed: "
        GitObjectNotFound,          // "Git object was not found"
        GitTimedOut,                // "Git query timed out"
        GitOutputLimit,             // "Git output exceeded its limit: "
        Io,                         // "I/O error for " path ": " detail
    };

    Kind kind = Kind::Io;
    // OverlayGenerationMismatch; the base is absent when the update named none.
    std::uint64_t current_generation = 0;
    std::uint64_t incoming_generation = 0;
    std::optional<std::uint64_t> base_generation;
    // SemanticNavigation.
    lsp::LanguageServiceError semantic;
};

}  // namespace kesto::workspace
