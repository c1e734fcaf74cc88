#pragma once

// How a run stops exploring and produces its answer: the finalization state and its triggers,
// the classification of one model turn's output with its single bounded repairs, the two error
// conversions at the end of a turn, and the completion step that turns an accepted answer into the
// completed run record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/core_runtime.h"
#include "kesto-core/events/run_events.h"
#include "kesto-core/models/text_checks.h"
#include "kesto-core/run/run_log.h"
#include "kesto-core/run/run_metrics.h"
#include "kesto-core/run/run_transcript.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-models/types.h"
#include "kesto-protocol/run.h"
#include "kesto-support/cancellation.h"

namespace kesto::core::orchestrator {

inline constexpr std::string_view kTurnLogTarget = "kesto_core::orchestrator::agent_turn";

// What every step of a run's loop reaches the run through.
struct TurnContext {
    const protocol::RunStartParams& params;
    RunEventEmitter& events;
    const support::CancellationToken& cancel;
    const LogSink& log;

    protocol::ResponseLanguage language() const { return params.settings.response_language; }
    const protocol::RunBudget& budget() const { return params.settings.budget; }
    void info(std::string message, std::vector<LogField> fields) const;
};

// One run text in both answer languages.
struct RunText {
    std::string_view en;
    std::string_view zh;
    std::string_view in(protocol::ResponseLanguage language) const {
        return language == protocol::ResponseLanguage::En ? en : zh;
    }
};

namespace texts {
inline constexpr RunText kNoticeFinalization{
    "Workspace tools were disabled to preserve enough input budget for a grounded final answer.",
    "已停止使用工作区工具，为整理现有信息并完成回答预留资源。"};
inline constexpr RunText kWallTimeFinalization{
    "Time is being reserved for one final answer. Workspace tools were disabled so the model can "
    "finish with the observations already collected.",
    "正在为一次最终回答预留时间。已停用工作区工具，以便模型使用已经收集的观察结果完成回答。"};
inline constexpr RunText kStalledFinalization{
    "Workspace tools were disabled so the model can finish with the available code context.",
    "已停用工作区工具，以便模型使用现有代码上下文完成回答。"};
inline constexpr RunText kContextFinalization{
    "Context capacity is limited. Finishing from the available evidence.",
    "上下文容量受限，正在根据已有证据完成回答。"};
inline constexpr RunText kMalformedRepair{
    "The model emitted malformed tool calls; requesting one bounded repair.",
    "模型发出了格式错误的工具调用；正在请求一次有界修复。"};
inline constexpr RunText kTruncationRetry{
    "The model output reached its token limit; retrying once in a dedicated finalization turn.",
    "模型输出已达到 token 上限；正在通过专用最终轮重试一次。"};
inline constexpr RunText kAnswerPromoted{"This output is now shown as the final answer below.",
                                         "这轮输出已作为下方最终回答展示。"};
inline constexpr RunText kNoWorkspaceEvidence{
    "The answer used starting-context references without reading workspace evidence.",
    "回答使用了起始上下文引用，但没有读取工作区证据。"};
inline constexpr RunText kComparisonUnread{
    "The fixed Git comparison could not be read; this answer does not complete the requested "
    "review.",
    "未能读取固定的 Git 比较；此回答未完成请求的代码审查。"};

inline constexpr std::string_view kToolResponseRepair =
    "The tool response was incomplete or malformed. None of its calls were executed. Return a "
    "smaller, complete replacement tool call with a valid JSON object; split independent reads "
    "into bounded requests if needed.";
inline constexpr std::string_view kOutputTruncationRepair =
    "The output-token limit was reached. Discard the partial response and return one complete, "
    "concise answer using the existing context.";
}  // namespace texts

// Sends a "warning" run event; the message and the context are left out when absent.
void send_warning(RunEventEmitter& events, std::string code, std::optional<std::string> message,
                  std::optional<nlohmann::json> context);

enum class FinalizationReason : std::uint8_t {
    WallTimeHeadroom,
    InputBudgetHeadroom,
    ModelTurnLimit,
    Stalled,
    Capacity,
    OutputTruncation,
    ToolFreeFallback,
    RetryAdmission,
};

std::string_view reason_text(FinalizationReason reason) noexcept;

// One per run. One-way: nothing reopens the tools, and the first reason stays.
struct FinalizationState {
    std::optional<FinalizationReason> reason;
    std::optional<std::string> capacity_code;
    std::uint64_t consecutive_stalled_turns = 0;
    bool tools_closed = false;
    bool final_turn_requested = false;
    bool wall_time_trigger = false;
    bool tool_free_fallback = false;

