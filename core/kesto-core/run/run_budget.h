#pragma once

// The one object that holds a run to its budget while the parent's turn loop, its model requests,
// the explorer children and their store writers all spend from it at once. It admits a model
// request or a child now, makes it wait, or refuses it; it keeps the run's counters; it spreads a
// provider's rate limit over every requester of the run; and it keeps back enough turns and input
// for the final answer and for the results of children still running.
//
// Waiting never holds the state lock: a waiter leaves a wake-up token behind, and every change a
// waiter could use cancels all of them, so each waiter wakes and looks again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-core/core_error.h"
#include "kesto-core/run/run_metrics.h"
#include "kesto-models/types.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/run.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/clock.h"
#include "kesto-support/expected.h"

namespace kesto::core {

class SharedBudget;

// A counting semaphore whose waits end on cancellation.
class PermitPool {
  public:
    class Permit {
      public:
        Permit() = default;
        Permit(Permit&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }
        void release() noexcept;

      private:
        friend class PermitPool;
        explicit Permit(PermitPool* pool) : pool_(pool) {}
        PermitPool* pool_ = nullptr;
    };

    explicit PermitPool(std::uint32_t permits) : available_(permits) {}
    // Nothing when the token was cancelled first.
    std::optional<Permit> acquire(const support::CancellationToken& token);
    std::uint32_t available() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint32_t available_;
};

enum class RequestClass {
    Ordinary,
    Compaction,          // reserves as an ordinary request, counted as compaction
    ParentFinalization,  // the parent's final answer: no finalization reserve is kept back
    ChildFinal,          // a child's last request: nothing more is reserved for that child
};

// A child that asked to be admitted; leaves the queue and drops its usage record when destroyed.
class QueuedChild {
  public:
    QueuedChild(QueuedChild&& other) noexcept = default;
    QueuedChild& operator=(QueuedChild&&) = delete;
    QueuedChild(const QueuedChild&) = delete;
    ~QueuedChild();

    const std::string& id() const noexcept { return id_; }

  private:
    friend class SharedBudget;
    QueuedChild(std::string id, std::shared_ptr<SharedBudget> budget,
                support::Clock::TimePoint queued_at)
        : id_(std::move(id)), budget_(std::move(budget)), queued_at_(queued_at) {}

    std::string id_;
    std::shared_ptr<SharedBudget> budget_;
    support::Clock::TimePoint queued_at_;
};

// An admitted child; gives back its reservations when destroyed.
class ChildPermit {
  public:
    ChildPermit(ChildPermit&& other) noexcept = default;
    ChildPermit& operator=(ChildPermit&&) = delete;
    ChildPermit(const ChildPermit&) = delete;
    ~ChildPermit();

    const std::string& id() const noexcept { return id_; }

  private:
    friend class SharedBudget;
    ChildPermit(std::string id, std::shared_ptr<SharedBudget> budget)
        : id_(std::move(id)), budget_(std::move(budget)) {}

    std::string id_;
    std::shared_ptr<SharedBudget> budget_;
};

// The ticket of one admitted model request. A lease dropped without being settled is settled then
// without usage, so nothing stays in flight.
class ModelRequestLease {
  public:
    ModelRequestLease(ModelRequestLease&& other) noexcept;
    ModelRequestLease& operator=(ModelRequestLease&&) = delete;
    ModelRequestLease(const ModelRequestLease&) = delete;
    ~ModelRequestLease();

    const std::optional<std::string>& child_id() const noexcept { return child_id_; }
    std::uint64_t estimated_input_tokens() const noexcept { return estimate_; }
    bool counts_as_turn() const noexcept { return counts_as_turn_ != 0; }
    // Set once the request was handed to the provider: only then does settling count it.
    void set_dispatched(bool dispatched) noexcept { dispatched_ = dispatched; }
    bool released() const noexcept { return released_; }

  private:
    friend class SharedBudget;
    ModelRequestLease(std::optional<std::string> child_id, std::shared_ptr<SharedBudget> budget,
                      std::uint64_t estimate, std::uint32_t counts_as_turn, bool compaction)
        : child_id_(std::move(child_id)),
          budget_(std::move(budget)),
          estimate_(estimate),
          counts_as_turn_(counts_as_turn),
          compaction_(compaction) {}

    std::optional<std::string> child_id_;
    std::shared_ptr<SharedBudget> budget_;
    std::uint64_t estimate_ = 0;
    std::uint32_t counts_as_turn_ = 0;
    bool compaction_ = false;
    bool dispatched_ = false;
    bool released_ = false;
};

struct ChildUsage {
    models::ModelUsage usage;
    std::uint64_t model_turns = 0;
    std::uint64_t http_attempts = 0;
};

struct RunProgress;

class SharedBudget : public std::enable_shared_from_this<SharedBudget> {
  public:
    using Clock = support::Clock;
    using TimePoint = Clock::TimePoint;

