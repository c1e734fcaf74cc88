#pragma once

// The three workspace mutations: argument checks, the per-path lock, the audit-blocked set, and
// the locked execution with its durable prepare / commit-or-fail audit in the session store.
//
// No blind edits: the file is read again under the lock, its revision must be the one the model
// names, and every replaced span (for a deletion the whole file) must lie inside same-revision
// disk reads the run collected. No unrecorded writes: a durable preparation precedes every write
// and a committed or failed record follows it; a write whose commit could not be recorded blocks
// its key for the rest of the process.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-core/tools/evidence.h"
#include "kesto-core/tools/fair_lock.h"
#include "kesto-core/tools/tool_call.h"
#include "kesto-models/agent_message.h"
#include "kesto-session-store/session_repository.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core::mutation {

inline constexpr std::uint64_t kCreateContentLimit = 1'048'576;
inline constexpr std::uint64_t kResultTextLimit = 2'097'152;

// None when the call's arguments read as its record (and create content fits), else the message.
std::optional<std::string> validate_workspace_mutation_call(const models::AgentToolCall& call);

// The bytes the call asks to write, from the argument value alone (saturating).
std::uint64_t mutation_generated_bytes(const models::AgentToolCall& call);

// "<backend identity>:<workspace id>:<path as written>". The identity is a process-unique number
// given to each backend object, so a reopened workspace (a new object) gets new keys.
std::string mutation_path_key(const std::shared_ptr<workspace::WorkspaceBackend>& backend,
                              std::string_view path);

// The key's lock, shared while any holder or waiter keeps it.
std::shared_ptr<FairLock> mutation_path_lock(const std::string& key);

bool mutation_path_is_audit_blocked(const std::string& key);
void mark_mutation_path_audit_blocked(const std::string& key);

// 1 plus the line feeds before `offset`.
std::uint64_t line_number_at_offset(std::string_view text, std::size_t offset);

struct PlannedEdit {
    std::string new_text;
    std::size_t argument_index = 0;
    std::size_t start = 0;
    std::size_t end = 0;
};

// `edits` sorted by start: some edit starts before the end of the one before it.
bool replacement_spans_overlap(const std::vector<PlannedEdit>& edits);

enum class Resolution { Unique, NotFound, NotUnique };
struct ResolvedText {
    Resolution resolution = Resolution::NotFound;
    std::size_t start = 0;
};
// Where `old_text` occurs in `text`, at character boundaries after a leading byte order mark,
// stopping at the second occurrence (occurrences may overlap).
ResolvedText resolve_replacement(std::string_view text, std::string_view old_text);

// What the locked execution works with.
struct MutationRequest {
    std::shared_ptr<workspace::WorkspaceBackend> backend;
    std::shared_ptr<const ToolRunContext> run;
    models::AgentToolCall call;
    std::shared_ptr<const ToolContextSnapshot> snapshot;
    std::shared_ptr<store::WorkspaceMutationAudit> store;
    std::string key;
};

// The call's result; fills the effects and the session events it recorded.
ToolCallResult execute_workspace_mutation_locked(const MutationRequest& request,
                                                 ToolContextEffects& effects,
                                                 std::vector<StoredEvent>& session_events);

// The blocking task's body: refuses an audit-blocked key, otherwise executes; releases the lock
// when it ends.
ToolCallOutcome run_mutation_blocking(const MutationRequest& request, FairLock::Guard guard);

}  // namespace kesto::core::mutation
