#pragma once

// Builds the events of an `agent-messages.jsonl` as the store appends them, and the agent messages
// they carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-session-store/agent_messages.h"
#include "kesto-session-store/events.h"
#include "kesto-session-store/session_projection.h"

namespace kesto::store::test_support {

// "m:" and 20 hexadecimal digits made from `n`.
std::string derived_id(std::uint64_t n);

AgentMessage user_message(std::string_view id, std::string_view text = "question");
AgentMessage answer(std::string_view id, std::string_view text = "answer");
// An assistant message calling each of `call_ids`.
AgentMessage tool_calls(std::string_view id, const std::vector<std::string>& call_ids);
AgentMessage tool_result(std::string_view call_id, std::string_view content = "result");
AgentMessage continuation_control(std::string_view control_id, std::string_view interrupted_run,
                                  std::string_view source_query);
// A checkpoint covering `prefix`: its digest and its boundary.
AgentMessage checkpoint(std::string_view id, const std::vector<AgentMessage>& prefix);
AgentMessage runtime_notice(std::string_view id, std::string_view run_id,
                            std::string_view terminal = "interrupted");

class AgentLogScript {
  public:
    const std::vector<StoredEvent>& events() const { return events_; }
    std::uint64_t last_sequence() const { return events_.size(); }

    const StoredEvent& append(const AgentMessage& message);
    const StoredEvent& rebase(AgentContextRebasedPayload payload);
    // A rebase computed against the log as it stands: "sourceThroughSequence" is the last
    // sequence.
    const StoredEvent& rebase(std::string reason, std::vector<AgentMessage> messages,
                              std::optional<std::string> source_message_id = std::nullopt,
                              std::optional<std::string> history_commit = std::nullopt);

    std::string jsonl() const;

  private:
    std::vector<StoredEvent> events_;
};

class RecordGenerator;

// A random agent log whose every message the history committed (`committed`): queries, tool
// rounds, answers, and now and then a rebase that restates the branch.
struct RandomAgentLog {
    AgentLogScript log;
    history::CommittedHistory committed;
    std::vector<AgentMessage> branch;  // the active branch the log gives
};
RandomAgentLog random_agent_log(RecordGenerator& generate);

}  // namespace kesto::store::test_support
