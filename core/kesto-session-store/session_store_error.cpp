#include "kesto-session-store/session_store_error.h"

#include <utility>

#include "kesto-support/posix.h"

namespace kesto::store {

SessionStoreError SessionStoreError::of(Kind kind) {
    SessionStoreError error;
    error.kind = kind;
    return error;
}

SessionStoreError SessionStoreError::with_detail(Kind kind, std::string detail) {
    SessionStoreError error = of(kind);
    error.detail = std::move(detail);
    return error;
}

SessionStoreError SessionStoreError::corrupt(std::string_view detail) {
    return with_detail(Kind::CorruptEventLog, std::string(detail));
}

SessionStoreError SessionStoreError::limit_exhausted(std::string_view name) {
    SessionStoreError error = of(Kind::StorageLimitExhausted);
    error.storage = std::string(name);
    return error;
}

SessionStoreError SessionStoreError::io(int error_number) {
    SessionStoreError error = with_detail(Kind::Io, support::errno_text(error_number) + " (errno " +
                                                        std::to_string(error_number) + ")");
    error.error_number = error_number;
    return error;
}

SessionStoreError SessionStoreError::io_message(std::string message) {
    return with_detail(Kind::Io, std::move(message));
}

SessionStoreError SessionStoreError::io(const support::FileError& error) {
    return io(error.error_number);
}

SessionStoreError SessionStoreError::json(const support::JsonReadError& error) {
    return with_detail(Kind::Json, error.display());
}

SessionStoreError SessionStoreError::json_message(std::string message) {
    return with_detail(Kind::Json, std::move(message));
}

std::string SessionStoreError::message() const {
    switch (kind) {
        case Kind::InvalidReviewRecord:
            return "invalid review record or review capacity exhausted";
        case Kind::ReviewRecordChanged:
            return "review record changed; reload before saving";
        case Kind::InvalidIdentifier:
            return "invalid session store identifier";
        case Kind::SessionNotFound:
            return "session not found: " + detail;
        case Kind::SessionExists:
            return "session already exists: " + detail;
        case Kind::SessionHasActiveRun:
            return "session already has an active run";
        case Kind::RunMismatch:
            return "run does not match the active session run";
        case Kind::MessageNotFound:
            return "message not found: " + detail;
        case Kind::RevisionTargetNotVisible:
            return "query revision target is not a visible user message";
        case Kind::EventTooLarge:
            return "session event exceeds the " + std::to_string(kMaxEventBytes) + " byte limit";
        case Kind::StorageLimitExhausted:
            return "session " + storage + " storage limit is exhausted";
        case Kind::CorruptEventLog:
            return "session event log is corrupt: " + detail;
        case Kind::AgentProcessPageLimit:
            return "agent process page limit must be between 1 and " +
                   std::to_string(kMaxAgentProcessPageLimit);
        case Kind::TurnPageLimit:
            return "session turn page limit must be between 1 and 200";
        case Kind::TurnPageCursor:
            return "session turn page cursor does not identify a visible turn";
        case Kind::WriterBusy:
            return "session store is already open by another writer";
        case Kind::Io:
            return "session store I/O failed: " + detail;
        case Kind::Json:
            return "session store JSON failed: " + detail;
    }
    return {};
}

}  // namespace kesto::store
