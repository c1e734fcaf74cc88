#pragma once

// The two agent-log operations of the session store that the compaction step uses: reading the
// active context with the log's last sequence, and rebasing it onto a checkpoint under a
// compare-and-swap on that sequence. The session repository provides them; the step reaches them
// through this port so that it does not depend on the rest of the repository.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-models/agent_message.h"
#include "kesto-session-store/io.h"

namespace kesto::core::compaction {

struct AgentContextRead {
    std::vector<models::AgentMessage> messages;
    // The log's last sequence: the tail a rebase must still find.
    std::uint64_t last_sequence = 0;
};

class CompactionStore {
  public:
    virtual ~CompactionStore() = default;
    virtual store::StoreResult<AgentContextRead> read_agent_messages(
        std::string_view workspace_id, std::string_view session_id) = 0;
    // A "contextCompaction" rebase: refused when the log's tail is no longer `expected_tail`.
    virtual store::StoreResult<void> rebase_agent_context(
        std::string_view workspace_id, std::string_view session_id, std::uint64_t expected_tail,
        std::string_view source_message_id, const std::vector<models::AgentMessage>& messages) = 0;
};

}  // namespace kesto::core::compaction
