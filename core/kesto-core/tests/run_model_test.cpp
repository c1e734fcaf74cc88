#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <vector>

#include "kesto-core/context/token_estimator.h"
#include "kesto-core/run/model.h"
#include "kesto-core/run/run_budget.h"
#include "kesto-models/tests/support/model_request_samples.h"
#include "kesto-models/tests/support/scripted_provider.h"
#include "kesto-support/task.h"
#include "kesto-support/testing/manual_clock.h"

namespace kesto::core::orchestrator {
namespace {

using namespace std::chrono_literals;
using models::ModelError;
using models::ModelErrorKind;
using models::ModelStreamDelta;
using models::testing::ScriptedAttempt;
using models::testing::ScriptedProvider;
using support::CancellationToken;
using support::testing::ManualClock;
using TurnOutcome = support::Expected<ModelTurnOutput, CoreError>;

// Log events and live steps as the procedure hands them out, with waits for the test thread.
class Recorder final : public EventSink {
  public:
    void emit_agent_event(RunEvent event) override {
        ASSERT_EQ(event.type, "liveStep");
        step(event.fields.at("step"));
    }
    void emit_session_event(StoredEvent) override {}
    void log(const LogEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    void step(nlohmann::json step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    bool wait_for(std::string_view message, std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return count_locked(message) >= count; });
    }
    std::size_t count(std::string_view message) const {
        std::lock_guard lock(mutex_);
        return count_locked(message);
    }
    std::vector<LogEvent> events(std::string_view message) const {
        std::lock_guard lock(mutex_);
        std::vector<LogEvent> out;
        for (const auto& e : events_) {
            if (e.message == message) out.push_back(e);
        }
        return out;
    }
    std::vector<nlohmann::json> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }

  private:
    std::size_t count_locked(std::string_view message) const {
        return static_cast<std::size_t>(
            std::count_if(events_.begin(), events_.end(),
                          [&](const LogEvent& e) { return e.message == message; }));
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LogEvent> events_;
    std::vector<nlohmann::json> steps_;
};

class RecordingLlmLog final : public LlmLogSink {
  public:
    bool enabled() const override { return true; }
    support::Expected<void, std::string> write(LlmLogRecord record) override {
        std::lock_guard lock(mutex_);
        records.push_back(std::move(record));
        if (fail) return support::unexpected(std::string("disk full"));
        return {};
    }
    std::mutex mutex_;
    std::vector<LlmLogRecord> records;
    bool fail = false;
};

std::uint64_t field_number(const LogEvent& event, std::string_view name) {
    const auto* f = event.field(name);
    return f ? std::get<std::uint64_t>(f->value) : ~std::uint64_t{0};
}

std::string field_text(const LogEvent& event, std::string_view name) {
    const auto* f = event.field(name);
    return f ? std::get<std::string>(f->value) : std::string("<absent>");
}

struct Harness {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<RecordingLlmLog> llm_log = std::make_shared<RecordingLlmLog>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    ModelTurnServices services;
    bool live_steps = true;

    Harness() {
        services.clock = clock;
        services.log = [r = recorder](const LogEvent& e) { r->log(e); };
        services.estimate_request = [](const models::ModelRequest&, protocol::ModelApiType,
                                       std::uint32_t, const models::ContinuationTokenOverhead& o) {
            return std::uint64_t{100} + o.visible_tokens + o.hidden_tokens;
        };
        // Gathers deltas until 64 pieces or 4 KiB, never by time, so step boundaries are fixed.
        services.batch_window = 3600s;
    }

    std::shared_ptr<SharedBudget> budget(std::uint64_t wall_ms = 600'000, std::uint32_t turns = 10,
                                         std::uint64_t input = 100'000) {
        return SharedBudget::create(protocol::RunBudget{wall_ms, turns, input}, 2, 30'000,
                                    run_budget::extra_reserve_ms(wall_ms), clock);
    }

