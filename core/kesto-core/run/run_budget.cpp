#include "kesto-core/run/run_budget.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kesto-core/run/saturating.h"
#include "kesto-support/ascii.h"
#include "kesto-support/deadline.h"
#include "kesto-support/uuid.h"

namespace kesto::core {

namespace {

using models::ModelUsage;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kMaxPrice = 1'000'000'000'000ULL;

std::uint64_t to_ms(SharedBudget::Clock::Duration d) {
    if (d <= SharedBudget::Clock::Duration::zero()) return 0;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(d).count());
}

SharedBudget::TimePoint add_ms(SharedBudget::TimePoint at, std::uint64_t ms) {
    const auto headroom = duration_cast<milliseconds>(SharedBudget::TimePoint::max() - at).count();
    if (ms >= static_cast<std::uint64_t>(headroom)) return SharedBudget::TimePoint::max();
    return at + milliseconds(static_cast<std::int64_t>(ms));
}

CoreError cancelled_error() {
    CoreError error;
    error.kind = CoreError::Kind::RunCancelled;
    return error;
}

// The cost of a settled request, in US dollars, when it can be known.
std::optional<double> resolved_cost(const std::optional<protocol::TokenPricing>& pricing,
                                    const ModelUsage& usage) {
    if (!pricing) return usage.cost;
    if (!usage.input_tokens || !usage.output_tokens || !usage.billing) return std::nullopt;
    const auto& billing = *usage.billing;
    if (billing.unsupported_cache_write_ttl) return std::nullopt;
    const Wide split =
        static_cast<Wide>(billing.uncached_input) + billing.cache_read + billing.cache_write;
    if (split != *usage.input_tokens) return std::nullopt;
    const auto& p = *pricing;
    if (p.input_microusd_per_million > kMaxPrice || p.cache_read_microusd_per_million > kMaxPrice ||
        p.cache_write_microusd_per_million > kMaxPrice ||
        p.output_microusd_per_million > kMaxPrice) {
        return std::nullopt;
    }
    using U = Wide;
    const U total = U(billing.uncached_input) * p.input_microusd_per_million +
                    U(billing.cache_read) * p.cache_read_microusd_per_million +
                    U(billing.cache_write) * p.cache_write_microusd_per_million +
                    U(*usage.output_tokens) * p.output_microusd_per_million;
    const U micro = (total + 999'999) / 1'000'000;
    if (micro > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return static_cast<double>(static_cast<std::uint64_t>(micro)) / 1'000'000.0;
}

}  // namespace

// ---- PermitPool

PermitPool::Permit& PermitPool::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::exchange(other.pool_, nullptr);
    }
    return *this;
}

void PermitPool::Permit::release() noexcept {
    PermitPool* pool = std::exchange(pool_, nullptr);
    if (pool == nullptr) return;
    std::lock_guard lock(pool->mutex_);
    ++pool->available_;
    pool->freed_.notify_all();
}

std::optional<PermitPool::Permit> PermitPool::acquire(const support::CancellationToken& token) {
    std::unique_lock lock(mutex_);
    const auto status = support::wait_until(
        freed_, lock, [&] { return available_ > 0; }, support::Deadline::never(), token);
    if (status != support::WaitStatus::Ready) return std::nullopt;
    --available_;
    return Permit(this);
}

std::uint32_t PermitPool::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

// ---- Tickets

QueuedChild::~QueuedChild() {
    if (budget_) budget_->release_queued(id_);
}

ChildPermit::~ChildPermit() {
    if (budget_) budget_->release_permit(id_);
}

ModelRequestLease::ModelRequestLease(ModelRequestLease&& other) noexcept
    : child_id_(std::move(other.child_id_)),
      budget_(std::move(other.budget_)),
      estimate_(other.estimate_),
      counts_as_turn_(other.counts_as_turn_),
      compaction_(other.compaction_),
      dispatched_(other.dispatched_),
      released_(std::exchange(other.released_, true)) {}

