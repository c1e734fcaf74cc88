#pragma once

// A model provider that plays a script instead of reaching a server: each call takes the next
// scripted attempt, sends its deltas into the call's channel, and then ends with its outcome,
// hangs until cancelled, or throws. It records the requests it was given and knows how many calls
// are streaming at any moment, so a test can see that no stream outlives the code that started it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kesto-models/model_request.h"
#include "kesto-models/provider.h"

namespace kesto::models::testing {

struct ScriptedAttempt {
    std::vector<ModelStreamDelta> deltas;
    // After the deltas: wait until the call is cancelled, then end as cancelled.
    bool hang = false;
    // After the deltas: throw instead of returning.
    bool throw_fault = false;
    // The call's outcome; by default a result whose answer is the concatenated text deltas.
    std::optional<support::Expected<ModelResult, ModelError>> outcome;

    static ScriptedAttempt answer(std::string text);
    static ScriptedAttempt failure(ModelError error, std::vector<ModelStreamDelta> deltas = {});
    static ScriptedAttempt hanging(std::vector<ModelStreamDelta> deltas = {});
};

class ScriptedProvider final : public ModelProvider {
  public:
    void push(ScriptedAttempt attempt);
    // The requests of every call so far, in call order.
    std::vector<ModelRequest> requests() const;
    std::size_t calls() const;
    std::size_t streaming() const;
    // Waits (in real time, 10 s at most) until `count` calls are streaming.
    bool wait_for_streaming(std::size_t count) const;
    // The continuation overhead every call reports, or its error.
    void set_overhead(support::Expected<ContinuationTokenOverhead, ModelError> overhead);

    nlohmann::json llm_log_request(const ModelRequest& request) const override;
    support::Expected<ContinuationTokenOverhead, ModelError> continuation_token_overhead(
        const ModelRequest&, const TokenEstimator&) const override;
    support::Expected<ModelResult, ModelError> stream(const ModelRequest& request,
                                                      ModelStreamSender events,
                                                      const support::CancellationToken& token,
                                                      bool include_log_payload) const override;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::deque<ScriptedAttempt> script_;
    mutable std::vector<ModelRequest> requests_;
    mutable std::size_t streaming_ = 0;
    support::Expected<ContinuationTokenOverhead, ModelError> overhead_{ContinuationTokenOverhead{}};
};

}  // namespace kesto::models::testing
