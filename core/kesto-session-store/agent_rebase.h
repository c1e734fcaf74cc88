#pragma once

// The checks of the agent log's events and of the rebases that replace its active branch: the
// event check every agent-log event passes on its own, the canonical baseline every rebase's list
// must be, what each rebase reason may replace and must keep, and the verifiers that re-check a
// stored log against the committed history.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kesto-session-store/agent_messages.h"
#include "kesto-session-store/agent_reducer.h"
#include "kesto-session-store/events.h"
#include "kesto-session-store/session_projection.h"

namespace kesto::store {

// What a "contextCompaction" rebase must carry, derived from the branch it replaces.
struct CompactionPlan {
    std::string source_digest;
    std::string compaction_id;
    AgentCompactionRecord record;
    std::vector<std::string> replaced_message_identities;

    friend bool operator==(const CompactionPlan&, const CompactionPlan&) = default;
};

namespace agent_rebase {

// One agent-log event on its own: its type, its payload's shape, a rebase's reason, history gate,
// fork and compaction metadata and source sequence, and every message it carries.
StoreResult<void> validate_rebase_payload(const StoredEvent& event);

// A list the acceptance rule, fed from the list itself, returns unchanged.
StoreResult<void> validate_baseline(const std::vector<AgentMessage>& messages);

// The identifier of the last message that is not a tool result (a checkpoint gives what it
// covers); none when the list has no such message.
std::optional<std::string> boundary_identifier(const std::vector<AgentMessage>& messages);

StoreResult<CompactionPlan> plan_compaction(const std::vector<AgentMessage>& branch,
                                            const std::vector<AgentMessage>& messages);

// The rebase's source must be the branch it replaces.
StoreResult<void> check_source_boundary(const AgentContextRebasedPayload& payload,
                                        const std::vector<AgentMessage>& branch);

// Re-checks the active events of an agent-view checkpoint followed by the events read after it
// against the committed history.
StoreResult<void> verify_checkpoint_chain(const std::vector<StoredEvent>& checkpoint_events,
                                          const std::vector<StoredEvent>& tail_events,
                                          const SessionProjection& projection);

// The same checks, streamed from the log file.
StoreResult<void> verify_log_file(const std::filesystem::path& path,
                                  const SessionProjection& projection);

}  // namespace agent_rebase

}  // namespace kesto::store