    // extra_reserve_ms: the run entry passes maxWallTimeMs / 10 clamped to 1..5000.
    static std::shared_ptr<SharedBudget> create(
        protocol::RunBudget budget, std::uint32_t max_concurrent, std::uint64_t request_timeout_ms,
        std::uint64_t extra_reserve_ms,
        std::shared_ptr<const Clock> clock = support::steady_clock());

    SharedBudget(const SharedBudget&) = delete;
    SharedBudget& operator=(const SharedBudget&) = delete;

    const protocol::RunBudget& budget() const noexcept { return budget_; }
    TimePoint hard_deadline() const noexcept { return hard_deadline_; }
    TimePoint final_answer_deadline() const noexcept { return final_answer_deadline_; }
    const std::shared_ptr<const Clock>& clock() const noexcept { return clock_; }
    PermitPool& tool_permits() noexcept { return tool_permits_; }        // 8 permits
    PermitPool& storage_permits() noexcept { return storage_permits_; }  // 4 permits

    void set_pricing(std::optional<protocol::TokenPricing> pricing);

    QueuedChild queue_child();
    // Waits (first come, first admitted) until the child fits, its wait limit (the final-answer
    // deadline) passes, or the token is cancelled.
    support::Expected<ChildPermit, CoreError> admit_child(QueuedChild& child,
                                                          std::uint64_t initial_estimate,
                                                          const support::CancellationToken& token);

    // Waits until the request fits; child_id is absent for the parent. Only a request's first
    // attempt counts as a turn.
    support::Expected<ModelRequestLease, CoreError> admit_request(
        std::optional<std::string> child_id, std::uint64_t estimate, bool counts_as_turn,
        RequestClass request_class, const support::CancellationToken& token);

    // Settles the lease once; later calls do nothing.
    void record_usage(ModelRequestLease& lease, const std::optional<models::ModelUsage>& usage);
    void rate_limited(std::chrono::milliseconds delay);
    // After a rejected credential every waiting and later admission fails with it.
    void authentication_failed();

    // The reserves the turn loop keeps.
    void set_parent_reserves(std::uint64_t finalization_reserve,
                             std::uint64_t next_request_estimate);
    void set_child_reserves(std::uint64_t per_child_allowance, std::uint64_t child_result_reserve);
    // Drops the child reserves when no child is active and none is queued.
    void clear_child_reserves_when_idle();
    void settle_child_result(std::uint64_t result_tokens);
    // The compaction step's headroom check, under the lock: sets the final-answer reserve
    // (2 × target + output reserve + 512 with two turns left, else the target), drops idle child
    // reserves, records `projected` as the next request; true when two turns are left and the
    // reserve, the input used and in flight and `projected` fit the input budget.
    bool check_compaction_headroom(std::uint64_t target, std::uint64_t output_reserve,
                                   std::uint64_t projected);

    std::uint32_t child_turns(const std::string& child_id) const;
    nlohmann::json child_metrics(const std::string& child_id) const;
    void storage(std::uint64_t bytes, std::uint64_t wait_ms, bool failed);

    CoreError wall_time_error() const;
    void sync_accounting(RunAccounting& accounting) const;
    nlohmann::json exploration_metrics() const;

    // (model turns, completed tool calls) of a run's progress record.
    static std::pair<std::uint32_t, std::uint32_t> model_turn_counts(const RunProgress& progress);

    // (total usage with its context, {"modelTurns", "exploration"}), read together.
    std::pair<nlohmann::json, nlohmann::json> terminal_usage() const;

    // Read under the lock; for the run's end and for tests.
    struct Counters {
        std::uint64_t turns_used = 0;
        std::uint64_t input_used = 0;
        std::uint64_t http_attempts = 0;
        std::uint64_t in_flight_requests = 0;
        std::uint64_t in_flight_input = 0;
        std::uint64_t child_model_turns = 0;
        std::uint64_t effective_concurrency = 0;
        std::uint64_t active_children = 0;
        std::uint64_t queued_children = 0;
        std::uint64_t waiters = 0;
        std::optional<TimePoint> rate_limited_until;
        models::ModelUsage total_usage;
    };
    Counters counters() const;

  private:
    friend class QueuedChild;
    friend class ChildPermit;
    friend class ModelRequestLease;

