#pragma once

// The rules of the workspace report their failures as WorkspaceError values; these are the
// shorthands they use for them.

#include <string>
#include <utility>

#include "kesto-support/expected.h"
#include "kesto-workspace/workspace_error.h"

namespace kesto::workspace {

template <class T>
using RuleResult = support::Expected<T, WorkspaceError>;

inline support::Unexpected<WorkspaceError> fail(WorkspaceError::Kind kind, std::string detail) {
    return support::unexpected(WorkspaceError::with_detail(kind, std::move(detail)));
}

}  // namespace kesto::workspace
