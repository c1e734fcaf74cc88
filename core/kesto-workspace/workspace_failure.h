#pragma once

// A workspace error together with the payload its display text names. The backend's shared
// error record keeps only the kind and the overlay and language-service fields; the rules of the
// workspace report their texts through this, and `error()` gives the shared record.

#include <cstdint>
#include <string>
#include <string_view>

#include "kesto-support/expected.h"
#include "kesto-workspace/workspace_error.h"

namespace kesto::workspace {

struct WorkspaceFailure {
    using Kind = WorkspaceError::Kind;

    Kind kind = Kind::Io;
    // The detail of the kinds that carry one; the path of ReadLimitExceeded and Io.
    std::string detail;
    // Io: the system's or the search's message.
    std::string message;
    // ReadLimitExceeded: size found and limit; GitOutputLimit: limit.
    std::uint64_t size = 0;
    std::uint64_t limit = 0;

    static WorkspaceFailure with_detail(Kind kind, std::string detail);
    static WorkspaceFailure bare(Kind kind);
    static WorkspaceFailure io(std::string path, std::string message);
    static WorkspaceFailure read_limit(std::string path, std::uint64_t size, std::uint64_t limit);
    static WorkspaceFailure git_output_limit(std::uint64_t limit);

    // The display text, e.g. "invalid workspace path: ../x".
    std::string text() const;
    WorkspaceError error() const;

    friend bool operator==(const WorkspaceFailure&, const WorkspaceFailure&) = default;
};

template <class T>
using RuleResult = support::Expected<T, WorkspaceFailure>;

inline support::Unexpected<WorkspaceFailure> fail(WorkspaceFailure::Kind kind,
                                                  std::string detail) {
    return support::unexpected(WorkspaceFailure::with_detail(kind, std::move(detail)));
}

}  // namespace kesto::workspace