ModelRequestLease::~ModelRequestLease() {
    if (budget_ && !released_) budget_->record_usage(*this, std::nullopt);
}

// ---- SharedBudget

SharedBudget::SharedBudget(protocol::RunBudget budget, std::uint32_t max_concurrent,
                           std::uint64_t request_timeout_ms, std::uint64_t extra_reserve_ms,
                           std::shared_ptr<const Clock> clock)
    : budget_(budget),
      configured_concurrency_(max_concurrent),
      clock_(std::move(clock)),
      start_(clock_->now()),
      hard_deadline_(add_ms(start_, budget.max_wall_time_ms)),
      final_answer_deadline_(
          add_ms(start_, budget.max_wall_time_ms -
                             std::min(budget.max_wall_time_ms / 2,
                                      saturating_add(request_timeout_ms, extra_reserve_ms)))) {
    state_.effective_concurrency = std::max<std::uint64_t>(max_concurrent, 1);
}

std::shared_ptr<SharedBudget> SharedBudget::create(protocol::RunBudget budget,
                                                   std::uint32_t max_concurrent,
                                                   std::uint64_t request_timeout_ms,
                                                   std::uint64_t extra_reserve_ms,
                                                   std::shared_ptr<const Clock> clock) {
    return std::shared_ptr<SharedBudget>(new SharedBudget(
        budget, max_concurrent, request_timeout_ms, extra_reserve_ms, std::move(clock)));
}

std::map<std::uint64_t, support::CancellationToken> SharedBudget::take_waiters_locked() {
    return std::exchange(waiters_, {});
}

void SharedBudget::wake(std::map<std::uint64_t, support::CancellationToken> waiters) {
    for (auto& [id, token] : waiters) token.cancel();
}

void SharedBudget::wait_locked(std::unique_lock<std::mutex>& lock, TimePoint until,
                               const support::CancellationToken& token) {
    const std::uint64_t id = next_waiter_++;
    const support::CancellationToken wake_up = token.child();
    waiters_.emplace(id, wake_up);
    lock.unlock();
    clock_->sleep_until(until, wake_up);
    lock.lock();
    waiters_.erase(id);
}

void SharedBudget::set_pricing(std::optional<protocol::TokenPricing> pricing) {
    std::lock_guard lock(mutex_);
    state_.pricing = pricing;
}

CoreError SharedBudget::admission_error(std::uint64_t turns_needed, const State& state) const {
    CoreError error;
    error.kind = CoreError::Kind::BudgetExhausted;
    if (turns_needed > budget_.max_model_turns) {
        error.reason = "modelTurns";
        error.used = state.turns_used;
        error.limit = budget_.max_model_turns;
    } else {
        error.reason = "inputTokens";
        error.used = state.input_used;
        error.limit = budget_.max_input_tokens;
    }
    return error;
}

CoreError SharedBudget::wall_time_error() const {
    CoreError error;
    error.kind = CoreError::Kind::BudgetExhausted;
    error.reason = "wallTime";
    const TimePoint now = clock_->now();
    error.used = now > start_ ? to_ms(now - start_) : 0;
    error.limit = budget_.max_wall_time_ms;
    return error;
}

CoreError SharedBudget::authentication_error() const {
    CoreError error;
    error.kind = CoreError::Kind::Model;
    error.model = models::ModelError::authentication();
    return error;
}

QueuedChild SharedBudget::queue_child() {
    std::string id = "child_" + support::lower_ascii(support::uuid_v4());
    std::map<std::uint64_t, support::CancellationToken> waiters;
    {
        std::lock_guard lock(mutex_);
        state_.child_queue.push_back(id);
        waiters = take_waiters_locked();
    }
    wake(std::move(waiters));
    return QueuedChild(std::move(id), shared_from_this(), clock_->now());
}

