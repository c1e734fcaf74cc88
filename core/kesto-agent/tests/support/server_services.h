#pragma once

// The request server's services for tests: the given runtime (a FakeCoreRuntime by default), a
// factory that opens no workspace and a provider that stores nothing and reaches no gateway, unless
// a test hands its own.

#include <filesystem>
#include <memory>

#include "kesto-agent/server/server.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-workspace/workspace_backend_factory.h"
#include "orvanel-llm-provider/management.h"

namespace kesto::agent::test_support {

inline server::ServerServices server_services(
    std::shared_ptr<core::CoreRuntime> runtime =
        std::make_shared<core::test_support::FakeCoreRuntime>(),
    std::shared_ptr<workspace::WorkspaceBackendFactory> workspace_backends =
        std::make_shared<workspace::UnavailableWorkspaceBackendFactory>(),
    std::shared_ptr<orvanel::OrvanelProviderManagement> provider_management =
        std::make_shared<orvanel::OrvanelManagementState>(std::filesystem::temp_directory_path() /
                                                              "kesto-test-no-credentials",
                                                          "http://127.0.0.1:9")) {
    server::ServerServices services;
    services.runtime = std::move(runtime);
    services.workspace_backends = std::move(workspace_backends);
    services.provider_management = std::move(provider_management);
    return services;
}

}  // namespace kesto::agent::test_support
