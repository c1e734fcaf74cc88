// The health value of a language-server session and the fixed reasons a Rust project failure
// is reduced to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kesto-language-service/language_service_error.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"

namespace kesto::lsp {

enum class ServerState {
    Missing,
    Available,
    Starting,
    Connected,
    Ready,
    Degraded,
    Failed,
    Disabled
};

// "missing", "available", "starting", "connected", "ready", "degraded", "failed", "disabled".
std::string_view server_state_name(ServerState state);

struct ServerHealth {
    ServerState state = ServerState::Connected;
    // Always a fixed text of ours, never text a server sent.
    std::optional<std::string_view> message = "project health unconfirmed";
    bool quiescent = false;

    friend bool operator==(const ServerHealth&, const ServerHealth&) = default;
};

// A single-value broadcast: every change bumps the version and wakes every waiter.
class HealthChannel {
  public:
    ServerHealth current() const;
    std::uint64_t version() const;
    void publish(ServerHealth health);
    // Waits until the version differs from `seen` or a token is cancelled.
    void wait_change(std::uint64_t seen, const support::CancellationToken& a,
                     const support::CancellationToken& b) const;
    // The same, giving up at `until`.
    void wait_change_until(std::uint64_t seen, std::chrono::steady_clock::time_point until,
                           const support::CancellationToken& a,
                           const support::CancellationToken& b) const;

  private:
    void wait(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> until,
              const support::CancellationToken& a, const support::CancellationToken& b) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    ServerHealth value_;
    std::uint64_t version_ = 0;
};

// Waits until the session's server is quiescent; at once when the health switch is off.
// Fails "language server request was cancelled" when `request` fires first, and process failed
// "language server stopped" when the session's token does.
support::Expected<void, LanguageServiceError> wait_until_quiescent(
    const HealthChannel& health, bool health_switch, const support::CancellationToken& request,
    const support::CancellationToken& session);

namespace health {

// One of the four fixed reasons a rust-analyzer text is reduced to, or none.
std::optional<std::string_view> project_failure_reason(std::string_view text);

}  // namespace health

}  // namespace kesto::lsp