    support::Task<TurnOutcome> start(models::ModelRequest request, CancellationToken cancel,
                                     std::shared_ptr<SharedBudget> budget = nullptr) {
        std::shared_ptr<RunEventSink> events;
        if (live_steps) events = RunEventSink::create("s", "r", recorder);
        return support::spawn_with_result(
            "turn", [this, request = std::move(request), cancel, budget,
                     events](const CancellationToken&) mutable {
                std::optional<run_budget::RequestBudgetScope> scope;
                if (budget) {
                    run_budget::RequestBudget scoped;
                    scoped.budget = budget;
                    scope.emplace(std::move(scoped));
                }
                return run_model_turn(std::move(request), provider, llm_log, cancel, events, 7,
                                      services);
            });
    }
};

models::ModelRequest request(std::uint32_t retries, std::uint64_t timeout_ms = 300'000) {
    auto r = models::testing::simple_request();
    r.max_request_retries = retries;
    r.request_timeout_ms = timeout_ms;
    r.workspace_tools_enabled = true;
    r.record_llm_log = true;
    r.identity.provider_id = "p";
    r.identity.session_id = "s";
    r.identity.run_id = "r";
    r.identity.request_id = "llm_1";
    r.identity.turn = 7;
    return r;
}

ScriptedAttempt fails(ModelError error, bool visible = false) {
    std::vector<ModelStreamDelta> deltas;
    if (visible) deltas.push_back(ModelStreamDelta::text("partial"));
    return ScriptedAttempt::failure(std::move(error), std::move(deltas));
}

TEST(RunModelTurn, RetriesByKindStatusAndVisibleOutput) {
    struct Case {
        const char* name;
        std::vector<ScriptedAttempt> script;
        std::uint32_t retries;
        std::vector<std::uint64_t> delays;  // of the retries scheduled, in order
        const char* error_code;             // nullptr: success
        bool skipped;
        bool notice;
    };
    const auto ok = ScriptedAttempt::answer("done");
    const std::vector<Case> cases = {
        {"three transport failures then success",
         {fails(ModelError::transport("reset")), fails(ModelError::transport("reset")),
          fails(ModelError::transport("reset")), ok},
         3,
         {500, 500, 500},
         nullptr,
         false,
         false},
        {"no retries allowed",
         {fails(ModelError::transport("reset"))},
         0,
         {},
         "transport",
         false,
         false},
        {"rate limit with a long hint",
         {fails(ModelError::rate_limited(30)), ok},
         1,
         {5000},
         nullptr,
         false,
         false},
        {"rate limit without a hint",
         {fails(ModelError::rate_limited(std::nullopt)), ok},
         1,
         {500},
         nullptr,
         false,
         false},
        {"http 503 with a hint",
         {fails(ModelError::http(503, 2)), ok},
         1,
         {2000},
         nullptr,
         false,
         false},
        {"http 408",
         {fails(ModelError::http(408, std::nullopt)), ok},
         1,
         {500},
         nullptr,
         false,
         false},
        {"http 501", {fails(ModelError::http(501, std::nullopt))}, 3, {}, "http", false, false},
        {"http 404", {fails(ModelError::http(404, std::nullopt))}, 3, {}, "http", false, false},
        {"context window",
         {fails(ModelError::context_window_exceeded(1000))},
         3,
         {},
         "contextWindowExceeded",
         false,
         false},
        {"authentication",
         {fails(ModelError::authentication())},
         3,
         {},
         "authentication",
         false,
         false},
        {"invalid stream",
         {fails(ModelError::invalid_stream(models::stream_error::kInvalidJson)), ok},
         1,
         {500},
         nullptr,
         false,
         false},
        {"transport after visible output",
         {fails(ModelError::transport("reset"), true)},
         3,
         {},
         "transport",
         true,
         false},
        {"time-out after visible output",
         {fails(ModelError::request_timeout(), true), ok},
         3,
         {500},
         nullptr,
         false,
         true},
        {"idle time-out after visible output",
         {fails(ModelError::stream_idle_timeout(), true), ok},
         3,
         {500},
         nullptr,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (const auto& attempt : c.script) h.provider->push(attempt);
        auto budget = h.budget();
        auto task = h.start(request(c.retries), CancellationToken(), budget);
        for (std::size_t i = 0; i < c.delays.size(); ++i) {
            ASSERT_TRUE(h.recorder->wait_for("model request retry scheduled", i + 1));
            const auto before = h.clock->now();
            ASSERT_EQ(h.clock->advance_to_next_wake(),
                      before + std::chrono::milliseconds(c.delays[i]));
        }
        const TurnOutcome outcome = task.wait().value();
        EXPECT_EQ(h.provider->calls(), c.delays.size() + 1);
        const auto scheduled = h.recorder->events("model request retry scheduled");
        ASSERT_EQ(scheduled.size(), c.delays.size());
        for (std::size_t i = 0; i < scheduled.size(); ++i) {
            EXPECT_EQ(field_number(scheduled[i], "retry_delay_ms"), c.delays[i]);
            EXPECT_EQ(field_number(scheduled[i], "retry_count"), i + 1);
        }
        EXPECT_EQ(h.recorder->count("model request retry skipped"), c.skipped ? 1u : 0u);
        const auto counters = budget->counters();
        EXPECT_EQ(counters.turns_used, 1u) << "only the first attempt counts a turn";
        EXPECT_EQ(counters.http_attempts, c.delays.size() + 1);
        EXPECT_EQ(counters.in_flight_requests, 0u);
        if (c.error_code == nullptr) {
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(outcome->result.answer, "done");
            const auto completed = h.recorder->events("model request completed");
            ASSERT_EQ(completed.size(), 1u);
            EXPECT_EQ(field_number(completed[0], "retry_count"), c.delays.size());
            EXPECT_EQ(field_text(completed[0], "finish_reason"), "stop");
        } else {
            ASSERT_FALSE(outcome.has_value());
            ASSERT_TRUE(outcome.error().model.has_value());
            EXPECT_EQ(outcome.error().model->code(), c.error_code);
            EXPECT_EQ(h.recorder->count("model request failed"), 1u);
        }
        const auto steps = h.recorder->steps();
        const bool noticed = std::any_of(steps.begin(), steps.end(), [](const nlohmann::json& s) {
            return s.value("contentReset", false) && s.value("reasoningReset", false) &&
                   s.value("detail", "") ==
                       "The model request timed out. Retrying from the beginning.";
        });
        EXPECT_EQ(noticed, c.notice);
    }
}

TEST(RunModelTurn, ARateLimitPausesEveryRequesterOfTheRun) {
    Harness h;
    h.provider->push(fails(ModelError::rate_limited(30)));
    h.provider->push(ScriptedAttempt::answer("ok"));
    auto budget = h.budget();
    auto task = h.start(request(1), CancellationToken(), budget);
    ASSERT_TRUE(h.recorder->wait_for("model request retry scheduled", 1));
    EXPECT_EQ(budget->counters().rate_limited_until, ManualClock::kStart + 5s);
    EXPECT_EQ(budget->counters().effective_concurrency, 1u);
    // Another requester of the run is held back until the pause ends.
    auto other = support::spawn_with_result("other", [&](const CancellationToken& token) {
        return budget->admit_request(std::nullopt, 1, true, RequestClass::Ordinary, token)
            .has_value();
    });
    ASSERT_TRUE(h.clock->wait_for_sleepers(2));
    EXPECT_FALSE(other.is_finished());
    h.clock->advance(5s);
    EXPECT_TRUE(task.wait().value().has_value());
    EXPECT_TRUE(other.wait().value());
}

TEST(RunModelTurn, TheWallTimeCapsTheRequestTimeOut) {
    {
        Harness h;
        h.provider->push(ScriptedAttempt::answer("ok"));
        auto budget = h.budget(100'000);
        h.clock->advance(58s);
        auto outcome = h.start(request(0, 300'000), CancellationToken(), budget).wait().value();
        ASSERT_TRUE(outcome.has_value());
        ASSERT_EQ(h.provider->calls(), 1u);
        EXPECT_EQ(h.provider->requests()[0].request_timeout_ms, 42'000u);
    }
    {
        Harness h;
        auto budget = h.budget(100'000);
        h.clock->advance(100s);
        auto outcome = h.start(request(0), CancellationToken(), budget).wait().value();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, CoreError::Kind::BudgetExhausted);
        EXPECT_EQ(outcome.error().reason, "wallTime");
        EXPECT_EQ(h.provider->calls(), 0u);
        EXPECT_EQ(h.recorder->count("model request failed"), 0u);
    }
    {
        // Outside a budget the request's own time-out holds, and no estimate is made.
        Harness h;
        h.provider->set_overhead(support::unexpected(ModelError::invalid_request("no estimate")));
        h.provider->push(ScriptedAttempt::answer("ok"));
        auto outcome = h.start(request(0, 300'000), CancellationToken()).wait().value();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(h.provider->requests()[0].request_timeout_ms, 300'000u);
    }
}

TEST(RunModelTurn, LiveStepsAreCappedAtACharacterBoundaryWhileTheAnswerStaysWhole) {
    Harness h;
    ScriptedAttempt attempt;
    std::string whole;
    for (int i = 0; i < 23; ++i) {
        std::string piece;
        for (int j = 0; j < 1000; ++j) piece += "€";
        whole += piece;
        attempt.deltas.push_back(ModelStreamDelta::text(piece));
    }
    std::string tail;
    for (int j = 0; j < 334; ++j) tail += "€";
    whole += tail;
    attempt.deltas.push_back(ModelStreamDelta::text(tail));
    attempt.deltas.push_back(ModelStreamDelta::reasoning("thinking"));
    ASSERT_EQ(whole.size(), 70'002u);
    h.provider->push(attempt);
    auto outcome = h.start(request(0), CancellationToken()).wait().value();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result.answer, whole);
    EXPECT_EQ(std::accumulate(outcome->content_chunks.begin(), outcome->content_chunks.end(),
                              std::string()),
              whole);

    std::string forwarded;
    std::size_t truncated = 0;
    bool reasoning = false;
    for (const auto& step : h.recorder->steps()) {
        EXPECT_EQ(step["id"], "model-7");
        EXPECT_EQ(step["title"], "Assistant");
        EXPECT_EQ(step["modelTurn"], 7);
        EXPECT_FALSE(truncated > 0 && step.contains("contentDelta")) << "content after the cap";
        if (step.contains("contentDelta")) forwarded += step["contentDelta"].get<std::string>();
        if (step.value("contentTruncated", false)) ++truncated;
        if (step.contains("reasoningDelta")) reasoning = true;
    }
    EXPECT_EQ(forwarded.size(), 65'535u);
    EXPECT_EQ(forwarded, whole.substr(0, 65'535));
    EXPECT_EQ(truncated, 1u);
    EXPECT_TRUE(reasoning);
}

TEST(RunModelTurn, DeltasAreGatheredIntoStepsOfOneKind) {
    Harness h;
    ScriptedAttempt attempt;
    for (int i = 0; i < 70; ++i) attempt.deltas.push_back(ModelStreamDelta::text("0123456789"));
    attempt.deltas.push_back(ModelStreamDelta::reasoning("why"));
    attempt.deltas.push_back(ModelStreamDelta::text(std::string(8000, 'x')));
    h.provider->push(attempt);
    ASSERT_TRUE(h.start(request(0), CancellationToken()).wait().value().has_value());
    std::vector<std::size_t> sizes;
    for (const auto& step : h.recorder->steps()) {
        sizes.push_back(step.contains("contentDelta")
                            ? step["contentDelta"].get<std::string>().size()
                            : step["reasoningDelta"].get<std::string>().size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{640, 60, 3, 8000}));
}

TEST(RunModelTurn, CancellationMidStreamAndInBackOffJoinsTheStream) {
    {
        Harness h;
        h.provider->push(ScriptedAttempt::hanging({ModelStreamDelta::text("partial")}));
        CancellationToken cancel;
        auto task = h.start(request(3), cancel, h.budget());
        ASSERT_TRUE(h.provider->wait_for_streaming(1));
        cancel.cancel();
        auto outcome = task.wait().value();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, CoreError::Kind::RunCancelled);
        EXPECT_EQ(h.provider->streaming(), 0u) << "the stream outlived the call";
        const auto failed = h.recorder->events("model request failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(field_text(failed[0], "error_category"), "cancelled");
    }
    {
        Harness h;
        h.provider->push(fails(ModelError::transport("reset")));
        CancellationToken cancel;
        auto task = h.start(request(3), cancel, h.budget());
        ASSERT_TRUE(h.recorder->wait_for("model request retry scheduled", 1));
        cancel.cancel();
        auto outcome = task.wait().value();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, CoreError::Kind::RunCancelled);
        EXPECT_EQ(h.provider->calls(), 1u);
        EXPECT_EQ(h.provider->streaming(), 0u);
        const auto failed = h.recorder->events("model request failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(field_text(failed[0], "error_category"), "cancelled");
        ASSERT_EQ(h.llm_log->records.size(), 2u);
        EXPECT_EQ(h.llm_log->records[1].error, (nlohmann::json{
                                                   {"code", "cancelled"},
                                                   {"message", "The run was cancelled."},
                                               }));
    }
}

TEST(RunModelTurn, AHangingStreamTimesOutOnATestClockAndOnTheProcessClock) {
    // A test clock has a timer thread cancel the waits for deltas; the process's own clock ends
    // them at the deadline itself. Either way an unfinished batch is not delivered.
    struct Case {
        const char* name;
        bool process_clock;
        std::vector<ModelStreamDelta> deltas;
    };
    const Case cases[] = {
        {"test clock, nothing streamed", false, {}},
        {"test clock, mid-batch", false, {ModelStreamDelta::text("partial")}},
        {"process clock, mid-batch", true, {ModelStreamDelta::text("partial")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.process_clock) h.services.clock = support::steady_clock();
        h.provider->push(ScriptedAttempt::hanging(c.deltas));
        auto task = h.start(request(0, c.process_clock ? 200 : 1000), CancellationToken());
        ASSERT_TRUE(h.provider->wait_for_streaming(1));
        if (!c.process_clock) {
            ASSERT_EQ(h.clock->advance_to_next_wake(), ManualClock::kStart + 1000ms);
        }
        auto outcome = task.wait().value();
        ASSERT_FALSE(outcome.has_value());
        ASSERT_TRUE(outcome.error().model.has_value());
        EXPECT_EQ(outcome.error().model->kind(), ModelErrorKind::requestTimeout);
        EXPECT_EQ(h.provider->streaming(), 0u);
        for (const auto& step : h.recorder->steps()) EXPECT_FALSE(step.contains("contentDelta"));
    }
}

TEST(RunModelTurn, AFaultInTheStreamIsAHostFailureAndNotRetried) {
    Harness h;
    ScriptedAttempt fault;
    fault.throw_fault = true;
    h.provider->push(fault);
    auto outcome = h.start(request(3), CancellationToken()).wait().value();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, CoreError::Kind::HostService);
    EXPECT_EQ(outcome.error().reason, "model task failed: scripted provider fault");
    EXPECT_EQ(h.provider->calls(), 1u);
}

TEST(RunModelTurn, AnInvalidConversationIsRefusedBeforeAnythingIsLogged) {
    Harness h;
    auto r = request(0);
    r.messages.push_back(r.messages.front());  // the same message identifier twice
    auto outcome = h.start(r, CancellationToken()).wait().value();
    ASSERT_FALSE(outcome.has_value());
    ASSERT_TRUE(outcome.error().model.has_value());
    EXPECT_EQ(outcome.error().model->kind(), ModelErrorKind::invalidRequest);
    EXPECT_EQ(h.recorder->count("model request started"), 0u);
    EXPECT_TRUE(h.llm_log->records.empty());
    EXPECT_EQ(h.provider->calls(), 0u);
}

TEST(RunModelTurn, TheModelCallLogRecordsRequestAndResponseAndSurvivesWriteFailures) {
    struct Case {
        const char* name;
        ScriptedAttempt attempt;
        bool fail_writes;
        nlohmann::json response_payload;
        nlohmann::json response_error;
    };
    const std::vector<Case> cases = {
        {"success with the provider's payload",
         ScriptedAttempt::answer("hi"),
         false,
         {{"scripted", true}},
         nullptr},
        {"invalid stream",
         fails(ModelError::invalid_stream(models::stream_error::kInvalidJson)),
         false,
         nullptr,
         {{"code", "invalidStream"},
          {"message", "The model provider request failed."},
          {"reason", "provider event was invalid JSON"}}},
        {"http",
         fails(ModelError::http(404, std::nullopt)),
         false,
         nullptr,
         {{"code", "http"},
          {"message", "The model provider request failed."},
          {"httpStatus", 404}}},
        {"writes fail", ScriptedAttempt::answer("hi"), true, {{"scripted", true}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.llm_log->fail = c.fail_writes;
        h.provider->push(c.attempt);
        auto outcome = h.start(request(0), CancellationToken()).wait().value();
        EXPECT_EQ(outcome.has_value(), c.response_error.is_null());
        ASSERT_EQ(h.llm_log->records.size(), 2u);
        const auto& sent = h.llm_log->records[0];
        EXPECT_EQ(sent.type, LlmLogRecord::Type::Request);
        EXPECT_EQ(sent.trace.request_id, "llm_1");
        EXPECT_EQ(sent.payload, (nlohmann::json{{"model", "m"}, {"messages", 1}}));
        const auto& received = h.llm_log->records[1];
        EXPECT_EQ(received.type, LlmLogRecord::Type::Response);
        EXPECT_EQ(received.status, c.response_error.is_null() ? "ok" : "error");
        EXPECT_EQ(received.payload.value_or(nullptr), c.response_payload);
        EXPECT_EQ(received.error.value_or(nullptr), c.response_error);
        EXPECT_EQ(h.recorder->count("failed to write LLM request log"), c.fail_writes ? 1u : 0u);
        EXPECT_EQ(h.recorder->count("failed to write LLM response log"), c.fail_writes ? 1u : 0u);
    }
}

TEST(RunModelTurn, ARejectedCredentialFailsTheRunsLaterRequestsAtAdmission) {
    Harness h;
    h.provider->push(fails(ModelError::authentication()));
    auto budget = h.budget();
    ASSERT_FALSE(h.start(request(3), CancellationToken(), budget).wait().value().has_value());
    auto later = h.start(request(3), CancellationToken(), budget).wait().value();
    ASSERT_FALSE(later.has_value());
    ASSERT_TRUE(later.error().model.has_value());
    EXPECT_EQ(later.error().model->kind(), ModelErrorKind::authentication);
    EXPECT_EQ(h.provider->calls(), 1u);
    EXPECT_EQ(h.recorder->count("model request failed"), 1u) << "admission errors are not logged";
}

}  // namespace
}  // namespace kesto::core::orchestrator

namespace kesto::core::orchestrator {
namespace {

TEST(RunModelTurn, AdmissionReservesTheO200kEstimateWithTheProvidersOverhead) {
    Harness h;
    h.services.estimate_request = nullptr;
    h.provider->set_overhead(models::ContinuationTokenOverhead{20, 100});
    h.provider->push(ScriptedAttempt::answer("ok"));  // reports no input tokens
    auto budget = h.budget();
    auto r = request(0);
    r.instructions = "You are Kesto.";
    const auto expected = token_estimator::TokenEstimate::with_provider_overhead(
        token_estimator::O200kEstimator::estimate_request(r.instructions, r.tools, r.messages,
                                                          "openai", 11'200),
        20, 100);
    ASSERT_TRUE(h.start(r, CancellationToken(), budget).wait().value().has_value());
    EXPECT_EQ(budget->counters().input_used, expected.estimated_tokens);
    EXPECT_GT(expected.estimated_tokens, 112u);

    // A turn that counted the same request at its own multiplier reserves the same amount.
    for (const std::uint32_t multiplier : {10'000u, 11'200u, 15'000u}) {
        EXPECT_EQ(admission_estimate(token_estimator::O200kEstimator::estimate_request(
                                         r.instructions, r.tools, r.messages, "openai", multiplier),
                                     models::ContinuationTokenOverhead{20, 100}),
                  expected.estimated_tokens)
            << multiplier;
    }
}

}  // namespace
}  // namespace kesto::core::orchestrator