    struct State {
        models::ModelUsage total_usage;
        models::ModelUsage agent_usage;
        models::ModelUsage compaction_usage;
        std::uint64_t agent_turns = 0;
        std::uint64_t compaction_turns = 0;
        std::optional<protocol::TokenPricing> pricing;
        std::deque<std::string> child_queue;
        std::optional<TimePoint> rate_limited_until;
        std::map<std::string, std::uint64_t> reserved_input;  // the active children
        std::map<std::string, ChildUsage> child_usage;
        std::map<std::string, bool> final_request_started;
        std::set<std::string> unstarted_children;
        std::uint64_t turns_used = 0;
        std::uint64_t input_used = 0;
        std::uint64_t parent_peak_estimated_input_tokens = 0;
        std::uint64_t parent_turns_after_children = 0;
        std::uint64_t queue_wait_ms = 0;
        std::uint64_t http_attempts = 0;
        std::uint64_t estimated_input_attempts = 0;
        std::uint64_t unknown_cost_attempts = 0;
        std::uint64_t in_flight_requests = 0;
        std::uint64_t in_flight_input = 0;
        std::uint64_t child_result_reserve = 0;
        std::uint64_t parent_finalization_reserve = 0;
        std::uint64_t next_request_estimate = 0;
        std::uint64_t per_child_allowance = 0;
        std::uint64_t effective_concurrency = 1;
        std::uint64_t peak_model_requests = 0;
        std::uint64_t rate_limit_backoffs = 0;
        std::uint64_t child_model_turns = 0;
        std::uint64_t child_input_tokens = 0;
        std::uint64_t child_output_tokens = 0;
        std::uint64_t storage_bytes = 0;
        std::uint64_t storage_failures = 0;
        std::uint64_t storage_wait_ms = 0;
        bool authentication_failed = false;

        std::uint64_t finalization_reserve() const {
            return std::max(child_result_reserve, parent_finalization_reserve);
        }
    };

    // What one look at the state decided.
    struct Verdict {
        enum class Kind { Admitted, Failed, Wait } kind = Kind::Wait;
        std::optional<CoreError> error;
        TimePoint until{};
    };

    SharedBudget(protocol::RunBudget budget, std::uint32_t max_concurrent,
                 std::uint64_t request_timeout_ms, std::uint64_t extra_reserve_ms,
                 std::shared_ptr<const Clock> clock);

    CoreError admission_error(std::uint64_t turns_needed, const State& state) const;
    CoreError authentication_error() const;
    nlohmann::json exploration_metrics_locked(const State& state) const;
    // Takes the wake-up tokens; they are cancelled once the lock is released.
    std::map<std::uint64_t, support::CancellationToken> take_waiters_locked();
    static void wake(std::map<std::uint64_t, support::CancellationToken> waiters);
    // Leaves a wake-up token (a child of `token`), releases the lock, sleeps until `until` or a
    // wake-up, and takes the token back.
    void wait_locked(std::unique_lock<std::mutex>& lock, TimePoint until,
                     const support::CancellationToken& token);

    void release_queued(const std::string& id);
    void release_permit(const std::string& id);

    const protocol::RunBudget budget_;
    const std::uint32_t configured_concurrency_;
    const std::shared_ptr<const Clock> clock_;
    const TimePoint start_;
    const TimePoint hard_deadline_;
    const TimePoint final_answer_deadline_;
    PermitPool tool_permits_{8};
    PermitPool storage_permits_{4};

    mutable std::mutex mutex_;
    State state_;
    std::map<std::uint64_t, support::CancellationToken> waiters_;
    std::uint64_t next_waiter_ = 0;
};

// The run's progress record as its readers see it.
struct RunProgress {
    mutable std::mutex mutex;
    std::shared_ptr<SharedBudget> budget;
    std::uint32_t model_turns = 0;
    std::uint32_t completed_tool_calls = 0;
};

namespace run_metrics {

// (usage object, metrics object) for the run's terminal state: two empty objects without a budget.
std::pair<nlohmann::json, nlohmann::json> terminal_usage(const RunProgress& progress);

}  // namespace run_metrics

namespace run_budget {

// The extra reserve the run entry gives the final answer: a tenth of the wall time, 1 to 5000 ms.
constexpr std::uint64_t extra_reserve_ms(std::uint64_t max_wall_time_ms) noexcept {
    const std::uint64_t tenth = max_wall_time_ms / 10;
    return tenth < 1 ? 1 : (tenth > 5000 ? 5000 : tenth);
}

// The request budget of the current task: installed around a run's turn loop and around each
// explorer child run, so that every model request made on that task finds its budget.
struct RequestBudget {
    std::shared_ptr<SharedBudget> budget;
    protocol::ModelApiType api_type = protocol::ModelApiType::OpenAi;
    std::optional<std::string> child_id;                    // absent for the main run
    std::optional<SharedBudget::TimePoint> child_deadline;  // absent for the main run
    std::optional<std::uint64_t> input_estimate;            // computed earlier for the next request
};

// The current task's request budget, or nothing (side questions, titles).
const RequestBudget* current();

// Installs a request budget on this thread for its lifetime, restoring the previous one after.
class RequestBudgetScope {
  public:
    explicit RequestBudgetScope(RequestBudget budget);
    RequestBudgetScope(const RequestBudgetScope&) = delete;
    RequestBudgetScope& operator=(const RequestBudgetScope&) = delete;
    ~RequestBudgetScope();

  private:
    std::optional<RequestBudget> previous_;
};

}  // namespace run_budget

}  // namespace kesto::core
