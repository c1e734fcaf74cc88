#pragma once

// Run events: the per-run context that numbers every event of a run and hands it to the process's
// event sink, and the emitters of the kinds built here (plan updates, live steps, answer candidate
// resets).
//
// One context per run, shared by everything that emits for the run (the run task, the orchestrator,
// model requests, tool executions, explorer children). Numbering and hand-over form one critical
// section under a first-come-first-served lock, so the sink receives a run's events in strictly
// increasing sequence order, from 1, with no number skipped. The sink never blocks (it queues
// without waiting), so the section is short.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-core/core_runtime.h"
#include "kesto-core/tools/fair_lock.h"
#include "kesto-models/content.h"
#include "kesto-support/cancellation.h"

namespace kesto::core {

class RunEventContext {
  public:
    RunEventContext(std::string session_id, std::string run_id, std::shared_ptr<EventSink> sink);
    RunEventContext(const RunEventContext&) = delete;
    RunEventContext& operator=(const RunEventContext&) = delete;

    // A new shared context whose counter starts at 0.
    static std::shared_ptr<RunEventContext> create(std::string session_id, std::string run_id,
                                                   std::shared_ptr<EventSink> sink);

    const std::string& session_id() const noexcept { return session_id_; }
    const std::string& run_id() const noexcept { return run_id_; }
    // The number of the last event sent.
    std::uint64_t last_sequence() const;

    // Waits for the lock in arrival order, takes the next number and hands the event to the sink
    // before releasing the lock. Returns false, having taken no number, when `token` is cancelled
    // while waiting.
    bool send(std::string kind, nlohmann::json::object_t payload,
              const support::CancellationToken& token);

  private:
    std::string session_id_;
    std::string run_id_;
    std::shared_ptr<EventSink> sink_;

    FairLock lock_;
    std::atomic<std::uint64_t> sequence_ = 0;  // written only under lock_
};

// The names the run task and the orchestrator use for the same per-run context.
using RunEventSink = RunEventContext;
using RunEventEmitter = RunEventContext;

// A tool activity of a live step, as the contract writes it.
using ToolActivity = contract::KAPLiveToolActivity;

enum class LiveStepKind : std::uint8_t { Model, Tool };
enum class LiveStepState : std::uint8_t { Started, Completed, Info, Failed };

// One live step; `serialize` leaves out absent members and false flags.
struct RunLiveEvent {
    std::string id;
    support::UtcTime timestamp;
    LiveStepKind kind = LiveStepKind::Tool;
    LiveStepState state = LiveStepState::Started;
    std::string title;
    std::uint32_t model_turn = 0;
    std::optional<std::string> detail;
    std::optional<std::string> content_delta;
    bool content_reset = false;
    bool content_truncated = false;
    std::optional<std::string> reasoning_delta;
    bool reasoning_reset = false;
    bool reasoning_truncated = false;
    bool content_promoted = false;
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<ToolActivity> activity;

    nlohmann::json serialize() const;
};

std::string_view live_step_kind_text(LiveStepKind kind) noexcept;
std::string_view live_step_state_text(LiveStepState state) noexcept;

nlohmann::json serialize_plan_item(const models::RunPlanItem& item);

namespace events {

inline constexpr std::size_t live_step_title_limit = 240;
inline constexpr std::size_t live_step_detail_limit = 1200;

// The record of one event: copies of the identifiers and the kind, the payload taken over, the
// current UTC time.
RunEvent run_event_envelope(std::string_view session_id, std::string_view run_id,
                            std::uint64_t sequence, std::string kind,
                            nlohmann::json::object_t payload);

// Numbers the event and hands it to the sink. Never reports a failure; an emission cancelled while
// it waits for the lock takes no number and sends nothing.
void send_run_event(RunEventContext& context, std::string kind, nlohmann::json::object_t payload,
                    const support::CancellationToken& token = support::CancellationToken::none());

void emit_plan_updated(RunEventContext& context, std::vector<models::RunPlanItem> plan,
                       std::uint32_t model_turn);

// A tool step: kind "tool", no content, all flags false; title and detail truncated.
void emit_live_step(RunEventContext& context, std::string step_id, std::string title,
                    std::optional<std::string> detail, LiveStepState state,
                    std::uint32_t model_turn, std::optional<std::uint64_t> elapsed_ms,
                    std::optional<ToolActivity> activity);

// A content-carrying step: the content delta passes unchanged; no activity.
void update_live_step(RunEventContext& context, std::string step_id, std::string_view title,
                      std::optional<std::string> detail, std::optional<std::string> content_delta,
                      LiveStepKind kind, bool content_truncated, bool content_promoted,
                      LiveStepState state, std::uint32_t model_turn,
                      std::optional<std::uint64_t> elapsed_ms);

void emit_answer_candidate_reset(RunEventContext& context, std::uint32_t model_turn);

// At most `limit` Unicode scalar values (limit > 0): a longer text keeps its first limit - 1
// characters followed by "…". A character is never split.
std::string truncate_text(std::string text, std::size_t limit);

}  // namespace events

}  // namespace kesto::core
