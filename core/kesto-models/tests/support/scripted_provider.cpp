#include "kesto-models/tests/support/scripted_provider.h"

#include <chrono>
#include <stdexcept>
#include <utility>
#include <variant>

#include "kesto-support/deadline.h"

namespace kesto::models::testing {

ScriptedAttempt ScriptedAttempt::answer(std::string text) {
    ScriptedAttempt attempt;
    attempt.deltas.push_back(ModelStreamDelta::text(std::move(text)));
    return attempt;
}

ScriptedAttempt ScriptedAttempt::failure(ModelError error, std::vector<ModelStreamDelta> deltas) {
    ScriptedAttempt attempt;
    attempt.deltas = std::move(deltas);
    attempt.outcome = support::unexpected(std::move(error));
    return attempt;
}

ScriptedAttempt ScriptedAttempt::hanging(std::vector<ModelStreamDelta> deltas) {
    ScriptedAttempt attempt;
    attempt.deltas = std::move(deltas);
    attempt.hang = true;
    return attempt;
}

void ScriptedProvider::push(ScriptedAttempt attempt) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(attempt));
}

std::vector<ModelRequest> ScriptedProvider::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedProvider::calls() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t ScriptedProvider::streaming() const {
    std::lock_guard lock(mutex_);
    return streaming_;
}

bool ScriptedProvider::wait_for_streaming(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return streaming_ >= count; });
}

void ScriptedProvider::set_overhead(
    support::Expected<ContinuationTokenOverhead, ModelError> overhead) {
    std::lock_guard lock(mutex_);
    overhead_ = std::move(overhead);
}

nlohmann::json ScriptedProvider::llm_log_request(const ModelRequest& request) const {
    return {{"model", request.model}, {"messages", request.messages.size()}};
}

support::Expected<ContinuationTokenOverhead, ModelError>
ScriptedProvider::continuation_token_overhead(const ModelRequest&, const TokenEstimator&) const {
    std::lock_guard lock(mutex_);
    return overhead_;
}

support::Expected<ModelResult, ModelError> ScriptedProvider::stream(
    const ModelRequest& request, ModelStreamSender events, const support::CancellationToken& token,
    bool include_log_payload) const {
    ScriptedAttempt attempt;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (script_.empty()) {
            return support::unexpected(ModelError::invalid_request("the script has ended"));
        }
        attempt = std::move(script_.front());
        script_.pop_front();
        ++streaming_;
        changed_.notify_all();
    }
    struct Streaming {
        const ScriptedProvider& provider;
        ~Streaming() {
            std::lock_guard lock(provider.mutex_);
            --provider.streaming_;
            provider.changed_.notify_all();
        }
    } streaming{*this};

    std::string answer;
    for (auto& delta : attempt.deltas) {
        if (const auto* text = std::get_if<ModelStreamDelta::Text>(&delta.value)) {
            answer += text->text;
        }
        if (!events->send(std::move(delta), support::Deadline::never(), token)) {
            return support::unexpected(ModelError::cancelled());
        }
    }
    if (attempt.hang) {
        std::mutex wait_mutex;
        std::condition_variable woken;
        std::unique_lock lock(wait_mutex);
        support::wait_until(
            woken, lock, [] { return false; }, support::Deadline::never(), token);
        return support::unexpected(ModelError::cancelled());
    }
    if (attempt.throw_fault) throw std::runtime_error("scripted provider fault");
    if (attempt.outcome) return std::move(*attempt.outcome);
    ModelResult result;
    result.answer = std::move(answer);
    result.finish_reason = FinishReason::Stop;
    if (include_log_payload) result.llm_log_payload = nlohmann::json{{"scripted", true}};
    return result;
}

}  // namespace kesto::models::testing