support::Expected<ChildPermit, CoreError> SharedBudget::admit_child(
    QueuedChild& child, std::uint64_t initial_estimate, const support::CancellationToken& token) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (token.is_cancelled()) return support::unexpected(cancelled_error());
        State& s = state_;
        if (s.authentication_failed) return support::unexpected(authentication_error());
        const TimePoint now = clock_->now();
        if (now >= final_answer_deadline_) return support::unexpected(wall_time_error());
        if (s.rate_limited_until && *s.rate_limited_until > now) {
            wait_locked(lock, std::min(*s.rate_limited_until, final_answer_deadline_), token);
            continue;
        }
        if (s.child_queue.empty() || s.child_queue.front() != child.id() ||
            s.reserved_input.size() >= s.effective_concurrency) {
            wait_locked(lock, final_answer_deadline_, token);
            continue;
        }
        std::uint64_t reserved = 0;
        for (const auto& [id, tokens] : s.reserved_input)
            reserved = saturating_add(reserved, tokens);
        const std::uint64_t turns_needed =
            saturating_add(saturating_add(s.turns_used, s.reserved_input.size()),
                           saturating_add(s.unstarted_children.size(), 4));
        const std::uint64_t input_needed =
            saturating_add(saturating_add(saturating_add(s.input_used, s.in_flight_input),
                                          saturating_add(s.finalization_reserve(), reserved)),
                           saturating_add(initial_estimate, initial_estimate));
        if (turns_needed <= budget_.max_model_turns && input_needed <= budget_.max_input_tokens) {
            s.child_queue.pop_front();
            s.reserved_input[child.id()] = initial_estimate;
            s.final_request_started[child.id()] = false;
            s.unstarted_children.insert(child.id());
            s.queue_wait_ms = saturating_add(s.queue_wait_ms, to_ms(now - child.queued_at_));
            auto waiters = take_waiters_locked();
            lock.unlock();
            wake(std::move(waiters));
            return ChildPermit(child.id(), shared_from_this());
        }
        if (s.reserved_input.empty() && s.in_flight_requests == 0) {
            return support::unexpected(admission_error(turns_needed, s));
        }
        wait_locked(lock, final_answer_deadline_, token);
    }
}

support::Expected<ModelRequestLease, CoreError> SharedBudget::admit_request(
    std::optional<std::string> child_id, std::uint64_t estimate, bool counts_as_turn,
    RequestClass request_class, const support::CancellationToken& token) {
    const TimePoint limit = child_id ? final_answer_deadline_ : hard_deadline_;
    const std::uint32_t turn = counts_as_turn ? 1 : 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (token.is_cancelled()) return support::unexpected(cancelled_error());
        State& s = state_;
        if (s.authentication_failed) return support::unexpected(authentication_error());
        const TimePoint now = clock_->now();
        if (now >= limit) return support::unexpected(wall_time_error());
        if (s.rate_limited_until && *s.rate_limited_until > now) {
            wait_locked(lock, std::min(*s.rate_limited_until, limit), token);
            continue;
        }
        if (s.in_flight_requests >= s.effective_concurrency) {
            wait_locked(lock, limit, token);
            continue;
        }

        std::uint64_t turn_reserve = 0;
        std::uint64_t input_reserve = 0;
        if (!child_id) {
            input_reserve =
                request_class == RequestClass::ParentFinalization ? 0 : s.finalization_reserve();
        } else {
            const bool final_request = request_class == RequestClass::ChildFinal;
            turn_reserve = 2;
            input_reserve = s.finalization_reserve();
            for (const auto& [id, reserved] : s.reserved_input) {
                const bool requester = id == *child_id;
                if (requester && final_request) continue;
                input_reserve = saturating_add(input_reserve,
                                               requester ? std::max(reserved, estimate) : reserved);
                if (!s.final_request_started[id]) turn_reserve = saturating_add(turn_reserve, 1);
                if (!requester && s.unstarted_children.contains(id)) {
                    input_reserve = saturating_add(input_reserve, reserved);
                    turn_reserve = saturating_add(turn_reserve, 1);
                }
            }
        }
        const std::uint64_t turns_needed = saturating_add(s.turns_used, turn_reserve + turn);
        const std::uint64_t input_needed =
            saturating_add(saturating_add(s.input_used, s.in_flight_input),
                           saturating_add(estimate, input_reserve));
        if (turns_needed <= budget_.max_model_turns && input_needed <= budget_.max_input_tokens) {
            if (child_id) {
                s.unstarted_children.erase(*child_id);
                if (auto it = s.reserved_input.find(*child_id); it != s.reserved_input.end()) {
                    if (request_class == RequestClass::ChildFinal) {
                        s.final_request_started[*child_id] = true;
                        it->second = 0;
                    } else {
                        it->second = std::max(it->second, estimate);
                    }
                }
                s.child_model_turns = saturating_add(s.child_model_turns, turn);
            } else {
                s.parent_peak_estimated_input_tokens =
                    std::max(s.parent_peak_estimated_input_tokens, estimate);
            }
            s.turns_used = saturating_add(s.turns_used, turn);
            s.http_attempts = saturating_add(s.http_attempts, 1);
            s.in_flight_requests = saturating_add(s.in_flight_requests, 1);
            s.in_flight_input = saturating_add(s.in_flight_input, estimate);
            s.peak_model_requests = std::max(s.peak_model_requests, s.in_flight_requests);
            return ModelRequestLease(std::move(child_id), shared_from_this(), estimate, turn,
                                     request_class == RequestClass::Compaction);
        }
        if (s.in_flight_requests == 0) return support::unexpected(admission_error(turns_needed, s));
        wait_locked(lock, limit, token);
    }
}

