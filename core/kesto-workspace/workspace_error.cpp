#include "kesto-workspace/workspace_error.h"

#include <utility>

#include "kesto-support/posix.h"

namespace kesto::workspace {

WorkspaceError WorkspaceError::with_detail(Kind kind, std::string detail) {
    WorkspaceError failure;
    failure.kind = kind;
    failure.detail = std::move(detail);
    return failure;
}

WorkspaceError WorkspaceError::bare(Kind kind) {
    WorkspaceError failure;
    failure.kind = kind;
    return failure;
}

WorkspaceError WorkspaceError::io(std::string path, std::string message) {
    WorkspaceError failure;
    failure.kind = Kind::Io;
    failure.detail = std::move(path);
    failure.message = std::move(message);
    return failure;
}

WorkspaceError WorkspaceError::read_limit(std::string path, std::uint64_t size,
                                          std::uint64_t limit) {
    WorkspaceError failure;
    failure.kind = Kind::ReadLimitExceeded;
    failure.detail = std::move(path);
    failure.size = size;
    failure.limit = limit;
    return failure;
}

WorkspaceError WorkspaceError::git_output_limit(std::uint64_t limit) {
    WorkspaceError failure;
    failure.kind = Kind::GitOutputLimit;
    failure.limit = limit;
    return failure;
}

std::string WorkspaceError::text() const {
    switch (kind) {
        case Kind::RootUnavailable:
            return "workspace root is unavailable: " + detail;
        case Kind::InvalidPath:
            return "invalid workspace path: " + detail;
        case Kind::PathEscapesRoot:
            return "path escapes the workspace root: " + detail;
        case Kind::NotFound:
            return "resource not found: " + detail;
        case Kind::UnsupportedContent:
            return "unsupported or binary content: " + detail;
        case Kind::DirtyOverlay:
            return "workspace path has an unsaved editor overlay: " + detail;
        case Kind::RevisionChanged:
            return "workspace file revision changed: " + detail;
        case Kind::TargetExists:
            return "workspace target already exists: " + detail;
        case Kind::TargetNotRegularFile:
            return "workspace target is not a regular file: " + detail;
        case Kind::SensitivePathNotWritable:
            return "sensitive workspace path is not writable: " + detail;
        case Kind::ReadLimitExceeded:
            return "read limit exceeded for " + detail + ": " + std::to_string(size) + " > " +
                   std::to_string(limit);
        case Kind::OverlayGenerationMismatch:
            return "overlay generation mismatch: current=" + std::to_string(current_generation) +
                   ", incoming=" + std::to_string(incoming_generation) + ", base=" +
                   (base_generation ? "Some(" + std::to_string(*base_generation) + ")"
                                    : std::string("None"));
        case Kind::InvalidOverlayUpdate:
            return "invalid overlay update: " + detail;
        case Kind::InvalidSearch:
            return "invalid search expression: " + detail;
        case Kind::Cancelled:
            return "workspace request was cancelled";
        case Kind::Semantic:
            return "semantic navigation failed: " + semantic.display();
        case Kind::GitUnavailable:
            return "Git is unavailable for this workspace";
        case Kind::InvalidGitRevision:
            return "invalid Git revision: " + detail;
        case Kind::GitCommandRejected:
            return "Git command is not allowed: " + detail;
        case Kind::GitObjectNotFound:
            return "Git object was not found";
        case Kind::GitTimeout:
            return "Git query timed out";
        case Kind::GitOutputLimit:
            return "Git output exceeded its limit: " + std::to_string(limit);
        case Kind::Io:
            break;
    }
    return "I/O error for " + detail + ": " + message;
}

WorkspaceError WorkspaceError::io_errno(std::string path, int error_number) {
    return io(std::move(path), support::errno_text(error_number));
}

WorkspaceError WorkspaceError::generation_mismatch(std::uint64_t current, std::uint64_t incoming,
                                                   std::optional<std::uint64_t> base) {
    WorkspaceError error;
    error.kind = Kind::OverlayGenerationMismatch;
    error.current_generation = current;
    error.incoming_generation = incoming;
    error.base_generation = base;
    return error;
}

WorkspaceError WorkspaceError::semantic_failure(lsp::LanguageServiceError cause) {
    WorkspaceError error;
    error.kind = Kind::Semantic;
    error.semantic = std::move(cause);
    return error;
}

}  // namespace kesto::workspace
