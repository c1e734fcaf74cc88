// One running language-server session: the server process in its own process group, the
// protocol loop over its pipes, the process watch and the standard-error drain, all ended by one
// cancellation token.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto-language-service/client.h"
#include "kesto-language-service/health.h"
#include "kesto-language-service/language_service_error.h"
#include "kesto-language-service/log.h"
#include "kesto-language-service/profile.h"
#include "kesto-language-service/router.h"
#include "kesto-language-service/scheduling.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"
#include "kesto-support/task.h"

namespace kesto::lsp {

struct SessionLaunch {
    ServerProfile profile;
    // The per-server scratch folder: the server's HOME, temporary folder and caches live in it.
    std::filesystem::path scratch;
    std::optional<std::filesystem::path> developer_dir;
    bool editor = false;
    bool health_switch = false;
    std::shared_ptr<Diagnostics> diagnostics;
    LogSink log;
};

// The server's whole environment: nothing of ours beyond these.
std::vector<std::pair<std::string, std::string>> server_environment(const SessionLaunch& launch);

inline constexpr std::size_t kStderrCountLimit = 65536;

class ServerSession {
  public:
    // Starts the server and the session's three tasks; nothing is sent to the server yet.
    static support::Expected<std::shared_ptr<ServerSession>, LanguageServiceError> start(
        SessionLaunch launch);

    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;
    // Stops the session and waits for its tasks, which reap the server.
    ~ServerSession();

    // Ends the session: its process group is killed and its requests wind down. Returns at once.
    void stop() const { token_.cancel(); }
    bool alive() const { return !token_.is_cancelled(); }
    const support::CancellationToken& token() const { return token_; }
    const ServerSocket& socket() const { return socket_; }
    const HealthChannel& health() const { return *health_; }
    bool health_switch() const { return health_switch_; }
    pid_t pid() const { return pid_; }

    // See wait_until_quiescent in health.h.
    support::Expected<void, LanguageServiceError> wait_until_quiescent(
        const support::CancellationToken& request) const {
        return lsp::wait_until_quiescent(*health_, health_switch_, request, token_);
    }

    const std::shared_ptr<RequestScheduler>& scheduler() const { return scheduler_; }

    // One scheduled request of method M with its class and limits (see scheduling.h).
    template <class M>
    ScheduledReply<M> request(const typename M::Params& params,
                              const support::CancellationToken& caller,
                              support::Deadline::Clock::time_point prepared_at,
                              RequestLimits limits = limits_of<M>()) {
        return scheduled_request<M>({scheduler_, socket_, token_, &request_tasks_}, params, caller,
                                    prepared_at, limits);
    }

    // Waits until the three tasks have ended (the server reaped); for orderly shutdown and tests.
    void join();

  private:
    ServerSession(ServerSocket socket, std::shared_ptr<HealthChannel> health, bool health_switch,
                  pid_t pid)
        : socket_(std::move(socket)), health_(std::move(health)), health_switch_(health_switch),
          pid_(pid) {}

    support::CancellationToken token_;
    ServerSocket socket_;
    std::shared_ptr<HealthChannel> health_;
    bool health_switch_ = false;
    pid_t pid_ = -1;
    std::shared_ptr<RequestScheduler> scheduler_ = RequestScheduler::create();
    RequestTasks request_tasks_;
    support::TaskHandle loop_;
    support::TaskHandle watch_;
    support::TaskHandle drain_;
};

}  // namespace kesto::lsp
