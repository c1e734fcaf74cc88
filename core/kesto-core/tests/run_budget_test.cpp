#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "kesto-core/run/run_budget.h"
#include "kesto-support/task.h"
#include "kesto-support/testing/manual_clock.h"

namespace kesto::core {
namespace {

using namespace std::chrono_literals;
using models::ModelUsage;
using support::CancellationToken;
using support::testing::ManualClock;

protocol::RunBudget limits(std::uint64_t wall_ms, std::uint32_t turns, std::uint64_t input) {
    return protocol::RunBudget{wall_ms, turns, input};
}

struct Fixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SharedBudget> budget;

    explicit Fixture(protocol::RunBudget b, std::uint32_t max_concurrent = 2,
                     std::uint64_t request_timeout_ms = 30'000) {
        budget = SharedBudget::create(b, max_concurrent, request_timeout_ms,
                                      run_budget::extra_reserve_ms(b.max_wall_time_ms), clock);
    }

    // Waits (in real time, with a limit) until `n` requesters wait on the budget.
    bool waiters(std::uint64_t n) const {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (budget->counters().waiters >= n) return true;
            std::this_thread::yield();
        }
        return false;
    }
};

ModelUsage usage(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output = {}) {
    ModelUsage u;
    u.input_tokens = input;
    u.output_tokens = output;
    return u;
}

TEST(SharedBudget, DeadlinesKeepHeadroomForTheFinalAnswer) {
    struct Case {
        std::uint64_t wall_ms;
        std::uint64_t request_timeout_ms;
        std::uint64_t final_after_ms;
    };
    for (const Case& c :
         {Case{60'000, 30'000, 30'000}, Case{1'000, 30'000, 500}, Case{100'000, 10'000, 85'000}}) {
        Fixture f(limits(c.wall_ms, 10, 1000), 1, c.request_timeout_ms);
        EXPECT_EQ(f.budget->final_answer_deadline() - ManualClock::kStart,
                  std::chrono::milliseconds(c.final_after_ms))
            << c.wall_ms;
        EXPECT_EQ(f.budget->hard_deadline() - ManualClock::kStart,
                  std::chrono::milliseconds(c.wall_ms));
    }
}

