#pragma once

// How the frame loop hands requests on: the method table's `concurrent` column decides. A request
// of a concurrent method is registered under its id with a fresh token and runs as a request task;
// any other request is dispatched in line on the caller's thread. Every request is answered exactly
// once through its Reply, whatever its handler does.
//
// Request tasks run on at most `max_tasks` threads. Beyond that they wait in arrival order, never
// refused; a request cancelled while it waits is taken out and answered -32006 "Request cancelled"
// at once. A thread without work waits up to `kIdleThreadLinger` for the next request before it
// ends; one such thread at a time watches the frame loop's input and runs the next concurrent
// request read there itself.
//
// Locks: one mutex guards the waiting requests and the thread count; it is never held across a
// dispatch, a send, a spawn, a log call or a cancellation.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kesto-agent/active_requests.h"
#include "kesto-agent/inbound_input.h"
#include "kesto-agent/server/reply.h"
#include "kesto-agent/server/server.h"
#include "kesto-agent/transport.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/task.h"

namespace kesto::agent::server {

// Concurrent requests are editor and search work that mostly waits on a language server or the
// disk, neither of which answers faster when asked more at once; 16 covers the burst one editor
// sends while typing (completion, signature help, sync, hover, a search or two) and keeps a flood
// from the application from costing a thread and its stack per request.
inline constexpr std::size_t kMaxRequestTasks = 16;

inline constexpr std::chrono::seconds kIdleThreadLinger{10};

class RequestRunner {
  public:
    RequestRunner(std::shared_ptr<ServerState> state, std::shared_ptr<EventSink> events,
                  std::shared_ptr<HostServices> host_services, OutboundTransport transport,
                  std::size_t max_tasks = kMaxRequestTasks);
    // Joins every task; the requests still waiting are answered -32603 "Internal error".
    ~RequestRunner();
    RequestRunner(const RequestRunner&) = delete;
    RequestRunner& operator=(const RequestRunner&) = delete;

    // Answers in line before it returns, or registers the request and leaves it to a task. A
    // concurrent request whose id is already registered is answered -32010 "Request ID is
    // already active" at once.
    void handle(protocol::RpcRequest request);

    // "$/cancelRequest": cancels the registered request's token; a request still waiting is
    // answered at once.
    void cancel(const std::string& id);
    // Before `shutdown`, `workspace/close` and after a refused `initialized`: cancel() for every
    // registered request.
    void cancel_all();
    // Waits until every task has ended, idle ones included (cancel first to make it quick).
    void join_all();

    // Threads without work watch `input` for the next request (see inbound_input.h). Set before
    // the first request; the input outlives the runner's threads.
    void watch_input(InboundInput* input) noexcept { input_ = input; }

    bool is_active(const std::string& id) const { return active_.contains(id); }

  private:
    struct Waiting {
        Reply reply;
        protocol::RpcRequest request;
        support::CancellationToken token;
    };

    void run_in_line(protocol::RpcRequest request);
    void start_task(Waiting waiting);
    void work();
    enum class Watched { NotWatched, Ran, TimedOut, Ended };
    // Watches the input until `deadline`, with `watch` when already taken, and runs the request
    // read there, if one came; `watch` then holds the next watch, if it could be taken.
    Watched serve_from_input(support::Deadline deadline, std::optional<InboundInput::Watch>& watch);
    // `watch_next`, when given, receives the watch of the input, taken before the answer leaves:
    // the next request may follow the answer at once.
    void run(Reply reply, protocol::RpcRequest request, const support::CancellationToken& token,
             std::optional<InboundInput::Watch>* watch_next = nullptr);
    // The waiting requests with this id, or all of them when `id` is null.
    std::list<Waiting> take_waiting(const std::string* id);

    std::shared_ptr<ServerState> state_;
    std::shared_ptr<EventSink> events_;
    std::shared_ptr<HostServices> host_services_;
    OutboundTransport transport_;
    const std::size_t max_tasks_;
    // Declared before everything that holds an ActiveEntry, so it is destroyed after them.
    ActiveRequests active_;

    std::mutex mutex_;
    std::list<Waiting> waiting_;            // guarded by mutex_
    std::condition_variable work_ready_;    // a request waits, or the threads are drained
    std::size_t threads_ = 0;               // guarded by mutex_; started and not yet ended
    std::size_t idle_ = 0;                  // guarded by mutex_; threads waiting for work
    bool draining_ = false;                 // guarded by mutex_; idle threads end at once
    bool at_limit_ = false;                 // guarded by mutex_; logged for this episode
    std::list<support::TaskHandle> tasks_;  // guarded by mutex_
    InboundInput* input_ = nullptr;
};

}  // namespace kesto::agent::server
