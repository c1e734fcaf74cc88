#include "kesto-workspace/local_workspace_factory.h"

#include "kesto-workspace/local_workspace.h"

namespace kesto::workspace {

WorkspaceResult<std::shared_ptr<WorkspaceBackend>> LocalWorkspaceBackendFactory::open_local(
    const protocol::WorkspaceOpenParams& params, const std::filesystem::path& root) {
    LocalWorkspaceOptions options;
    options.log = log_;
    auto opened =
        LocalWorkspace::open(params.workspace_id, root, params.policy, std::move(options));
    if (!opened) return support::unexpected(std::move(opened).error());
    return std::shared_ptr<WorkspaceBackend>(std::move(*opened));
}

}  // namespace kesto::workspace
