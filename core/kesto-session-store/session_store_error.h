#pragma once

// The one error type of the session store. Each kind has one fixed display text; the values some
// kinds carry (an identifier, a corrupt-log detail, the I/O or JSON failure) are inserted as they
// are, with no quoting.

#include <string>
#include <string_view>

#include "kesto-support/files.h"
#include "kesto-support/json_reader.h"

namespace kesto::store {

// Fixed constants of two display texts.
inline constexpr std::size_t kMaxEventBytes = 16777216;
inline constexpr std::size_t kMaxAgentProcessPageLimit = 512;

// The names of the bounded quantities a StorageLimitExhausted error names.
namespace storage_limit {
inline constexpr std::string_view kEventCount = "event count";
inline constexpr std::string_view kLogBytes = "log bytes";
inline constexpr std::string_view kSubagents = "subagents";
inline constexpr std::string_view kCursorIndexBucketBytes = "cursor index bucket bytes";
inline constexpr std::string_view kForkDepth = "forkDepth";
inline constexpr std::string_view kVisibleTurnCount = "visible turn count";
inline constexpr std::string_view kReviewRecords = "review records";
}  // namespace storage_limit

struct SessionStoreError {
    enum class Kind {
        InvalidReviewRecord,       // "invalid review record or review capacity exhausted"
        ReviewRecordChanged,       // "review record changed; reload before saving"
        InvalidIdentifier,         // "invalid session store identifier"
        SessionNotFound,           // "session not found: " detail
        SessionExists,             // "session already exists: " detail
        SessionHasActiveRun,       // "session already has an active run"
        RunMismatch,               // "run does not match the active session run"
        MessageNotFound,           // "message not found: " detail
        RevisionTargetNotVisible,  // "query revision target is not a visible user message"
        EventTooLarge,             // "session event exceeds the 16777216 byte limit"
        StorageLimitExhausted,     // "session " storage " storage limit is exhausted"
        CorruptEventLog,           // "session event log is corrupt: " detail
        AgentProcessPageLimit,     // "agent process page limit must be between 1 and 512"
        TurnPageLimit,             // "session turn page limit must be between 1 and 200"
        TurnPageCursor,            // "session turn page cursor does not identify a visible turn"
        WriterBusy,                // "session store is already open by another writer"
        Io,                        // "session store I/O failed: " detail
        Json,                      // "session store JSON failed: " detail
    };

    Kind kind = Kind::Io;
    // The exhausted storage, such as "review records" or "subagents".
    std::string storage;
    // SessionNotFound, SessionExists: the session identifier; MessageNotFound: the message
    // identifier; CorruptEventLog: the detail; Io: the failure's description; Json: the reader's
    // or writer's message, with its position when it has one.
    std::string detail;
    // Io: the errno value, 0 for the store's own I/O failures.
    int error_number = 0;

    static SessionStoreError of(Kind kind);
    static SessionStoreError with_detail(Kind kind, std::string detail);
    static SessionStoreError corrupt(std::string_view detail);
    static SessionStoreError limit_exhausted(std::string_view name);
    static SessionStoreError invalid_identifier() { return of(Kind::InvalidIdentifier); }
    // An operating-system failure: its text and number.
    static SessionStoreError io(int error_number);
    // An I/O failure the store raises itself ("failed to write whole buffer").
    static SessionStoreError io_message(std::string message);
    static SessionStoreError io(const support::FileError& error);
    static SessionStoreError json(const support::JsonReadError& error);
    static SessionStoreError json_message(std::string message);

    // The display text.
    std::string message() const;

    friend bool operator==(const SessionStoreError&, const SessionStoreError&) = default;
};

// Fixed texts of the file primitives' own I/O errors.
inline constexpr std::string_view kNulInPathMessage = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kWriteZeroMessage = "failed to write whole buffer";

}  // namespace kesto::store
