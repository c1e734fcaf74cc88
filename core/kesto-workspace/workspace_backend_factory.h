#pragma once

// Declares only what the request server needs until the workspace backend is built.
//
// `workspace/open` opens a local workspace through the factory that start-up installs here; until
// one is installed no workspace can be opened.

#include <filesystem>
#include <memory>
#include <mutex>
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

namespace detail {

struct BackendFactorySlot {
    std::mutex mutex;
    std::shared_ptr<WorkspaceBackendFactory> factory;  // guarded by mutex
};

inline BackendFactorySlot& backend_factory_slot() {
    static BackendFactorySlot slot;
    return slot;
}

}  // namespace detail

// Installs the factory `workspace/open` uses from now on; null uninstalls it. Start-up calls it
// once before the frame loop reads its first request.
inline void install_workspace_backend_factory(std::shared_ptr<WorkspaceBackendFactory> factory) {
    auto& slot = detail::backend_factory_slot();
    std::lock_guard guard(slot.mutex);
    slot.factory = std::move(factory);
}

// The installed factory, or null.
inline std::shared_ptr<WorkspaceBackendFactory> workspace_backend_factory() {
    auto& slot = detail::backend_factory_slot();
    std::lock_guard guard(slot.mutex);
    return slot.factory;
}

}  // namespace kesto::workspace