void SharedBudget::record_usage(ModelRequestLease& lease, const std::optional<ModelUsage>& usage) {
    if (lease.released_) return;
    lease.released_ = true;
    std::map<std::uint64_t, support::CancellationToken> waiters;
    {
        std::lock_guard lock(mutex_);
        State& s = state_;
        s.in_flight_requests = saturating_sub(s.in_flight_requests, 1);
        s.in_flight_input = saturating_sub(s.in_flight_input, lease.estimate_);
        if (!lease.dispatched_) {
            s.turns_used = saturating_sub(s.turns_used, lease.counts_as_turn_);
            s.http_attempts = saturating_sub(s.http_attempts, 1);
            if (lease.child_id_) {
                s.child_model_turns = saturating_sub(s.child_model_turns, lease.counts_as_turn_);
            }
        } else {
            const bool reported = usage && usage->input_tokens;
            const std::uint64_t input = reported ? *usage->input_tokens : lease.estimate_;
            s.input_used = saturating_add(s.input_used, input);
            if (!reported)
                s.estimated_input_attempts = saturating_add(s.estimated_input_attempts, 1);

            ModelUsage record;
            if (usage) {
                record = *usage;
                record.cost = resolved_cost(s.pricing, *usage);
                if (!record.cost)
                    s.unknown_cost_attempts = saturating_add(s.unknown_cost_attempts, 1);
            } else {
                s.unknown_cost_attempts = saturating_add(s.unknown_cost_attempts, 1);
            }
            record.input_tokens = input;
            run_metrics::merge_usage(s.total_usage, record);

            if (lease.child_id_) {
                s.child_input_tokens = saturating_add(s.child_input_tokens, input);
                s.child_output_tokens =
                    saturating_add(s.child_output_tokens,
                                   usage && usage->output_tokens ? *usage->output_tokens : 0);
                ChildUsage& child = s.child_usage[*lease.child_id_];
                run_metrics::merge_usage(child.usage, record);
                child.model_turns = saturating_add(child.model_turns, lease.counts_as_turn_);
                child.http_attempts = saturating_add(child.http_attempts, 1);
            } else if (lease.compaction_) {
                s.compaction_turns = saturating_add(s.compaction_turns, lease.counts_as_turn_);
                run_metrics::merge_usage(s.compaction_usage, record);
            } else {
                s.agent_turns = saturating_add(s.agent_turns, lease.counts_as_turn_);
                if (lease.counts_as_turn_ == 1 && s.child_model_turns != 0) {
                    s.parent_turns_after_children =
                        saturating_add(s.parent_turns_after_children, 1);
                }
                run_metrics::merge_usage(s.agent_usage, record);
            }
        }
        waiters = take_waiters_locked();
    }
    wake(std::move(waiters));
}

