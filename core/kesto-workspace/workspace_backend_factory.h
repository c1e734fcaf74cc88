#pragma once

// Declares only what the request server needs until the workspace backend is built.
//
// `workspace/open` opens a local workspace through the factory start-up hands the request server.

#include <filesystem>
#include <memory>
#include <utility>

#include "kesto-protocol/workspace.h"
#include "kesto-workspace/workspace_backend.h"
#include "kesto-workspace/workspace_error.h"

namespace kesto::workspace {

class WorkspaceBackendFactory {
  public:
    virtual ~WorkspaceBackendFactory() = default;

    // Opens the local workspace on `root` (an absolute path taken from the request's root URI)
    // with the record's settings, its policy and the workspace's language-service state among
    // them. The backend answers `workspace_id()` with the record's `workspaceId`. Fails with the
    // workspace error that kept it from opening (the root is not a folder, an exclusion pattern
    // does not compile, the root cannot be canonicalised, ...).
    virtual WorkspaceResult<std::shared_ptr<WorkspaceBackend>> open_local(
        const protocol::WorkspaceOpenParams& params, const std::filesystem::path& root) = 0;
};

// Opens nothing: every root is out of reach. What start-up hands the request server while no
// workspace backend is built.
class UnavailableWorkspaceBackendFactory final : public WorkspaceBackendFactory {
  public:
    WorkspaceResult<std::shared_ptr<WorkspaceBackend>> open_local(
        const protocol::WorkspaceOpenParams&, const std::filesystem::path&) override {
        WorkspaceError unavailable;
        unavailable.kind = WorkspaceError::Kind::RootUnavailable;
        return support::unexpected(std::move(unavailable));
    }
};

}  // namespace kesto::workspace
