#include "kesto-core/run/model.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "kesto-core/context/failure_texts.h"
#include "kesto-core/context/token_estimator.h"
#include "kesto-core/run/run_budget.h"
#include "kesto-core/run/saturating.h"
#include "kesto-support/channel.h"
#include "kesto-support/deadline.h"
#include "kesto-support/task.h"

namespace kesto::core::orchestrator {

namespace {

using models::ModelError;
using models::ModelErrorKind;
using models::ModelResult;
using models::ModelStreamDelta;
using models::ModelUsage;
using std::chrono::milliseconds;
using support::CancellationToken;
using Clock = support::Clock;

constexpr std::size_t kChannelCapacity = 32;
constexpr std::size_t kBatchBytes = 4096;
constexpr std::size_t kBatchPieces = 64;
constexpr std::uint32_t kAdmissionMultiplier = 11'200;
constexpr milliseconds kShortBackoff{500};
constexpr milliseconds kLongestPause{5000};

using ProviderOutcome = support::Expected<ModelResult, ModelError>;

CoreError model_error(ModelError error) {
    CoreError out;
    out.kind = CoreError::Kind::Model;
    out.model = std::move(error);
    return out;
}

CoreError cancelled() {
    CoreError out;
    out.kind = CoreError::Kind::RunCancelled;
    return out;
}

CoreError host_service(std::string detail) {
    CoreError out;
    out.kind = CoreError::Kind::HostService;
    out.reason = std::move(detail);
    return out;
}

std::uint64_t whole_ms(Clock::Duration d) {
    if (d <= Clock::Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

const ModelError* as_model_error(const CoreError& error) {
    return error.kind == CoreError::Kind::Model && error.model ? &*error.model : nullptr;
}

// The pause a rate limit or a retryable HTTP failure asks for.
milliseconds provider_pause(const ModelError& error) {
    const auto after = error.retry_after_seconds();
    if (!after) return kShortBackoff;
    return *after >= 5 ? kLongestPause : milliseconds(*after * 1000);
}

bool is_retryable(const ModelError& error) {
    switch (error.kind()) {
        case ModelErrorKind::rateLimited:
        case ModelErrorKind::transport:
        case ModelErrorKind::requestTimeout:
        case ModelErrorKind::streamIdleTimeout:
        case ModelErrorKind::invalidStream:
            return true;
        case ModelErrorKind::http: {
            const auto status = error.status();
            return status == 500 || status == 502 || status == 503 || status == 504 ||
                   status == 408;
        }
        default:
            return false;
    }
}

bool is_time_out(const ModelError& error) {
    return error.kind() == ModelErrorKind::requestTimeout ||
           error.kind() == ModelErrorKind::streamIdleTimeout;
}

milliseconds backoff(const ModelError& error) {
    return error.kind() == ModelErrorKind::rateLimited || error.kind() == ModelErrorKind::http
               ? provider_pause(error)
               : kShortBackoff;
}

std::string retry_notice(protocol::ResponseLanguage language) {
    return language == protocol::ResponseLanguage::ZhHans
               ? "模型请求已超时，正在从头重试。"
               : "The model request timed out. Retrying from the beginning.";
}

std::string error_reason(const CoreError& error) {
    const ModelError* model = as_model_error(error);
    return model && model->kind() == ModelErrorKind::invalidStream ? std::string(model->detail())
                                                                   : std::string();
}

// The request's place in the budget's reserves.
RequestClass request_class(const models::ModelRequest& request, bool child) {
    if (request.purpose == models::ModelRequestPurpose::ContextCompaction) {
        return RequestClass::Compaction;
    }
    if (request.workspace_tools_enabled) return RequestClass::Ordinary;
    return child ? RequestClass::ChildFinal : RequestClass::ParentFinalization;
}

// The longest prefix of `text` of at most `limit` bytes that ends at a character boundary.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// Closes the stream's channel however the stream ends, so the reader always sees its end.
struct ChannelCloser {
    std::shared_ptr<models::ModelStreamChannel> channel;
    ~ChannelCloser() { channel->close(); }
};

class ModelTurn {
  public:
    ModelTurn(models::ModelRequest request, std::shared_ptr<const models::ModelProvider> provider,
              std::shared_ptr<LlmLogSink> llm_log, const CancellationToken& cancel,
              std::shared_ptr<RunEventSink> events, std::uint32_t model_turn,
              const ModelTurnServices& services)
        : request_(std::make_shared<models::ModelRequest>(std::move(request))),
          timeout_ms_(request_->request_timeout_ms),
          provider_(std::move(provider)),
          llm_log_(std::move(llm_log)),
          cancel_(cancel),
          events_(std::move(events)),
          model_turn_(model_turn),
          services_(services),
          clock_(services.clock ? services.clock : support::steady_clock()) {}

    support::Expected<ModelTurnOutput, CoreError> run();

  private:
    struct Attempt {
        std::optional<support::Expected<ModelResult, CoreError>> outcome;
        bool visible_output = false;
        std::optional<ModelUsage> latest_usage;
        std::vector<std::string> content_chunks;
        std::size_t content_bytes = 0;
        std::size_t reasoning_bytes = 0;
        bool content_truncated = false;
        bool reasoning_truncated = false;
    };

    std::vector<LogField> common_fields() const;
    void log(LogLevel level, std::string message, std::vector<LogField> extra,
             bool llm_category = true) const;
    void write_llm_log(LlmLogRecord record, const char* failure_message) const;
    std::optional<Clock::TimePoint> requester_deadline() const;

    support::Expected<std::uint64_t, CoreError> estimate() const;
    void stream_attempt(Attempt& attempt) const;
    void deliver(Attempt& attempt, bool content, std::string text) const;
    void publish(const RunLiveEvent& step) const;
    RunLiveEvent live_step() const;
    support::Expected<ModelTurnOutput, CoreError> finish(
        support::Expected<ModelResult, CoreError> outcome, std::vector<std::string> chunks) const;

    // Shared with each attempt's stream thread, which every attempt joins before the next one
    // sets its time-out.
    std::shared_ptr<models::ModelRequest> request_;
    std::uint64_t timeout_ms_;
    std::shared_ptr<const models::ModelProvider> provider_;
    std::shared_ptr<LlmLogSink> llm_log_;
    CancellationToken cancel_;
    std::shared_ptr<RunEventSink> events_;
    std::uint32_t model_turn_;
    const ModelTurnServices& services_;
    std::shared_ptr<const Clock> clock_;

    protocol::LlmLogTrace trace_;
    bool recording_ = false;
    Clock::TimePoint start_{};
    std::optional<run_budget::RequestBudget> budget_;
    std::uint32_t retry_count_ = 0;
};

std::vector<LogField> ModelTurn::common_fields() const {
    return {{"category", std::string("llm")},  {"provider_id", trace_.provider_id},
            {"session_id", trace_.session_id}, {"run_id", trace_.run_id},
            {"request_id", trace_.request_id}, {"turn", std::uint64_t{trace_.turn}}};
}

void ModelTurn::log(LogLevel level, std::string message, std::vector<LogField> extra,
                    bool llm_category) const {
    if (!services_.log) return;
    LogEvent event{level, std::string(kModelLogTarget), std::move(message), {}};
    if (llm_category) {
        event.fields = common_fields();
    } else {
        event.fields.push_back({"category", std::string("llm_log")});
    }
    for (auto& field : extra) event.fields.push_back(std::move(field));
    services_.log(event);
}

void ModelTurn::write_llm_log(LlmLogRecord record, const char* failure_message) const {
    auto written = llm_log_->write(std::move(record));
    if (!written) log(LogLevel::Warn, failure_message, {{"error", written.error()}}, false);
}

std::optional<Clock::TimePoint> ModelTurn::requester_deadline() const {
    if (!budget_) return std::nullopt;
    if (budget_->child_deadline) return budget_->child_deadline;
    return budget_->child_id ? budget_->budget->final_answer_deadline()
                             : budget_->budget->hard_deadline();
}

support::Expected<std::uint64_t, CoreError> ModelTurn::estimate() const {
    using token_estimator::O200kEstimator;
    if (budget_->input_estimate) return *budget_->input_estimate;
    auto overhead = provider_->continuation_token_overhead(
        *request_, [](std::string_view text) { return O200kEstimator::count(text); });
    if (!overhead) return support::unexpected(model_error(std::move(overhead).error()));
    if (services_.estimate_request) {
        return services_.estimate_request(*request_, budget_->api_type, kAdmissionMultiplier,
                                          *overhead);
    }
    return admission_estimate(
        O200kEstimator::estimate_request(
            request_->instructions, request_->tools, request_->messages,
            protocol::read::EnumTraits<protocol::ModelApiType>::names[static_cast<std::size_t>(
                budget_->api_type)],
            kAdmissionMultiplier),
        *overhead);
}

RunLiveEvent ModelTurn::live_step() const {
    RunLiveEvent step;
    step.id = "model-" + std::to_string(model_turn_);
    step.timestamp =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    step.kind = LiveStepKind::Model;
    step.state = LiveStepState::Started;
    step.title = "Assistant";
    step.model_turn = model_turn_;
    return step;
}

void ModelTurn::publish(const RunLiveEvent& step) const {
    if (!events_) return;
    nlohmann::json::object_t payload;
    payload["step"] = step.serialize();
    events::send_run_event(*events_, "liveStep", std::move(payload));
}

void ModelTurn::deliver(Attempt& attempt, bool content, std::string text) const {
    if (!events_) return;
    std::size_t& streamed = content ? attempt.content_bytes : attempt.reasoning_bytes;
    bool& truncated = content ? attempt.content_truncated : attempt.reasoning_truncated;
    if (truncated) return;
    const std::size_t allowance =
        streamed >= kLiveStepStreamLimit ? 0 : kLiveStepStreamLimit - streamed;
    const std::size_t cut = utf8_cut(text, allowance);
    const bool now_truncated = cut < text.size();
    if (cut == 0 && !now_truncated) return;
    text.resize(cut);
    truncated = now_truncated;
    streamed += cut;
    if (content) {
        events::update_live_step(*events_, "model-" + std::to_string(model_turn_), "Assistant",
                                 std::nullopt, std::move(text), LiveStepKind::Model, now_truncated,
                                 false, LiveStepState::Started, model_turn_, std::nullopt);
        return;
    }
    RunLiveEvent step = live_step();
    step.reasoning_delta = std::move(text);
    step.reasoning_truncated = now_truncated;
    publish(step);
}

void ModelTurn::stream_attempt(Attempt& attempt) const {
    auto channel = std::make_shared<models::ModelStreamChannel>(kChannelCapacity);
    const auto deadline =
        clock_->now() + milliseconds(static_cast<std::int64_t>(request_->request_timeout_ms));
    auto task = support::spawn_with_result(
        "model-stream",
        [provider = provider_, request = std::shared_ptr<const models::ModelRequest>(request_),
         channel, recording = recording_, clock = clock_](const CancellationToken& token) {
            ChannelCloser closer{channel};
            const auto started = clock->now();
            ProviderOutcome outcome = provider->stream(*request, channel, token, recording);
            if (outcome && outcome->usage.output_tokens) {
                outcome->usage.output_duration_ms = whole_ms(clock->now() - started);
            }
            return outcome;
        });

    // The attempt's wake-up: cancelled by the caller's cancellation or by the timer. On the
    // process's own clock the waits for deltas end at the deadline by themselves; any other clock
    // needs a thread that sleeps on it and cancels the wake-up.
    const CancellationToken wake = cancel_.child();
    const bool own_clock = clock_ == support::steady_clock();
    const support::Deadline attempt_end =
        own_clock ? support::Deadline::at(deadline) : support::Deadline::never();
    support::TaskHandle timer;
    if (!own_clock) {
        timer = support::spawn("model-timer",
                               [clock = clock_, deadline, wake](const CancellationToken&) {
                                   if (clock->sleep_until(deadline, wake)) wake.cancel();
                               });
    }

    const auto stop_stream = [&](CoreError error) {
        channel->close();
        task.abort();
        attempt.outcome = support::unexpected(std::move(error));
    };

    std::optional<ModelStreamDelta> held;
    const auto take =
        [&](support::Deadline until) -> support::Expected<ModelStreamDelta, support::ChannelError> {
        if (held) return std::exchange(held, std::nullopt).value();
        auto item = channel->receive(
            until.time_point() < attempt_end.time_point() ? until : attempt_end, wake);
        if (item) {
            if (const auto* text = std::get_if<ModelStreamDelta::Text>(&item->value)) {
                attempt.visible_output = true;
                attempt.content_chunks.push_back(text->text);
            } else if (std::holds_alternative<ModelStreamDelta::Reasoning>(item->value)) {
                attempt.visible_output = true;
            }
        }
        return item;
    };

    while (!attempt.outcome) {
        auto item = take(support::Deadline::never());
        if (!item) {
            if (item.error() != support::ChannelError::Closed) {
                // Cancellation is served before the timer.
                if (cancel_.is_cancelled()) {
                    stop_stream(cancelled());
                } else {
                    stop_stream(model_error(ModelError::request_timeout()));
                }
                break;
            }
            auto ended = task.wait();
            if (!ended) {
                attempt.outcome = support::unexpected(
                    host_service("model task failed: " + ended.error().message));
            } else if (!*ended) {
                attempt.outcome = support::unexpected(model_error(std::move(*ended).error()));
            } else {
                attempt.outcome = std::move(**ended);
            }
            break;
        }
        if (auto* usage = std::get_if<ModelStreamDelta::Usage>(&item->value)) {
            attempt.latest_usage = std::move(usage->usage);
            continue;
        }
        const bool content = std::holds_alternative<ModelStreamDelta::Text>(item->value);
        std::string buffer = content ? std::get<ModelStreamDelta::Text>(item->value).text
                                     : std::get<ModelStreamDelta::Reasoning>(item->value).text;
        std::size_t pieces = 1;
        const auto window = support::Deadline::after(services_.batch_window);
        while (buffer.size() < kBatchBytes && pieces < kBatchPieces) {
            auto next = take(window);
            if (!next) {
                if (next.error() == support::ChannelError::Closed ||
                    (next.error() == support::ChannelError::TimedOut && !attempt_end.expired())) {
                    break;
                }
                buffer.clear();  // cancelled or timed out: the outer loop ends the attempt
                break;
            }
            const auto* text =
                content ? std::get_if<ModelStreamDelta::Text>(&next->value) : nullptr;
            const auto* reasoning =
                content ? nullptr : std::get_if<ModelStreamDelta::Reasoning>(&next->value);
            const std::string* piece =
                text ? &text->text : (reasoning ? &reasoning->text : nullptr);
            if (piece == nullptr || buffer.size() + piece->size() > kBatchBytes) {
                held = std::move(*next);
                break;
            }
            buffer += *piece;
            ++pieces;
        }
        if (!buffer.empty()) deliver(attempt, content, std::move(buffer));
    }

    // Stops the timer (the attempt's wake-up is spent) and waits for both threads.
    wake.cancel();
    timer.join();
    task.join();
}

support::Expected<ModelTurnOutput, CoreError> ModelTurn::finish(
    support::Expected<ModelResult, CoreError> outcome, std::vector<std::string> chunks) const {
    const std::uint64_t elapsed = whole_ms(clock_->now() - start_);
    if (outcome) {
        const ModelResult& result = *outcome;
        std::vector<LogField> fields = {{"elapsed_ms", elapsed}};
        const auto add = [&](const char* name, const std::optional<std::uint64_t>& value) {
            if (value) fields.push_back({name, *value});
        };
        add("input_tokens", result.usage.input_tokens);
        add("output_tokens", result.usage.output_tokens);
        add("cache_hit_input_tokens", result.usage.cache_hit_input_tokens);
        add("cache_miss_input_tokens", result.usage.cache_miss_input_tokens);
        fields.push_back({"tool_calls", std::uint64_t{result.tool_calls.size()}});
        fields.push_back({"finish_reason", std::string(models::as_str(result.finish_reason))});
        fields.push_back({"malformed_tool_calls", result.malformed_tool_calls});
        fields.push_back({"retry_count", std::uint64_t{retry_count_}});
        log(LogLevel::Info, "model request completed", std::move(fields));
        if (recording_) {
            nlohmann::json payload = result.llm_log_payload
                                         ? *result.llm_log_payload
                                         : nlohmann::json{{"api", "kesto.model"},
                                                          {"stage", "provider"},
                                                          {"body", result.serialize()}};
            write_llm_log({LlmLogRecord::Type::Response, trace_, "ok", std::move(payload), {}},
                          "failed to write LLM response log");
        }
        // No attempt's stream holds the request any more once it has finished.
        std::vector<models::AgentMessage> messages;
        if (request_.use_count() == 1) messages = std::move(request_->messages);
        return ModelTurnOutput{std::move(*outcome), std::move(chunks), std::move(messages)};
    }

    const CoreError& error = outcome.error();
    std::vector<LogField> fields = {
        {"elapsed_ms", elapsed},
        {"error_category", std::string(util::error_category(error))},
    };
    const std::string reason = error_reason(error);
    if (!reason.empty()) fields.push_back({"error_reason", reason});
    fields.push_back({"retry_count", std::uint64_t{retry_count_}});
    log(LogLevel::Warn, "model request failed", std::move(fields));
    if (recording_) {
        nlohmann::json record = {{"code", failure_code(error)},
                                 {"message", std::string(util::safe_error_message(
                                                 error, protocol::ResponseLanguage::En))}};
        if (const ModelError* model = as_model_error(error)) {
            if (model->kind() == ModelErrorKind::http) record["httpStatus"] = model->status();
            if (model->kind() == ModelErrorKind::invalidStream) record["reason"] = reason;
        }
        write_llm_log({LlmLogRecord::Type::Response, trace_, "error", {}, std::move(record)},
                      "failed to write LLM response log");
    }
    return support::unexpected(error);
}

support::Expected<ModelTurnOutput, CoreError> ModelTurn::run() {
    if (auto valid = request_->validate_messages(); !valid) {
        return support::unexpected(model_error(std::move(valid).error()));
    }
    const auto& identity = request_->identity;
    trace_ = protocol::LlmLogTrace{
        identity.parent_run_id, identity.provider_id, identity.workspace_id, identity.session_id,
        identity.run_id,        identity.request_id,  identity.turn};
    recording_ = request_->record_llm_log && llm_log_ && llm_log_->enabled();
    start_ = clock_->now();
    log(LogLevel::Info, "model request started", {});
    if (recording_) {
        write_llm_log(
            {LlmLogRecord::Type::Request, trace_, {}, provider_->llm_log_request(*request_), {}},
            "failed to write LLM request log");
    }
    if (const auto* current = run_budget::current()) budget_ = *current;

    for (;;) {
        std::optional<ModelRequestLease> lease;
        if (budget_) {
            auto estimate = this->estimate();
            if (!estimate) return support::unexpected(std::move(estimate).error());
            auto admitted = budget_->budget->admit_request(
                budget_->child_id, *estimate, retry_count_ == 0,
                request_class(*request_, budget_->child_id.has_value()), cancel_);
            if (!admitted) return support::unexpected(std::move(admitted).error());
            lease.emplace(std::move(*admitted));
        }
        if (cancel_.is_cancelled()) return support::unexpected(cancelled());

        request_->request_timeout_ms = timeout_ms_;
        if (const auto deadline = requester_deadline()) {
            const std::uint64_t left = whole_ms(*deadline - clock_->now());
            if (left == 0) return support::unexpected(budget_->budget->wall_time_error());
            request_->request_timeout_ms = std::min(timeout_ms_, left);
        }

        Attempt attempt;
        stream_attempt(attempt);
        auto outcome = std::move(*attempt.outcome);
        const ModelError* failure = outcome ? nullptr : as_model_error(outcome.error());

        if (lease) {
            lease->set_dispatched(
                !(failure && failure->kind() == ModelErrorKind::missingCredential));
            budget_->budget->record_usage(
                *lease, outcome ? std::optional(outcome->usage) : attempt.latest_usage);
            if (failure && failure->kind() == ModelErrorKind::authentication) {
                budget_->budget->authentication_failed();
            } else if (failure && failure->kind() == ModelErrorKind::rateLimited) {
                budget_->budget->rate_limited(provider_pause(*failure));
            }
        }

        if (failure == nullptr || retry_count_ >= request_->max_request_retries ||
            !is_retryable(*failure)) {
            return finish(std::move(outcome), std::move(attempt.content_chunks));
        }
        if (attempt.visible_output && !is_time_out(*failure)) {
            log(LogLevel::Warn, "model request retry skipped",
                {{"retry_skipped", std::string("visibleOutputStarted")}});
            return finish(std::move(outcome), std::move(attempt.content_chunks));
        }

        ++retry_count_;
        const milliseconds delay = backoff(*failure);
        if (attempt.visible_output && events_) {
            RunLiveEvent step = live_step();
            step.detail = events::truncate_text(retry_notice(request_->response_language),
                                                events::live_step_detail_limit);
            step.content_reset = true;
            step.reasoning_reset = true;
            publish(step);
        }
        log(LogLevel::Warn, "model request retry scheduled",
            {{"retry_count", std::uint64_t{retry_count_}},
             {"retry_delay_ms", static_cast<std::uint64_t>(delay.count())},
             {"error_code", std::string(failure->code())},
             {"error_reason", error_reason(outcome.error())}});
        auto wake_at = clock_->now() + delay;
        if (const auto deadline = requester_deadline()) wake_at = std::min(wake_at, *deadline);
        if (!clock_->sleep_until(wake_at, cancel_)) {
            return finish(support::unexpected(cancelled()), {});
        }
    }
}

}  // namespace

std::uint64_t admission_estimate(token_estimator::TokenEstimate estimate,
                                 const models::ContinuationTokenOverhead& overhead) {
    estimate.multiplier = kAdmissionMultiplier;
    return token_estimator::TokenEstimate::with_provider_overhead(estimate, overhead.visible_tokens,
                                                                  overhead.hidden_tokens)
        .estimated_tokens;
}

std::string failure_code(const CoreError& error) {
    using Kind = CoreError::Kind;
    switch (error.kind) {
        case Kind::WorkspaceNotFound:
        case Kind::Workspace:
            return "workspace";
        case Kind::ScopeNotReadable:
            return "invalidScope";
        case Kind::InvalidImageInput:
            return "invalidImageInput";
        case Kind::RunCancelled:
            return "cancelled";
        case Kind::BudgetExhausted:
            return "budgetExhausted";
        case Kind::NoProgress:
            return "noProgress";
        case Kind::FinalResultContract:
            return "invalidOutput";
        case Kind::SessionStore:
            return "sessionStore";
        case Kind::Model:
            return error.model ? std::string(error.model->code()) : "internal";
        default:
            return "internal";
    }
}

support::Expected<ModelTurnOutput, CoreError> run_model_turn(
    models::ModelRequest request, std::shared_ptr<const models::ModelProvider> provider,
    std::shared_ptr<LlmLogSink> llm_log, const support::CancellationToken& cancel,
    std::shared_ptr<RunEventSink> events, std::uint32_t model_turn,
    const ModelTurnServices& services) {
    ModelTurn turn(std::move(request), std::move(provider), std::move(llm_log), cancel,
                   std::move(events), model_turn, services);
    return turn.run();
}

}  // namespace kesto::core::orchestrator
