#include "kesto-agent/diagnostics_pump.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kesto-protocol/semantic_results.h"

namespace kesto::agent {

namespace {

using namespace std::chrono_literals;

struct Pump {
    std::shared_ptr<const server::ServerState> state;
    std::shared_ptr<lsp::EditorDiagnosticsSource> source;
    OutboundTransport transport;
    std::chrono::nanoseconds period;
    std::shared_ptr<const support::Clock> clock;

    // The lifecycle is read under the state's read lock, which is released before the source is
    // asked.
    std::vector<contract::KAPEditorDiagnosticsEvent> collect() {
        if (!state || !source) return {};
        if (state->state() != protocol::LifecycleState::Ready) return {};
        return source->take_editor_diagnostic_events();
    }

    void run(const support::CancellationToken& token) {
        support::Clock::TimePoint due = clock->now();
        for (;;) {
            if (!clock->sleep_until(due, token)) return;
            due = next_pump_tick(due, clock->now(), period);

            std::vector<contract::KAPEditorDiagnosticsEvent> events;
            try {
                events = collect();
            } catch (...) {
                return;  // a failed collection ends the pump, silently
            }
            if (token.is_cancelled()) return;
            for (const auto& event : events) {
                // The error text is dropped, and so is the rest of the list.
                if (!transport.send(protocol::workspace_diagnostics_notification(event), false)) {
                    return;
                }
            }
        }
    }
};

}  // namespace

support::Clock::TimePoint next_pump_tick(support::Clock::TimePoint due,
                                         support::Clock::TimePoint now,
                                         std::chrono::nanoseconds period) {
    period = std::max<std::chrono::nanoseconds>(period, 1ns);
    const auto late = now > due ? now - due : support::Clock::Duration::zero();
    return due + period * (late / period + 1);
}

DiagnosticsPump DiagnosticsPump::start(std::shared_ptr<const server::ServerState> state,
                                       std::shared_ptr<lsp::EditorDiagnosticsSource> source,
                                       OutboundTransport transport,
                                       DiagnosticsPumpOptions options) {
    auto pump = std::make_shared<Pump>(Pump{
        std::move(state),
        std::move(source),
        std::move(transport),
        std::chrono::nanoseconds(std::max(options.period, std::chrono::milliseconds(1))),
        options.clock ? std::move(options.clock) : support::steady_clock(),
    });
    // The task holds the only reference, so its handles go when the task ends, not when this
    // handle does.
    return DiagnosticsPump(support::spawn(
        "diagnostics-pump",
        [pump = std::move(pump)](const support::CancellationToken& token) { pump->run(token); }));
}

}  // namespace kesto::agent
