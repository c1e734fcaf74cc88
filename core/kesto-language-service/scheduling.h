// Scheduled language-server requests: admission by class under a per-session limit, a request
// limit after which the caller is answered and the server told to cancel, and an operation limit
// after which a server that has not settled loses its session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kesto-language-service/client.h"
#include "kesto-language-service/language_service_error.h"
#include "kesto-language-service/lsp_types.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/deadline.h"
#include "kesto-support/expected.h"
#include "kesto-support/task.h"

namespace kesto::lsp {

enum class RequestClass : std::uint8_t { Editor = 0, Navigation = 1, Reading = 2 };

class RequestScheduler;

// One admitted request; released exactly once, when dropped.
class RequestPermit {
  public:
    RequestPermit(RequestPermit&& other) noexcept
        : scheduler_(std::move(other.scheduler_)), class_(other.class_) {}
    RequestPermit& operator=(RequestPermit&& other) noexcept;
    RequestPermit(const RequestPermit&) = delete;
    RequestPermit& operator=(const RequestPermit&) = delete;
    ~RequestPermit() { release(); }

    RequestClass request_class() const noexcept { return class_; }

  private:
    friend class RequestScheduler;
    RequestPermit(std::shared_ptr<RequestScheduler> scheduler, RequestClass request_class)
        : scheduler_(std::move(scheduler)), class_(request_class) {}
    void release() noexcept;

    std::shared_ptr<RequestScheduler> scheduler_;
    RequestClass class_ = RequestClass::Reading;
};

struct SchedulerCounts {
    std::uint64_t in_flight = 0;
    std::uint64_t reading_in_flight = 0;
    std::uint64_t waiting[3] = {0, 0, 0};
};

class RequestScheduler : public std::enable_shared_from_this<RequestScheduler> {
  public:
    static constexpr std::uint64_t kAdmissionLimit = 2;

    static std::shared_ptr<RequestScheduler> create() {
        return std::shared_ptr<RequestScheduler>(new RequestScheduler());
    }

    // Waits for admission, looking in this order at every wake-up: the caller's token (request
    // cancelled), the session token (process failed "language server stopped"), the request
    // deadline (request timed out), then admission. A wait that gives up withdraws at once.
    support::Expected<RequestPermit, LanguageServiceError> acquire(
        RequestClass request_class, support::Deadline request_deadline,
        const support::CancellationToken& caller, const support::CancellationToken& session);

    SchedulerCounts counts() const;

  private:
    friend class RequestPermit;
    RequestScheduler() = default;
    bool admissible(RequestClass request_class) const;  // under the mutex
    void release(RequestClass request_class) noexcept;
    void wake_all();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    SchedulerCounts counts_;
};

// Tasks that outlive their caller's wait but not their owner: joined when it goes.
class RequestTasks {
  public:
    RequestTasks() = default;
    RequestTasks(const RequestTasks&) = delete;
    RequestTasks& operator=(const RequestTasks&) = delete;
    ~RequestTasks() { join(); }

    void start(std::string name, std::function<void()> body);
    void join();

