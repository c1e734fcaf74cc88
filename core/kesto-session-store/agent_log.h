#pragma once

// Reading `agent-messages.jsonl` around its active window: the events before the window are
// replayed into a fresh identity registry, and the window's start is found by reading the log
// backwards to the last rebase that still passes the history gate. One replay serves every forward
// read that builds a registry.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kesto-session-store/agent_reducer.h"
#include "kesto-session-store/io.h"

namespace kesto::store::agent_log {

// Reads the events from the file's position on, each checked (the next sequence after
// `last_sequence`, its rebase payload, the event count) and applied to `registry` in order, and
// moves `last_sequence` to each one. Reads to the end of the file, or with `length` exactly that
// many bytes, which must end on an event boundary. `events`, when given, receives the events.
StoreResult<void> replay_events(BufferedFile& file, std::optional<std::uint64_t> length,
                                AgentIdentityRegistry& registry, std::uint64_t& last_sequence,
                                std::vector<StoredEvent>* events);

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