void SharedBudget::rate_limited(milliseconds delay) {
    std::map<std::uint64_t, support::CancellationToken> waiters;
    {
        std::lock_guard lock(mutex_);
        State& s = state_;
        s.rate_limit_backoffs = saturating_add(s.rate_limit_backoffs, 1);
        s.effective_concurrency = std::max<std::uint64_t>(s.effective_concurrency / 2, 1);
        const TimePoint until = clock_->now() + delay;
        s.rate_limited_until =
            s.rate_limited_until ? std::max(*s.rate_limited_until, until) : until;
        waiters = take_waiters_locked();
    }
    wake(std::move(waiters));
}

void SharedBudget::authentication_failed() {
    std::map<std::uint64_t, support::CancellationToken> waiters;
    {
        std::lock_guard lock(mutex_);
        state_.authentication_failed = true;
        waiters = take_waiters_locked();
    }
    wake(std::move(waiters));
}

void SharedBudget::set_parent_reserves(std::uint64_t finalization_reserve,
                                       std::uint64_t next_request_estimate) {
    std::map<std::uint64_t, support::CancellationToken> waiters;
    {
        std::lock_guard lock(mutex_);
        state_.parent_finalization_reserve = finalization_reserve;
        state_.next_request_estimate = next_request_estimate;
        waiters = take_waiters_locked();
    }
    wake(std::move(waiters));
}

void SharedBudget::set_child_reserves(std::uint64_t per_child_allowance,
                                      std::uint64_t child_result_reserve) {
    std::map<std::uint64_t, support::CancellationToken> waiters;
    {
        std::lock_guard lock(mutex_);
        state_.per_child_allowance = per_child_allowance;
        state_.child_result_reserve = child_result_reserve;
        waiters = take_waiters_locked();
    }
    wake(std::move(waiters));
}

void SharedBudget::clear_child_reserves_when_idle() {
    std::map<std::uint64_t, support::CancellationToken> waiters;
    {
        std::lock_guard lock(mutex_);
        if (!state_.reserved_input.empty() || !state_.child_queue.empty()) return;
        state_.per_child_allowance = 0;
        state_.child_result_reserve = 0;
        waiters = take_waiters_locked();
    }
    wake(std::move(waiters));
}

bool SharedBudget::check_compaction_headroom(std::uint64_t target, std::uint64_t output_reserve,
                                             std::uint64_t projected) {
    std::map<std::uint64_t, support::CancellationToken> waiters;
    bool holds = false;
    {
        std::lock_guard lock(mutex_);
        State& s = state_;
        const bool turns_left = saturating_sub(budget_.max_model_turns, s.turns_used) >= 2;
        s.parent_finalization_reserve =
            turns_left ? saturating_add(
                             saturating_add(saturating_add(target, target), output_reserve), 512)
                       : target;
        if (s.reserved_input.empty() && s.child_queue.empty()) {
            s.per_child_allowance = 0;
            s.child_result_reserve = 0;
        }
        s.next_request_estimate = projected;
        const std::uint64_t needed =
            saturating_add(saturating_add(saturating_add(s.finalization_reserve(), s.input_used),
                                          s.in_flight_input),
                           projected);
        holds = turns_left && needed <= budget_.max_input_tokens;
        waiters = take_waiters_locked();
    }
    wake(std::move(waiters));
    return holds;
}