  private:
    std::mutex mutex_;
    std::vector<support::TaskHandle> tasks_;
};

// Why a scheduled request has no result: the request's own error (map it with map_lsp_error),
// or one the task made.
using RequestFailure = std::variant<ClientError, LanguageServiceError>;

LanguageServiceError to_service_error(const RequestFailure& failure, std::string_view method);

// The class and limits of each method.
struct RequestLimits {
    RequestClass request_class;
    std::chrono::milliseconds operation;
    std::optional<std::chrono::milliseconds> request;
};

template <class M>
constexpr RequestLimits limits_of();

#define KESTO_LSP_LIMITS(Method, cls, operation_ms, request_ms)                          \
    template <>                                                                          \
    constexpr RequestLimits limits_of<Method>() {                                        \
        return {RequestClass::cls, std::chrono::milliseconds(operation_ms), request_ms}; \
    }
#define KESTO_NO_LIMIT std::nullopt
#define KESTO_MS(n) std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(n))
KESTO_LSP_LIMITS(Completion, Editor, 3000, KESTO_MS(500))
KESTO_LSP_LIMITS(ResolveCompletionItem, Editor, 3000, KESTO_NO_LIMIT)
KESTO_LSP_LIMITS(SignatureHelpRequest, Editor, 3000, KESTO_MS(500))
KESTO_LSP_LIMITS(Formatting, Editor, 10000, KESTO_NO_LIMIT)
KESTO_LSP_LIMITS(Definition, Navigation, 12000, KESTO_NO_LIMIT)
KESTO_LSP_LIMITS(Implementation, Navigation, 12000, KESTO_NO_LIMIT)
KESTO_LSP_LIMITS(References, Navigation, 12000, KESTO_NO_LIMIT)
KESTO_LSP_LIMITS(PrepareCallHierarchy, Navigation, 12000, KESTO_NO_LIMIT)
KESTO_LSP_LIMITS(IncomingCalls, Navigation, 12000, KESTO_NO_LIMIT)
KESTO_LSP_LIMITS(OutgoingCalls, Navigation, 12000, KESTO_NO_LIMIT)
KESTO_LSP_LIMITS(HoverRequest, Reading, 3000, KESTO_MS(1000))
KESTO_LSP_LIMITS(DocumentSymbols, Reading, 3000, KESTO_MS(2000))
KESTO_LSP_LIMITS(WorkspaceSymbols, Reading, 3000, KESTO_MS(3000))
#undef KESTO_MS
#undef KESTO_NO_LIMIT
#undef KESTO_LSP_LIMITS

// What a scheduled request runs against: one session's scheduler, socket, token and tasks.
struct SchedulingTarget {
    std::shared_ptr<RequestScheduler> scheduler;
    ServerSocket socket;
    support::CancellationToken session;
    RequestTasks* tasks = nullptr;
};

template <class M>
using ScheduledReply = support::Expected<typename M::Result, RequestFailure>;

// What a request still owns once its caller has stopped waiting: the slot is kept until the
// server settles the request, and the session stopped when it has not by the operation deadline.
template <class M>
struct UnsettledRequest {
    support::Deadline operation_deadline;
    PendingRequest<M> pending;
    RequestPermit permit;
    support::CancellationToken session;
};

template <class M>
void settle_abandoned_request(UnsettledRequest<M> task) {
    for (;;) {
        if (task.session.is_cancelled()) break;
        if (task.pending.ready()) {
            (void)task.pending.take();
            break;
        }
        if (task.operation_deadline.expired()) {
            task.session.cancel();
            break;
        }
        task.pending.wait(task.operation_deadline, {&task.session});
    }
}

// Issues one request of method M with its class and limits: waits for a permit, sends the
// request and waits for its answer on the caller's thread until the request deadline. A request
// the caller stops waiting for (deadline, cancellation, session stop) is cancelled at the server
// and handed with its permit to a request task, which keeps the slot until the server settles.
// `prepared_at` is when the operation prepared the request (its operation limit counts from then).
template <class M>
ScheduledReply<M> scheduled_request(const SchedulingTarget& target,
                                    const typename M::Params& params,
                                    const support::CancellationToken& caller,
                                    support::Deadline::Clock::time_point prepared_at,
                                    RequestLimits limits = limits_of<M>()) {
    using Reply = ScheduledReply<M>;
    const auto failed = [](LanguageServiceError error) {
        return Reply(support::unexpect, RequestFailure(std::move(error)));
    };
    const auto operation_deadline = support::Deadline::at(prepared_at + limits.operation);
    support::Deadline request_deadline = operation_deadline;
    if (limits.request) {
        const auto candidate = support::Deadline::Clock::now() + *limits.request;
        if (candidate < operation_deadline.time_point()) {
            request_deadline = support::Deadline::at(candidate);
        }
    }
    auto permit =
        target.scheduler->acquire(limits.request_class, request_deadline, caller, target.session);
    if (!permit) return failed(std::move(permit).error());
    if (caller.is_cancelled() || target.session.is_cancelled()) {
        return failed(LanguageServiceError::cancelled());
    }
    auto pending = target.socket.request<M>(params);
    std::optional<LanguageServiceError> outcome;
    for (;;) {
        pending.wait(request_deadline, {&target.session, &caller});
        if (target.session.is_cancelled()) {
            outcome = LanguageServiceError::process_failed("language server stopped");
        } else if (pending.ready()) {
            auto answer = pending.take();
            if (answer) return Reply(std::move(*answer));
            return Reply(support::unexpect, RequestFailure(std::move(answer).error()));
        } else if (caller.is_cancelled()) {
            outcome = LanguageServiceError::cancelled();
        } else if (request_deadline.expired()) {
            outcome = LanguageServiceError::timed_out();
        } else {
            continue;
        }
        break;
    }
    pending.cancel();
    auto task = std::make_shared<UnsettledRequest<M>>(UnsettledRequest<M>{
        operation_deadline, std::move(pending), std::move(*permit), target.session});
    target.tasks->start("lsp-request", [task]() mutable {
        settle_abandoned_request<M>(std::move(*task));
        task.reset();
    });
    return failed(std::move(*outcome));
}

}  // namespace kesto::lsp