    void set_reason(FinalizationReason r) {
        if (!reason) reason = r;
    }
    void force(FinalizationReason r) {
        tools_closed = true;
        final_turn_requested = true;
        set_reason(r);
    }
};

// The repair counters and flags of a run; kept beside the accounting for the run's metrics.
struct RunRepairs {
    std::uint64_t repair_attempts = 0;
    std::uint64_t malformed_call_repairs = 0;
    std::uint64_t output_truncation_repairs = 0;
    std::uint64_t tool_free_fallbacks = 0;
    std::uint64_t malformed_tool_calls = 0;
    std::optional<models::FinishReason> last_finish_reason;
    bool repair_used = false;
    bool truncation_retry_used = false;
    bool output_truncation_detected = false;
    bool answer_language_mismatched = false;
};

struct FinalAnswer {
    std::string text;
    std::string source;  // "naturalPlainText" or "forcedPlainText"
    std::uint32_t model_turn = 0;
    models::FinishReason finish_reason = models::FinishReason::Stop;
    language::LanguageVerdict verdict = language::LanguageVerdict::Undecided;
};

struct TurnOutcome {
    enum class Kind { Error, Continue, ToolBatch, FinalAnswer };
    Kind kind = Kind::Continue;
    std::optional<CoreError> error;
    // Continue: the finalization it brings.
    std::optional<FinalizationReason> reason;
    bool tool_free_fallback = false;
    std::optional<FinalAnswer> answer;

    static TurnOutcome failure(CoreError error);
};

CoreError budget_exhausted(std::string resource, std::uint64_t used, std::uint64_t limit);

// One model turn's output and what the loop knew about the turn.
struct TurnClassification {
    const models::ModelResult& result;
    const std::vector<std::string>& content_chunks;
    std::uint32_t model_turn = 0;
    bool tools_open = false;
    bool tool_definitions_included = false;
};

class ModelTurnRuntime {
  public:
    // The turn's outcome; sends the warnings, the promoted model step and the answer deltas.
    // `steps` receives a result-repair step for a truncated final answer.
    static TurnOutcome classify(const TurnContext& context, const TurnClassification& turn,
                                RunRepairs& repairs, std::vector<TranscriptTurn>& steps,
                                std::optional<std::string>& result_repair_text);

    // A tool request in a finalization turn: a continue outcome with the tool-free fallback flag,
    // or nothing when no fallback is granted.
    static std::optional<TurnOutcome> reject_finalization_tool_response(
        const TurnContext& context, RunRepairs& repairs, std::uint32_t model_turn_index,
        std::uint64_t requested_calls, bool tools_open, bool tool_definitions_included);
};

// The error that ends the run, or nothing when the run continues after a forced finalization
// (the notice has been sent).
std::optional<CoreError> convert_turn_error(const TurnContext& context, CoreError error,
                                            FinalizationState& finalization,
                                            std::uint64_t model_turns_used,
                                            std::uint64_t input_tokens_used, bool tools_open,
                                            std::uint64_t elapsed_ms);

// Applies the wall-time headroom rule; true when it forced finalization.
bool check_wall_time_headroom(const TurnContext& context, FinalizationState& finalization,
                              std::uint64_t elapsed_ms, std::uint64_t model_turns_used);

// Records a forced finalization and sends its "forcedFinalization" notice.
void forced_finalization_notice(const TurnContext& context, FinalizationState& finalization,
                                FinalizationReason reason, std::uint64_t model_turn,
                                std::uint64_t input_tokens_used);

// Forces finalization after two stalled batches and sends its notice.
void stalled_finalization(const TurnContext& context, FinalizationState& finalization,
                          std::uint64_t model_turn);

// Forces finalization when the context cannot be made to fit.
void capacity_finalization(const TurnContext& context, FinalizationState& finalization,
                           std::string code);

// The run's tool-usage counters that the completion step reads.
struct ToolUsageCounters {
    std::uint64_t git_calls = 0;
    std::uint64_t git_diff_calls = 0;
    std::uint64_t pinned_reads = 0;
    std::uint64_t successful_git_calls = 0;
    std::uint64_t successful_git_diff_calls = 0;
    std::uint64_t successful_pinned_reads = 0;
    std::uint64_t successful_comparison_calls = 0;
};

struct CompletionInputs {
    std::optional<FinalAnswer> answer;
    const CollectedContext& collected;
    const ToolUsageCounters& usage;
    const FinalizationState& finalization;
    const RunAccounting& accounting;
    const RunRepairs& repairs;
    bool comparison_optional = false;
    std::chrono::steady_clock::time_point started;
    // What the loop knows for the run's metrics; the answer's own figures are added here.
    RunMetricsInput metrics;
};

struct CompletedRun {
    FinalAnswer answer;
    models::ModelUsage usage;
    nlohmann::json metrics = nlohmann::json::object();
    std::vector<std::string> warnings;
    // False when the wall-time trigger or the tool-free fallback was set during the run: the
    // provider state then must not be kept for the session's next run.
    bool keep_continuation = true;
};

class RunCompletionRuntime {
  public:
    static CoreResult<CompletedRun> run(const TurnContext& context, const CompletionInputs& in);
};

}  // namespace kesto::core::orchestrator