void SharedBudget::settle_child_result(std::uint64_t result_tokens) {
    std::map<std::uint64_t, support::CancellationToken> waiters;
    {
        std::lock_guard lock(mutex_);
        State& s = state_;
        s.child_result_reserve = saturating_add(
            saturating_sub(s.child_result_reserve,
                           saturating_add(s.per_child_allowance, s.per_child_allowance)),
            saturating_add(result_tokens, result_tokens));
        waiters = take_waiters_locked();
    }
    wake(std::move(waiters));
}

void SharedBudget::release_queued(const std::string& id) {
    std::map<std::uint64_t, support::CancellationToken> waiters;
    {
        std::lock_guard lock(mutex_);
        auto& queue = state_.child_queue;
        queue.erase(std::remove(queue.begin(), queue.end(), id), queue.end());
        state_.child_usage.erase(id);
        waiters = take_waiters_locked();
    }
    wake(std::move(waiters));
}

void SharedBudget::release_permit(const std::string& id) {
    std::map<std::uint64_t, support::CancellationToken> waiters;
    {
        std::lock_guard lock(mutex_);
        state_.reserved_input.erase(id);
        state_.final_request_started.erase(id);
        state_.unstarted_children.erase(id);
        waiters = take_waiters_locked();
    }
    wake(std::move(waiters));
}

std::uint32_t SharedBudget::child_turns(const std::string& child_id) const {
    std::lock_guard lock(mutex_);
    const auto it = state_.child_usage.find(child_id);
    if (it == state_.child_usage.end()) return 0;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(it->second.model_turns, std::numeric_limits<std::uint32_t>::max()));
}

nlohmann::json SharedBudget::child_metrics(const std::string& child_id) const {
    std::lock_guard lock(mutex_);
    ChildUsage usage;
    if (const auto it = state_.child_usage.find(child_id); it != state_.child_usage.end()) {
        usage = it->second;
    }
    return {{"modelTurns", usage.model_turns},
            {"httpAttempts", usage.http_attempts},
            {"usage", usage.usage.serialize()}};
}

void SharedBudget::storage(std::uint64_t bytes, std::uint64_t wait_ms, bool failed) {
    std::lock_guard lock(mutex_);
    state_.storage_bytes = saturating_add(state_.storage_bytes, bytes);
    state_.storage_wait_ms = saturating_add(state_.storage_wait_ms, wait_ms);
    if (failed) state_.storage_failures = saturating_add(state_.storage_failures, 1);
}

nlohmann::json SharedBudget::exploration_metrics_locked(const State& s) const {
    nlohmann::json out = nlohmann::json::object();
    out["pricingConfigured"] = s.pricing.has_value();
    out["costComplete"] = s.unknown_cost_attempts == 0 && s.http_attempts > 0;
    out["unknownCostAttempts"] = s.unknown_cost_attempts;
    out["inputHeadroom"] = {{"inputUsed", s.input_used},
                            {"inputLimit", budget_.max_input_tokens},
                            {"inFlightInput", s.in_flight_input},
                            {"nextRequestEstimate", s.next_request_estimate},
                            {"finalizationReserveInput", s.finalization_reserve()}};
    out["configuredConcurrency"] = configured_concurrency_;
    out["parentModelTurns"] = saturating_sub(s.turns_used, s.child_model_turns);
    out["parentInputTokens"] = saturating_sub(s.input_used, s.child_input_tokens);
    out["parentPeakEstimatedInputTokens"] = s.parent_peak_estimated_input_tokens;
    out["parentTurnsAfterChildren"] = s.parent_turns_after_children;
    out["queueWaitMs"] = s.queue_wait_ms;
    out["httpAttempts"] = s.http_attempts;
    out["retryAttempts"] = saturating_sub(s.http_attempts, s.turns_used);
    out["estimatedInputAttempts"] = s.estimated_input_attempts;
    out["childModelTurns"] = s.child_model_turns;
    out["childInputTokens"] = s.child_input_tokens;
    out["childOutputTokens"] = s.child_output_tokens;
    out["effectiveConcurrency"] = s.effective_concurrency;
    out["peakModelRequests"] = s.peak_model_requests;
    out["rateLimitBackoffs"] = s.rate_limit_backoffs;
    out["inputOvershoot"] = saturating_sub(s.input_used, budget_.max_input_tokens);
    out["storageBytes"] = s.storage_bytes;
    out["storageWaitMs"] = s.storage_wait_ms;
    out["storageFailures"] = s.storage_failures;
    return out;
}