TEST(SharedBudget, RateLimitsHalveConcurrencyAndKeepTheLaterPause) {
    Fixture f(limits(60'000, 10, 1000), 8);
    std::vector<std::uint64_t> seen;
    for (int i = 0; i < 4; ++i) {
        f.budget->rate_limited(i == 0 ? 2000ms : 1000ms);
        seen.push_back(f.budget->counters().effective_concurrency);
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{4, 2, 1, 1}));
    EXPECT_EQ(f.budget->counters().rate_limited_until, ManualClock::kStart + 2000ms);
    EXPECT_EQ(f.budget->exploration_metrics()["rateLimitBackoffs"], 4);

    Fixture idle(limits(60'000, 10, 1000), 0);
    const auto metrics = idle.budget->exploration_metrics();
    EXPECT_EQ(metrics["configuredConcurrency"], 0);
    EXPECT_EQ(metrics["effectiveConcurrency"], 1);
}

TEST(SharedBudget, ARateLimitHoldsBackTheNextRequestUntilItEnds) {
    Fixture f(limits(60'000, 10, 1000));
    f.budget->rate_limited(5000ms);
    auto task = support::spawn_with_result("admit", [&](const CancellationToken& token) {
        return f.budget->admit_request(std::nullopt, 10, true, RequestClass::Ordinary, token)
            .has_value();
    });
    ASSERT_EQ(f.clock->advance_to_next_wake(), ManualClock::kStart + 5000ms);
    EXPECT_TRUE(task.wait().value());
}

TEST(SharedBudget, RefusesAtOnceWhatNothingRunningCouldFreeAndWaitsOtherwise) {
    struct Case {
        const char* name;
        protocol::RunBudget budget;
        std::uint64_t estimate;
        const char* kind;
        std::uint64_t used;
        std::uint64_t limit;
    };
    for (const Case& c : {Case{"turns", limits(60'000, 0, 1000), 10, "modelTurns", 0, 0},
                          Case{"input", limits(60'000, 5, 100), 101, "inputTokens", 0, 100}}) {
        Fixture f(c.budget);
        auto refused = f.budget->admit_request(std::nullopt, c.estimate, true,
                                               RequestClass::Ordinary, CancellationToken());
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error().kind, CoreError::Kind::BudgetExhausted);
        EXPECT_EQ(refused.error().reason, c.kind);
        EXPECT_EQ(refused.error().used, c.used);
        EXPECT_EQ(refused.error().limit, c.limit);
    }

    // One turn left and a request in flight: the next one waits, then fails once the first
    // settles and took the turn.
    Fixture f(limits(60'000, 1, 1000));
    auto first = f.budget->admit_request(std::nullopt, 10, true, RequestClass::Ordinary,
                                         CancellationToken());
    ASSERT_TRUE(first.has_value());
    first->set_dispatched(true);
    auto second = support::spawn_with_result("second", [&](const CancellationToken& token) {
        return f.budget->admit_request(std::nullopt, 10, true, RequestClass::Ordinary, token);
    });
    ASSERT_TRUE(f.waiters(1));
    f.budget->record_usage(*first, usage(12, 3));
    auto outcome = second.wait().value();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().reason, "modelTurns");
    EXPECT_EQ(outcome.error().used, 1u);
}

TEST(SharedBudget, ALeaseReleasedBeforeDispatchLeavesNoTrace) {
    Fixture f(limits(60'000, 10, 1000));
    auto parent = f.budget->admit_request(std::nullopt, 100, true, RequestClass::Ordinary,
                                          CancellationToken());
    ASSERT_TRUE(parent.has_value());
    auto queued = f.budget->queue_child();
    auto permit = f.budget->admit_child(queued, 50, CancellationToken());
    ASSERT_TRUE(permit.has_value());
    {
        auto child = f.budget->admit_request(permit->id(), 60, true, RequestClass::Ordinary,
                                             CancellationToken());
        ASSERT_TRUE(child.has_value());
        EXPECT_EQ(f.budget->counters().child_model_turns, 1u);
    }  // dropped undispatched
    f.budget->record_usage(*parent, std::nullopt);
    const auto c = f.budget->counters();
    EXPECT_EQ(c.turns_used, 0u);
    EXPECT_EQ(c.http_attempts, 0u);
    EXPECT_EQ(c.child_model_turns, 0u);
    EXPECT_EQ(c.in_flight_requests, 0u);
    EXPECT_EQ(c.in_flight_input, 0u);
    EXPECT_EQ(c.input_used, 0u);
}

TEST(SharedBudget, SettlementCountsInputAndResolvesCost) {
    const protocol::TokenPricing pricing{2'000'000, 500'000, 3'000'000, 8'000'000};
    const auto billed = [](std::uint64_t uncached, std::uint64_t read, std::uint64_t write,
                           std::optional<std::uint64_t> input, bool ttl = false) {
        ModelUsage u = usage(input, 1000);
        u.billing = models::BillingUsage{uncached, read, write, ttl};
        u.cost = 99.0;  // what the provider said; replaced once pricing is known
        return u;
    };
    struct Case {
        const char* name;
        std::optional<protocol::TokenPricing> pricing;
        std::optional<ModelUsage> usage;
        std::uint64_t input_counted;
        std::optional<double> cost;
        std::uint64_t estimated_attempts;
    };
    const std::vector<Case> cases = {
        // (1000*2 + 200*0.5 + 300*3 + 1000*8) micro-USD = 11000 micro-USD.
        {"priced", pricing, billed(1000, 200, 300, 1500), 1500, 0.011, 0},
        {"split does not add up", pricing, billed(1000, 200, 299, 1500), 1500, std::nullopt, 0},
        {"unsupported ttl", pricing, billed(1000, 200, 300, 1500, true), 1500, std::nullopt, 0},
        {"no input reported", pricing, billed(0, 0, 0, std::nullopt), 77, std::nullopt, 1},
        {"no usage", pricing, std::nullopt, 77, std::nullopt, 1},
        {"provider cost without pricing", std::nullopt, billed(1, 0, 0, 5), 5, 99.0, 0},
    };
    for (const Case& c : cases) {
        Fixture f(limits(60'000, 10, 100'000));
        f.budget->set_pricing(c.pricing);
        auto lease = f.budget->admit_request(std::nullopt, 77, true, RequestClass::Ordinary,
                                             CancellationToken());
        ASSERT_TRUE(lease.has_value());
        lease->set_dispatched(true);
        f.budget->record_usage(*lease, c.usage);
        f.budget->record_usage(*lease, c.usage);  // a second settlement does nothing
        const auto counters = f.budget->counters();
        EXPECT_EQ(counters.input_used, c.input_counted) << c.name;
        EXPECT_EQ(counters.total_usage.input_tokens, c.input_counted) << c.name;
        ASSERT_EQ(counters.total_usage.cost.has_value(), c.cost.has_value()) << c.name;
        if (c.cost) {
            EXPECT_DOUBLE_EQ(*counters.total_usage.cost, *c.cost) << c.name;
        }
        const auto metrics = f.budget->exploration_metrics();
        EXPECT_EQ(metrics["estimatedInputAttempts"], c.estimated_attempts) << c.name;
        EXPECT_EQ(metrics["unknownCostAttempts"], c.cost ? 0 : 1) << c.name;
        EXPECT_EQ(metrics["costComplete"], c.cost.has_value()) << c.name;
    }
}

TEST(SharedBudget, ChildrenAreAdmittedFirstComeFirstAdmitted) {
    Fixture f(limits(60'000, 100, 10'000), 1);
    auto first = f.budget->queue_child();
    auto second = f.budget->queue_child();
    EXPECT_TRUE(first.id().starts_with("child_"));
    EXPECT_EQ(first.id().size(), 6u + 36u);
    EXPECT_EQ(first.id().find_first_of("ABCDEF"), std::string::npos);

    // The second fits alone but must not pass the first, which is still queued.
    auto later = support::spawn_with_result("second", [&](const CancellationToken& token) {
        return f.budget->admit_child(second, 10, token).has_value();
    });
    ASSERT_TRUE(f.waiters(1));
    EXPECT_EQ(f.budget->counters().active_children, 0u);
    {
        auto permit = f.budget->admit_child(first, 10, CancellationToken());
        ASSERT_TRUE(permit.has_value());
        // Concurrency 1: the second waits for the first's permit to go.
        ASSERT_TRUE(f.waiters(1));
        EXPECT_EQ(f.budget->counters().active_children, 1u);
    }
    EXPECT_TRUE(later.wait().value());
}

TEST(SharedBudget, ChildAdmissionReservesTurnsAndInputForRunningChildren) {
    // turnsNeeded = used + active + unstarted + 4: with one admitted, unstarted child, a second
    // needs 0 + 1 + 1 + 4 = 6 turns.
    Fixture f(limits(60'000, 5, 10'000), 2);
    auto a = f.budget->queue_child();
    auto permit = f.budget->admit_child(a, 10, CancellationToken());
    ASSERT_TRUE(permit.has_value());
    auto b = f.budget->queue_child();
    auto waiting = support::spawn_with_result(
        "b", [&](const CancellationToken& token) { return f.budget->admit_child(b, 10, token); });
    ASSERT_TRUE(f.waiters(1));
    // The child's final request frees its reserve; once it is gone nothing could free more.
    auto lease =
        f.budget->admit_request(a.id(), 10, true, RequestClass::ChildFinal, CancellationToken());
    ASSERT_TRUE(lease.has_value());
    lease->set_dispatched(true);
    f.budget->record_usage(*lease, usage(10, 1));
    EXPECT_EQ(f.budget->child_turns(a.id()), 1u);
    EXPECT_EQ(f.budget->child_metrics(a.id())["usage"]["inputTokens"], 10);
    EXPECT_EQ(f.budget->child_metrics("child_unknown")["modelTurns"], 0);
    { auto gone = std::move(*permit); }
    // Now: 1 used + 0 + 0 + 4 = 5 turns: admitted.
    auto admitted = waiting.wait().value();
    EXPECT_TRUE(admitted.has_value());
}

TEST(SharedBudget, WallTimeEndsWaitsAndChildrenUseTheFinalAnswerDeadline) {
    Fixture f(limits(60'000, 10, 1000), 1);
    auto queued = f.budget->queue_child();
    auto permit = f.budget->admit_child(queued, 10, CancellationToken());
    ASSERT_TRUE(permit.has_value());
    f.clock->advance(30'000ms);
    auto child = f.budget->admit_request(permit->id(), 10, true, RequestClass::Ordinary,
                                         CancellationToken());
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().reason, "wallTime");
    EXPECT_EQ(child.error().used, 30'000u);
    EXPECT_EQ(child.error().limit, 60'000u);
    auto parent = f.budget->admit_request(std::nullopt, 10, true, RequestClass::Ordinary,
                                          CancellationToken());
    ASSERT_TRUE(parent.has_value());
    parent->set_dispatched(true);

    // A parent request waiting for the busy slot fails at the hard deadline.
    auto waiting = support::spawn_with_result("late", [&](const CancellationToken& token) {
        return f.budget->admit_request(std::nullopt, 10, true, RequestClass::Ordinary, token);
    });
    ASSERT_EQ(f.clock->advance_to_next_wake(), ManualClock::kStart + 60'000ms);
    auto late = waiting.wait().value();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().reason, "wallTime");
}

TEST(SharedBudget, ARejectedCredentialAndCancellationEndEveryWait) {
    Fixture f(limits(60'000, 10, 1000), 1);
    auto busy = f.budget->admit_request(std::nullopt, 10, true, RequestClass::Ordinary,
                                        CancellationToken());
    ASSERT_TRUE(busy.has_value());
    auto rejected = support::spawn_with_result("auth", [&](const CancellationToken& token) {
        return f.budget->admit_request(std::nullopt, 10, true, RequestClass::Ordinary, token);
    });
    CancellationToken cancel;
    auto cancelled = support::spawn_with_result("cancel", [&](const CancellationToken&) {
        return f.budget->admit_request(std::nullopt, 10, true, RequestClass::Ordinary, cancel);
    });
    ASSERT_TRUE(f.waiters(2));
    cancel.cancel();
    auto c = cancelled.wait().value();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind, CoreError::Kind::RunCancelled);
    f.budget->authentication_failed();
    auto r = rejected.wait().value();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CoreError::Kind::Model);
    ASSERT_TRUE(r.error().model.has_value());
    EXPECT_EQ(r.error().model->kind(), models::ModelErrorKind::authentication);
}

TEST(SharedBudget, SyncsAccountingAndReportsTerminalUsage) {
    Fixture f(limits(60'000, 10, 10'000), 2);
    RunAccounting accounting;
    accounting.total_usage.context = models::ContextUsage{5, 6, 7};
    auto run = [&](std::optional<std::string> child, RequestClass cls, ModelUsage u) {
        auto lease = f.budget->admit_request(child, 10, true, cls, CancellationToken());
        ASSERT_TRUE(lease.has_value());
        lease->set_dispatched(true);
        f.budget->record_usage(*lease, u);
    };
    auto queued = f.budget->queue_child();
    auto permit = f.budget->admit_child(queued, 10, CancellationToken());
    ASSERT_TRUE(permit.has_value());
    run(permit->id(), RequestClass::Ordinary, usage(100, 1));
    run(std::nullopt, RequestClass::Ordinary, usage(200, 2));
    run(std::nullopt, RequestClass::Compaction, usage(std::nullopt, 3));
    f.budget->sync_accounting(accounting);
    EXPECT_EQ(accounting.model_turns, 3u);
    EXPECT_EQ(accounting.input_tokens_used, 310u);
    EXPECT_EQ(accounting.agent_turns, 1u);
    EXPECT_EQ(accounting.compaction_turns, 1u);
    EXPECT_EQ(accounting.compaction_input_tokens, 10u);
    EXPECT_EQ(accounting.estimated_input_attempts, 1u);
    EXPECT_EQ(accounting.reported_input_attempts, 2u);
    EXPECT_EQ(accounting.total_usage.context, (models::ContextUsage{5, 6, 7}));
    EXPECT_EQ(accounting.total_usage.input_tokens, 310u);
    EXPECT_EQ(accounting.exploration["parentModelTurns"], 2);
    EXPECT_EQ(accounting.exploration["parentInputTokens"], 210);
    EXPECT_EQ(accounting.exploration["parentTurnsAfterChildren"], 1);
    EXPECT_EQ(accounting.exploration["childOutputTokens"], 1);

    RunProgress progress;
    progress.model_turns = 9;
    progress.completed_tool_calls = 4;
    EXPECT_EQ(SharedBudget::model_turn_counts(progress), std::make_pair(9u, 4u));
    EXPECT_EQ(run_metrics::terminal_usage(progress).first, nlohmann::json::object());
    progress.budget = f.budget;
    EXPECT_EQ(SharedBudget::model_turn_counts(progress), std::make_pair(3u, 4u));
    const auto [total, metrics] = run_metrics::terminal_usage(progress);
    EXPECT_EQ(total["inputTokens"], 310);
    EXPECT_EQ(metrics["modelTurns"], 3);
    EXPECT_EQ(metrics["exploration"]["httpAttempts"], 3);
}

// Eight children and the parent spend from one budget at once, with random settlements, rate
// limits and cancellations. Whatever happens, no one is left waiting, nothing stays in flight and
// the turn limit holds.
TEST(SharedBudget, StressKeepsTheBudgetConsistent) {
    constexpr std::uint32_t kTurns = 60;
    auto budget = SharedBudget::create(limits(20'000, kTurns, 200'000), 4, 1'000,
                                       run_budget::extra_reserve_ms(20'000));
    std::atomic<std::uint64_t> settled_turns{0};
    const auto requester = [&](std::optional<std::string> child, unsigned seed,
                               const CancellationToken& token) {
        std::mt19937 random(seed);
        for (int i = 0; i < 12 && !token.is_cancelled(); ++i) {
            const bool final_request = child && i == 11;
            auto lease = budget->admit_request(
                child, 100 + random() % 400, random() % 4 != 0,
                final_request ? RequestClass::ChildFinal : RequestClass::Ordinary, token);
            if (!lease) break;
            const bool dispatched = random() % 5 != 0;
            lease->set_dispatched(dispatched);
            if (random() % 6 == 0) budget->rate_limited(std::chrono::milliseconds(random() % 3));
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            if (dispatched && lease->counts_as_turn()) ++settled_turns;
            if (random() % 3 == 0) {
                budget->record_usage(*lease, usage(50 + random() % 200, 5));
            } else if (random() % 2 == 0) {
                budget->record_usage(*lease, std::nullopt);
            }  // else dropped: settled by the lease itself
        }
    };
    std::vector<support::TaskHandle> tasks;
    std::vector<CancellationToken> cancels;
    for (unsigned n = 0; n < 8; ++n) {
        CancellationToken cancel;
        cancels.push_back(cancel);
        tasks.push_back(support::spawn("child", [&, n, cancel](const CancellationToken&) {
            auto queued = budget->queue_child();
            auto permit = budget->admit_child(queued, 200, cancel);
            if (!permit) return;
            requester(permit->id(), n, cancel);
        }));
    }
    tasks.push_back(support::spawn(
        "parent", [&](const CancellationToken& token) { requester(std::nullopt, 99, token); }));
    std::this_thread::sleep_for(2ms);
    cancels[3].cancel();
    cancels[6].cancel();
    for (auto& task : tasks) task.join();

    const auto c = budget->counters();
    EXPECT_EQ(c.waiters, 0u);
    EXPECT_EQ(c.in_flight_requests, 0u);
    EXPECT_EQ(c.in_flight_input, 0u);
    EXPECT_EQ(c.active_children, 0u);
    EXPECT_EQ(c.queued_children, 0u);
    EXPECT_LE(c.turns_used, kTurns);
    EXPECT_EQ(c.turns_used, settled_turns.load());
}

}  // namespace
}  // namespace kesto::core
