#pragma once

// The one procedure that sends a model request: for a run's turns (its explorer children and its
// compaction turns included), for side questions and for session titles. Around the provider's
// streaming call it adds validation, admission through the run's shared budget, a whole-request
// time-out capped by the run's remaining wall time, cancellation, retries from the beginning with
// back-off, streamed text as live steps, structured log events and the model-call log.
//
// Each attempt streams on a thread of its own, which the procedure always joins before it goes on:
// on cancellation and time-out it aborts the stream and waits for it, so no stream outlives the
// call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/context/token_estimator.h"
#include "kesto-core/core_error.h"
#include "kesto-core/events/run_events.h"
#include "kesto-core/run/llm_log.h"
#include "kesto-core/run/run_log.h"
#include "kesto-models/model_request.h"
#include "kesto-models/provider.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/clock.h"
#include "kesto-support/expected.h"

namespace kesto::core::orchestrator {

inline constexpr std::string_view kModelLogTarget = "kesto_core::orchestrator::model";

struct ModelTurnOutput {
    models::ModelResult result;
    // Every content delta of the successful attempt, whole and in arrival order.
    std::vector<std::string> content_chunks;
    // The request's messages, handed back so the caller can write its next request over them.
    std::vector<models::AgentMessage> request_messages;
};

// The input-token estimate that admission reserves: the request's estimate at the given multiplier
// with the provider's continuation overhead folded in.
using RequestEstimator = std::function<std::uint64_t(
    const models::ModelRequest& request, protocol::ModelApiType api_type,
    std::uint32_t multiplier_basis_points, const models::ContinuationTokenOverhead& overhead)>;

struct ModelTurnServices {
    std::shared_ptr<const support::Clock> clock = support::steady_clock();
    LogSink log;
    // The request estimate inside a request budget without a precomputed estimate; the o200k
    // estimate over the request when empty.
    RequestEstimator estimate_request;
    // How long consecutive deltas of one kind are gathered into one live step.
    std::chrono::milliseconds batch_window{8};
};

// What admission reserves for a request whose o200k estimate (at any multiplier) and continuation
// overhead are known: the same counts at the admission multiplier, the overhead folded in.
std::uint64_t admission_estimate(token_estimator::TokenEstimate estimate,
                                 const models::ContinuationTokenOverhead& overhead);

// Live-step limits: bytes of content and of reasoning forwarded per attempt.
inline constexpr std::size_t kLiveStepStreamLimit = 65'536;

support::Expected<ModelTurnOutput, CoreError> run_model_turn(
    models::ModelRequest request, std::shared_ptr<const models::ModelProvider> provider,
    std::shared_ptr<LlmLogSink> llm_log, const support::CancellationToken& cancel,
    std::shared_ptr<RunEventSink> events, std::uint32_t model_turn,
    const ModelTurnServices& services = {});

// The code under which a failed request is written to the model-call log.
std::string failure_code(const CoreError& error);

}  // namespace kesto::core::orchestrator
