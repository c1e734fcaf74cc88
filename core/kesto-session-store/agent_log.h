#pragma once

// Reading `agent-messages.jsonl` around its active window: the events before the window are
// replayed into a fresh identity registry, and the window's start is found by reading the log
// backwards to the last rebase that still passes the history gate.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "kesto-session-store/agent_reducer.h"
#include "kesto-session-store/io.h"

namespace kesto::store::agent_log {

struct ReplayedPrefix {
    AgentIdentityRegistry registry;
    std::uint64_t next_sequence = 1;
};

// Replays the events of the open log `fd` up to `end_offset`, which must fall on an event
// boundary. Reads through a duplicate of the descriptor, which shares its position: the caller
// seeks before it reads the window.
StoreResult<ReplayedPrefix> replay_prefix(int fd, std::uint64_t end_offset);

// The byte offset of the line of the last "context.rebased" event that passes `revision_gate`;
// 0 when none does. Moves the file position.
StoreResult<std::uint64_t> find_active_start(
    int fd, std::uint64_t size, const std::unordered_map<std::string, std::string>& revision_gate);

}  // namespace kesto::store::agent_log
