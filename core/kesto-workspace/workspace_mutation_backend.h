#pragma once

// The controlled writes of a workspace: reading a target for a mutation, replacing, creating
// and deleting text files. Synchronous; paths are workspace-relative.

#include <string_view>

#include "kesto-workspace/workspace_backend.h"
#include "kesto-workspace/workspace_records.h"

namespace kesto::workspace {

class WorkspaceMutationBackend {
  public:
    virtual ~WorkspaceMutationBackend() = default;

    virtual WorkspaceResult<MutationTextSnapshot> read_text_for_mutation(std::string_view path) = 0;
    virtual WorkspaceResult<MutationOutcome> replace_text(std::string_view path,
                                                          std::string_view expected_revision,
                                                          std::string_view text) = 0;
    virtual WorkspaceResult<MutationOutcome> create_text(std::string_view path,
                                                         std::string_view text) = 0;
    virtual WorkspaceResult<MutationOutcome> delete_text(std::string_view path,
                                                         std::string_view expected_revision) = 0;
};

}  // namespace kesto::workspace
