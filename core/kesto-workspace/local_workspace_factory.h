#pragma once

// The factory start-up hands the request server: `workspace/open` opens a LocalWorkspace.

#include <filesystem>
#include <memory>

#include "kesto-language-service/log.h"
#include "kesto-workspace/workspace_backend_factory.h"

namespace kesto::workspace {

class LocalWorkspaceBackendFactory final : public WorkspaceBackendFactory {
  public:
    // Every workspace it opens logs through `log`.
    explicit LocalWorkspaceBackendFactory(lsp::LogSink log = {}) : log_(std::move(log)) {}

    WorkspaceResult<std::shared_ptr<WorkspaceBackend>> open_local(
        const protocol::WorkspaceOpenParams& params, const std::filesystem::path& root) override;

  private:
    lsp::LogSink log_;
};

}  // namespace kesto::workspace
