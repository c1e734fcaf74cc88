#pragma once

// The editor diagnostics pump: one task that, ten times a second, takes the editor diagnostics the
// language servers have published and sends each as a `workspace/diagnostics` notification.
//
// Nothing is collected unless the lifecycle is Ready, so diagnostics gathered before the handshake
// completes wait for the first collection after it, and nothing goes out after `shutdown`.
//
// The pump ends by itself when a collection throws or when `send` fails (the transport has failed,
// for instance); the rest of that collection is dropped and nothing is logged. Once ended it is not
// restarted. Ending, by itself or by abort(), releases its transport handle, so the stop sequence's
// drain does not wait for it.

#include <chrono>
#include <memory>
#include <utility>

#include "kesto-agent/server/server.h"
#include "kesto-agent/transport.h"
#include "kesto-language-service/language_service.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/clock.h"
#include "kesto-support/task.h"

namespace kesto::agent {

inline constexpr std::chrono::milliseconds kDiagnosticsPumpPeriod{100};

// The tick that follows one due at `due` and taken at `now`: the first tick of the grid
// `due + k * period` (k >= 1) that lies after `now`. Ticks missed while the pump was busy are
// skipped, not made up, and the grid stays where the pump's start put it.
support::Clock::TimePoint next_pump_tick(support::Clock::TimePoint due,
                                         support::Clock::TimePoint now,
                                         std::chrono::nanoseconds period);

struct DiagnosticsPumpOptions {
    std::chrono::milliseconds period = kDiagnosticsPumpPeriod;  // below 1 ms counts as 1 ms
    std::shared_ptr<const support::Clock> clock;                // null: support::steady_clock()
};

class DiagnosticsPump {
  public:
    // Starts the pump on a task of its own. The first collection comes at once, later ones every
    // period counted from the start. A null `state` or `source` gives only empty collections.
    static DiagnosticsPump start(std::shared_ptr<const server::ServerState> state,
                                 std::shared_ptr<lsp::EditorDiagnosticsSource> source,
                                 OutboundTransport transport, DiagnosticsPumpOptions options = {});

    // No pump; already finished.
    DiagnosticsPump() = default;
    DiagnosticsPump(DiagnosticsPump&&) noexcept = default;
    // Aborts the pump this one held first.
    DiagnosticsPump& operator=(DiagnosticsPump&&) noexcept = default;
    // Aborts.
    ~DiagnosticsPump() = default;

    // Stops the pump at its next wait and joins it. A collection in flight is waited for and what
    // it returned is not sent. Idempotent.
    void abort() { task_.abort(); }
    bool is_finished() const noexcept { return task_.is_finished(); }

  private:
    explicit DiagnosticsPump(support::TaskHandle task) noexcept : task_(std::move(task)) {}

    support::TaskHandle task_;
};

}  // namespace kesto::agent