nlohmann::json SharedBudget::exploration_metrics() const {
    std::lock_guard lock(mutex_);
    return exploration_metrics_locked(state_);
}

void SharedBudget::sync_accounting(RunAccounting& accounting) const {
    std::lock_guard lock(mutex_);
    const State& s = state_;
    accounting.input_tokens_used = s.input_used;
    accounting.model_turns = s.turns_used;
    const auto context = accounting.total_usage.context;
    accounting.total_usage = s.total_usage;
    accounting.total_usage.context = context;
    accounting.agent_usage = s.agent_usage;
    accounting.compaction_usage = s.compaction_usage;
    accounting.agent_turns = s.agent_turns;
    accounting.compaction_turns = s.compaction_turns;
    accounting.compaction_input_tokens = s.compaction_usage.input_tokens.value_or(0);
    accounting.estimated_input_attempts = s.estimated_input_attempts;
    accounting.reported_input_attempts =
        saturating_sub(s.http_attempts, s.estimated_input_attempts);
    accounting.exploration = exploration_metrics_locked(s);
}

std::pair<std::uint32_t, std::uint32_t> SharedBudget::model_turn_counts(
    const RunProgress& progress) {
    std::lock_guard lock(progress.mutex);
    std::uint32_t turns = progress.model_turns;
    if (progress.budget) {
        std::lock_guard budget_lock(progress.budget->mutex_);
        turns = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            progress.budget->state_.turns_used, std::numeric_limits<std::uint32_t>::max()));
    }
    return {turns, progress.completed_tool_calls};
}

SharedBudget::Counters SharedBudget::counters() const {
    std::lock_guard lock(mutex_);
    const State& s = state_;
    Counters c;
    c.turns_used = s.turns_used;
    c.input_used = s.input_used;
    c.http_attempts = s.http_attempts;
    c.in_flight_requests = s.in_flight_requests;
    c.in_flight_input = s.in_flight_input;
    c.child_model_turns = s.child_model_turns;
    c.effective_concurrency = s.effective_concurrency;
    c.active_children = s.reserved_input.size();
    c.queued_children = s.child_queue.size();
    c.waiters = waiters_.size();
    c.rate_limited_until = s.rate_limited_until;
    c.total_usage = s.total_usage;
    return c;
}

std::pair<nlohmann::json, nlohmann::json> SharedBudget::terminal_usage() const {
    std::lock_guard lock(mutex_);
    return {
        state_.total_usage.serialize(),
        {{"modelTurns", state_.turns_used}, {"exploration", exploration_metrics_locked(state_)}}};
}

std::pair<nlohmann::json, nlohmann::json> run_metrics::terminal_usage(const RunProgress& progress) {
    std::shared_ptr<SharedBudget> budget;
    {
        std::lock_guard lock(progress.mutex);
        budget = progress.budget;
    }
    if (!budget) return {nlohmann::json::object(), nlohmann::json::object()};
    return budget->terminal_usage();
}

// ---- The task's request budget

namespace {
thread_local std::optional<run_budget::RequestBudget> current_request_budget;
}

const run_budget::RequestBudget* run_budget::current() {
    return current_request_budget ? &*current_request_budget : nullptr;
}

run_budget::RequestBudgetScope::RequestBudgetScope(RequestBudget budget)
    : previous_(std::exchange(current_request_budget, std::move(budget))) {}

run_budget::RequestBudgetScope::~RequestBudgetScope() {
    current_request_budget = std::move(previous_);
}

}  // namespace kesto::core
