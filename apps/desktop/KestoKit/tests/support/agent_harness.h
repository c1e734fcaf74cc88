#pragma once

// Drives one AgentProcess from the test's main thread: records what its handlers receive and
// waits on futures and conditions with deadlines while the main thread's events run.

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QObject>

#include "Agent/AgentProcess.h"

namespace kesto {
inline void PrintTo(const KestoError& error, std::ostream* out) {
    *out << "KestoError(" << static_cast<int>(error.kind) << ", \"" << error.message << "\")";
}
inline void PrintTo(const CoreConnectionState& state, std::ostream* out) {
    *out << state.label();
}
}  // namespace kesto

namespace kesto::testing {

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

template <class T>
T await(QFuture<T> future, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (!waitUntil([&] { return future.isFinished(); }, timeout))
        throw std::runtime_error("future did not finish");
    return future.result();
}

inline void await(QFuture<void> future,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (!waitUntil([&] { return future.isFinished(); }, timeout))
        throw std::runtime_error("future did not finish");
}

struct AgentHarness {
    QObject context;
    std::vector<CoreConnectionState> states;
    std::vector<std::pair<std::string, std::string>> diagnostics;
    std::vector<JSONValue> events;
    AgentProcess process{&context};

    explicit AgentHarness(AgentProcessHandlers extra = {}) {
        extra.state = [this](const CoreConnectionState& s) { states.push_back(s); };
        extra.diagnostic = [this](const std::string& c, const std::string& t) {
            diagnostics.emplace_back(c, t);
        };
        extra.event = [this](const JSONValue& e) { events.push_back(e); };
        process.configure(std::move(extra));
    }
    ~AgentHarness() {
        try {
            await(process.stop(), std::chrono::seconds(15));
        } catch (...) {
        }
    }

    bool hasDiagnostic(const std::string& category, const std::string& text) const {
        for (const auto& d : diagnostics) {
            if (d.first == category && d.second == text) return true;
        }
        return false;
    }
    std::size_t countDiagnostics(const std::string& category,
                                 const std::string& prefix = "") const {
        std::size_t n = 0;
        for (const auto& d : diagnostics) {
            if (d.first == category && d.second.rfind(prefix, 0) == 0) ++n;
        }
        return n;
    }
    // Waits until the handlers have reported this state.
    bool reaches(const CoreConnectionState& state,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitUntil([&] { return !states.empty() && states.back() == state; }, timeout);
    }
};

}  // namespace kesto::testing
