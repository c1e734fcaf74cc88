#pragma once

// The application's handle on one kesto-agent child process: launch and handshake, requests with
// time-outs and cancellation, incoming answers, events and host requests, and the ordered stop.
//
// All state lives on an actor: a QObject on a QThread of its own. The public operations may be
// called from any thread; they hop onto the actor and answer through QFutures whose failures are
// values. The owner's handlers run on the thread of the `mainContext` object given at
// construction (the GUI thread), in the order in which the actor posts them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QFuture>
#include <QObject>
#include <QString>

#include "Agent/AgentStdinWriter.h"
#include "Agent/RPCEnvelope.h"
#include "Agent/SemanticServerCatalog.h"
#include "Documents/JSONValue.h"
#include "kesto-contract/kap_contract.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"

class QThread;

namespace kesto {

struct ActorLink;

// Every way an operation of the agent link can fail.
using AgentFailure =
    std::variant<KestoError, RPCErrorPayload, AgentStdinWriterError, RequestCancelled>;
template <class T>
using AgentResult = support::Expected<T, AgentFailure>;

// A user-readable sentence for any failure.
std::string describe(const AgentFailure& failure);

struct CoreConnectionState {
    enum class Kind { stopped, starting, handshaking, historyReady, ready, stopping, failed };
    Kind kind = Kind::stopped;
    std::string message;  // failed only

    static CoreConnectionState stopped() { return {Kind::stopped, {}}; }
    static CoreConnectionState starting() { return {Kind::starting, {}}; }
    static CoreConnectionState handshaking() { return {Kind::handshaking, {}}; }
    static CoreConnectionState ready() { return {Kind::ready, {}}; }
    static CoreConnectionState stopping() { return {Kind::stopping, {}}; }
    static CoreConnectionState failed(std::string message) {
        return {Kind::failed, std::move(message)};
    }
    std::string label() const;

    friend bool operator==(const CoreConnectionState&, const CoreConnectionState&) = default;
};

struct AgentProcessHandlers {
    std::function<void(const CoreConnectionState&)> state;
    std::function<void(const JSONValue&)> event;
    std::function<void(const std::string& category, const std::string& text)> diagnostic;
    // Provider, session and run identifiers; answers with a credential or none.
    std::function<QFuture<std::optional<std::string>>(std::string, std::string, std::string)>
        credential;
    // Session, run, action and reason; answers whether the user allowed it.
    std::function<QFuture<bool>(std::string, std::string, std::string, std::string)> consent;
    std::function<void(const contract::KAPEditorDiagnosticsEvent&)> editorDiagnostics;
};

// Where the executable is looked for when none is given.
struct AgentLaunchEnvironment {
    QString applicationDirectory;              // the program's own folder: kesto-agent beside Kesto
    std::optional<QString> agentPathVariable;  // KESTO_AGENT_PATH
    QString currentDirectory;

    static AgentLaunchEnvironment current();
};

support::Expected<QString, KestoError> locateAgentExecutable(
    const AgentLaunchEnvironment& environment);

class AgentProcess {
  public:
    static constexpr std::int64_t kDefaultMaxMessageBytes = 16777216;

    explicit AgentProcess(QObject* mainContext);
    // Ends the actor; a process still attached is killed and reaped.
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Replaces all six handlers; an empty function removes that handler.
    void configure(AgentProcessHandlers handlers);

    QFuture<AgentResult<void>> start(std::optional<QString> executable = std::nullopt,
                                     std::optional<QString> sessionDirectory = std::nullopt);
    QFuture<AgentResult<void>> restart(std::optional<QString> executable = std::nullopt,
                                       std::optional<QString> sessionDirectory = std::nullopt);
    // Never fails; what went wrong shows in the diagnostics and the final state.
    QFuture<void> stop();

    QFuture<AgentResult<JSONValue>> request(
        std::string method, JSONValue params, std::chrono::milliseconds timeout,
        support::CancellationToken token = support::CancellationToken());
    QFuture<AgentResult<void>> notify(std::string method, JSONValue params);
    QFuture<AgentResult<void>> cancel(std::string sessionID, std::string runID, std::string reason);

    // Snapshots of the actor's state, readable from any thread.
    CoreConnectionState state() const;
    std::int64_t negotiatedMaxMessageBytes() const;
    std::vector<SemanticServerDescriptor> semanticServerDescriptors() const;
    // The attached process's identifier, if any.
    std::optional<pid_t> processIdentifier() const;

    class Actor;

  private:
    std::unique_ptr<QThread> thread_;
    Actor* actor_ = nullptr;
    std::shared_ptr<ActorLink> link_;
};

}  // namespace kesto
