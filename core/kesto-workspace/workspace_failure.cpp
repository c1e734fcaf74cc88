#include "kesto-workspace/workspace_failure.h"

#include <utility>

namespace kesto::workspace {

WorkspaceFailure WorkspaceFailure::with_detail(Kind kind, std::string detail) {
    WorkspaceFailure failure;
    failure.kind = kind;
    failure.detail = std::move(detail);
    return failure;
}

WorkspaceFailure WorkspaceFailure::bare(Kind kind) {
    WorkspaceFailure failure;
    failure.kind = kind;
    return failure;
}

WorkspaceFailure WorkspaceFailure::io(std::string path, std::string message) {
    WorkspaceFailure failure;
    failure.kind = Kind::Io;
    failure.detail = std::move(path);
    failure.message = std::move(message);
    return failure;
}

WorkspaceFailure WorkspaceFailure::read_limit(std::string path, std::uint64_t size,
                                              std::uint64_t limit) {
    WorkspaceFailure failure;
    failure.kind = Kind::ReadLimitExceeded;
    failure.detail = std::move(path);
    failure.size = size;
    failure.limit = limit;
    return failure;
}

WorkspaceFailure WorkspaceFailure::git_output_limit(std::uint64_t limit) {
    WorkspaceFailure failure;
    failure.kind = Kind::GitOutputLimit;
    failure.limit = limit;
    return failure;
}

std::string WorkspaceFailure::text() const {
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
        case Kind::UnsavedOverlay:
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
            return "overlay generation mismatch: " + detail;
        case Kind::InvalidOverlayUpdate:
            return "invalid overlay update: " + detail;
        case Kind::InvalidSearchExpression:
            return "invalid search expression: " + detail;
        case Kind::Cancelled:
            return "workspace request was cancelled";
        case Kind::SemanticNavigation:
            return "semantic navigation failed: " + detail;
        case Kind::GitUnavailable:
            return "Git is unavailable for this workspace";
        case Kind::InvalidGitRevision:
            return "invalid Git revision: " + detail;
        case Kind::GitCommandNotAllowed:
            return "Git command is not allowed: " + detail;
        case Kind::GitObjectNotFound:
            return "Git object was not found";
        case Kind::GitTimedOut:
            return "Git query timed out";
        case Kind::GitOutputLimit:
            return "Git output exceeded its limit: " + std::to_string(limit);
        case Kind::Io:
            break;
    }
    return "I/O error for " + detail + ": " + message;
}

WorkspaceError WorkspaceFailure::error() const {
    WorkspaceError error;
    error.kind = kind;
    return error;
}

}  // namespace kesto::workspace
