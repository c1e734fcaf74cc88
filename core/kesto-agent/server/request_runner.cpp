#include "kesto-agent/server/request_runner.h"

#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

#include "kesto-agent/host_services.h"
#include "kesto-agent/logging.h"
#include "kesto-protocol/responses.h"
#include "kesto-support/utf8.h"

namespace kesto::agent::server {

namespace {

constexpr std::string_view kTarget = "kesto_agent::server";

protocol::RpcMessage request_cancelled(std::string id) {
    return protocol::rpc::error_response(std::move(id), -32006, "Request cancelled", std::nullopt);
}

}  // namespace

RequestRunner::RequestRunner(std::shared_ptr<ServerState> state, std::shared_ptr<EventSink> events,
                             std::shared_ptr<HostServices> host_services,
                             OutboundTransport transport, std::size_t max_tasks)
    : state_(std::move(state)),
      events_(std::move(events)),
      host_services_(std::move(host_services)),
      transport_(std::move(transport)),
      max_tasks_(max_tasks < 1 ? 1 : max_tasks) {}

RequestRunner::~RequestRunner() {
    join_all();
    // Nothing is left to run them: their replies answer for them.
    take_waiting(nullptr);
}

void RequestRunner::handle(protocol::RpcRequest request) {
    const MethodEntry* entry = find_method(request.method);
    if (entry == nullptr || !entry->concurrent) {
        run_in_line(std::move(request));
        return;
    }
    support::CancellationToken token;
    if (!active_.insert(request.id, token)) {
        Reply reply(request.id, transport_);
        reply(protocol::rpc::error_response(std::move(request.id), -32010,
                                            "Request ID is already active", std::nullopt));
        return;
    }
    Reply reply(request.id, transport_, ActiveEntry(active_, request.id));
    start_task(Waiting{std::move(reply), std::move(request), std::move(token)});
}

void RequestRunner::run_in_line(protocol::RpcRequest request) {
    // Nothing cancels a request run in line.
    Reply reply(request.id, transport_);
    run(std::move(reply), std::move(request), support::CancellationToken());
}

void RequestRunner::run(Reply reply, protocol::RpcRequest request,
                        const support::CancellationToken& token,
                        std::optional<InboundInput::Watch>* watch_next) {
    // The dispatch boundary: no exception goes past it, and a reply left unanswered answers itself
    // when it goes out of scope.
    const std::string method = request.method;
    try {
        auto response =
            dispatch_request(std::move(request), *state_, events_, host_services_, token);
        if (watch_next != nullptr && input_ != nullptr) {
            if (auto watch = input_->try_watch()) watch_next->emplace(std::move(*watch));
        }
        reply(std::move(response));
    } catch (const std::exception& failure) {
        logging::error(kTarget, "request handler failed",
                       {{"category", "rpc"},
                        {"rpc_id", reply.id()},
                        {"method", method},
                        {"error", failure.what()}});
    } catch (...) {
        logging::error(kTarget, "request handler failed",
                       {{"category", "rpc"}, {"rpc_id", reply.id()}, {"method", method}});
    }
}

void RequestRunner::start_task(Waiting waiting) {
    bool new_thread = false;
    bool reached_limit = false;
    bool wake_idle = false;
    {
        std::lock_guard guard(mutex_);
        waiting_.push_back(std::move(waiting));
        // Every idle thread takes one waiting request; only what they cannot take needs a thread.
        if (waiting_.size() <= idle_) {
            wake_idle = true;
        } else if (threads_ < max_tasks_) {
            ++threads_;
            new_thread = true;
        } else if (!at_limit_) {
            at_limit_ = true;
            reached_limit = true;
        }
    }
    // Woken after the unlock, so that the thread does not wake only to wait for the mutex.
    if (wake_idle) work_ready_.notify_one();
    if (reached_limit) {
        logging::warn(kTarget, "request tasks reached their limit; further requests wait",
                      {{"category", "rpc"}, {"limit", static_cast<std::uint64_t>(max_tasks_)}});
    }
    if (!new_thread) return;

    support::TaskHandle task =
        support::spawn("request", [this](const support::CancellationToken&) { work(); });
    // A thread that could not start never ran work(): give its place back, and when no thread is
    // left to take the waiting requests, their replies answer for them.
    const bool never_ran = task.is_finished() && !task.wait();
    std::list<Waiting> stranded;
    {
        std::lock_guard guard(mutex_);
        tasks_.remove_if([](const support::TaskHandle& t) { return t.is_finished(); });
        if (never_ran) {
            --threads_;
            if (threads_ == 0) stranded.swap(waiting_);
        } else {
            tasks_.push_back(std::move(task));
        }
    }
    if (never_ran) {
        logging::error(kTarget, "request task could not start", {{"category", "rpc"}});
    }
}

void RequestRunner::work() {
    std::optional<InboundInput::Watch> watch;  // taken as the last answer left
    for (;;) {
        std::optional<Waiting> next;
        {
            std::unique_lock lock(mutex_);
            // A thread that has run out of work stays a while for the next request: a thread
            // woken from its wait starts at once, while a new one can queue behind every
            // runnable thread of a busy machine before it runs.
            const auto linger = support::Deadline::after(kIdleThreadLinger);
            while (waiting_.empty()) {
                at_limit_ = false;
                if (draining_) {
                    --threads_;
                    return;
                }
                if (input_ != nullptr) {
                    lock.unlock();
                    const Watched watched = serve_from_input(linger, watch);
                    lock.lock();
                    if (watched == Watched::Ran) break;
                    if (watched == Watched::TimedOut) {
                        --threads_;
                        return;
                    }
                    if (!waiting_.empty() || draining_) continue;
                }
                ++idle_;
                const bool woken = work_ready_.wait_until(
                    lock, linger.time_point(), [&] { return !waiting_.empty() || draining_; });
                --idle_;
                if (!woken) {
                    --threads_;
                    return;
                }
            }
            if (waiting_.empty()) continue;
            next.emplace(std::move(waiting_.front()));
            waiting_.pop_front();
        }
        // The loop reads on while this thread works.
        watch.reset();
        Waiting& request = *next;
        if (request.token.is_cancelled()) {
            std::string id = request.reply.id();
            request.reply(request_cancelled(std::move(id)));
        } else {
            run(std::move(request.reply), std::move(request.request), request.token, &watch);
        }
    }
}

RequestRunner::Watched RequestRunner::serve_from_input(support::Deadline deadline,
                                                       std::optional<InboundInput::Watch>& watch) {
    // This watch ends here, whatever comes of it; a request run below takes the next one.
    std::optional<InboundInput::Watch> current = std::move(watch);
    watch.reset();
    if (!current) {
        if (auto taken = input_->try_watch()) current.emplace(std::move(*taken));
    }
    if (!current) return Watched::NotWatched;
    const std::size_t limit = state_->frame_limit();
    const auto frame = current->next(deadline, limit);
    if (!frame) return current->timed_out() ? Watched::TimedOut : Watched::Ended;
    // Only a request of a concurrent method is taken; everything else is the loop's, as read.
    if (!support::is_valid_utf8(*frame)) return Watched::Ended;
    auto message = protocol::RpcMessage::decode(*frame, limit);
    if (!message) return Watched::Ended;
    auto* request = std::get_if<protocol::RpcRequest>(&message->value);
    if (request == nullptr) return Watched::Ended;
    const MethodEntry* entry = find_method(request->method);
    if (entry == nullptr || !entry->concurrent) return Watched::Ended;
    current->take(*frame);
    log_request_received(*request);
    // Registered before the loop reads on, so a cancellation that follows finds it.
    support::CancellationToken token;
    if (!active_.insert(request->id, token)) {
        current.reset();
        Reply reply(request->id, transport_);
        reply(protocol::rpc::error_response(std::move(request->id), -32010,
                                            "Request ID is already active", std::nullopt));
        return Watched::Ran;
    }
    Reply reply(request->id, transport_, ActiveEntry(active_, request->id));
    current.reset();
    run(std::move(reply), std::move(*request), token, &watch);
    return Watched::Ran;
}

std::list<RequestRunner::Waiting> RequestRunner::take_waiting(const std::string* id) {
    std::list<Waiting> taken;
    std::lock_guard guard(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        auto next = std::next(it);
        if (id == nullptr || it->reply.id() == *id) taken.splice(taken.end(), waiting_, it);
        it = next;
    }
    return taken;
}

void RequestRunner::cancel(const std::string& id) {
    active_.cancel(id);
    for (Waiting& request : take_waiting(&id)) {
        request.reply(request_cancelled(request.reply.id()));
    }
}

void RequestRunner::cancel_all() {
    active_.cancel_all();
    for (Waiting& request : take_waiting(nullptr)) {
        request.reply(request_cancelled(request.reply.id()));
    }
}

void RequestRunner::join_all() {
    {
        std::lock_guard guard(mutex_);
        draining_ = true;
    }
    work_ready_.notify_all();
    if (input_ != nullptr) input_->wake_watcher();
    for (;;) {
        std::list<support::TaskHandle> tasks;
        {
            std::lock_guard guard(mutex_);
            tasks.swap(tasks_);
        }
        if (tasks.empty()) break;
        for (support::TaskHandle& task : tasks) task.join();
    }
    // Only the frame loop hands requests on, and it is the caller: none arrived meanwhile.
    std::lock_guard guard(mutex_);
    draining_ = false;
}

}  // namespace kesto::agent::server
