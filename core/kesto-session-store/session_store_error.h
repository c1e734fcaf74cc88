// Declares only what the agent shell needs until the session store is built.
#pragma once

#include <string>

namespace kesto::store {

// The session store's error. `storage` belongs to StorageLimitExhausted.
struct SessionStoreError {
    enum class Kind {
        InvalidReviewRecord,       // "invalid review record or review capacity exhausted"
        ReviewRecordChanged,       // "review record changed; reload before saving"
        InvalidIdentifier,         // "invalid session store identifier"
        SessionNotFound,           // "session not found: "
        SessionExists,             // "session already exists: "
        SessionHasActiveRun,       // "session already has an active run"
        RunMismatch,               // "run does not match the active session run"
        MessageNotFound,           // "message not found: "
        RevisionTargetNotVisible,  // "query revision target is not a visible user message"
        EventTooLarge,             // "session event exceeds the " limit " byte limit"
        StorageLimitExhausted,     // "session " storage " storage limit is exhausted"
        CorruptEventLog,           // "session event log is corrupt: "
        AgentProcessPageLimit,     // "agent process page limit must be between 1 and " limit
        TurnPageLimit,             // "session turn page limit must be between 1 and 200"
        TurnPageCursor,            // "session turn page cursor does not identify a visible turn"
        WriterBusy,                // "session store is already open by another writer"
        Io,                        // "session store I/O failed: "
        Json,                      // "session store JSON failed: "
    };

    Kind kind = Kind::Io;
    // The exhausted storage, such as "review records" or "subagents".
    std::string storage;
};

}  // namespace kesto::store
