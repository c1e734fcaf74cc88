#include <chrono>
#include <exception>
#include <utility>

#include "kesto-core/exploration/explorer.h"
#include "kesto-core/tools/git_tools.h"

namespace kesto::core::exploration {

namespace {

CoreError writer_failed(std::string_view what) {
    CoreError error;
    error.kind = CoreError::Kind::HostService;
    error.reason = "subagent writer failed: " + std::string(what);
    return error;
}

}  // namespace

CoreResult<void> write_subagent_message(models::AgentMessage message,
                                        const ExplorerLauncher& launcher,
                                        const store::SubagentLogIdentity& log,
                                        const support::CancellationToken& cancel) {
    const store::SubagentLogIdentity identity = log;
    SharedBudget& budget = *launcher.budget;
    const auto& clock = budget.clock();
    const auto started = clock->now();

    auto permit = budget.storage_permits().acquire(cancel);
    if (!permit) return support::unexpected(run_cancelled_error());

    // The store's append is synchronous I/O under its own locks; this thread is the child's own,
    // so it waits here. Once the permit is held the append runs to its end, cancelled or not.
    store::StoreResult<std::uint64_t> appended = std::uint64_t{0};
    try {
        appended = launcher.store->append_subagent_message(identity, message);
    } catch (const std::exception& failure) {
        return support::unexpected(writer_failed(failure.what()));
    } catch (...) {
        return support::unexpected(writer_failed("unknown failure"));
    }

    const auto elapsed = clock->now() - started;
    const std::uint64_t ms =
        elapsed.count() < 0
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    budget.storage(0, ms, !appended.has_value());
    permit->release();
    if (!appended) {
        CoreError error;
        error.kind = CoreError::Kind::SessionStore;
        error.session_store = std::move(appended).error();
        return support::unexpected(std::move(error));
    }
    budget.storage(*appended, 0, false);
    return {};
}

}  // namespace kesto::core::exploration
