#include "kesto-session-store/session_store_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kesto::store {
namespace {

using Kind = SessionStoreError::Kind;

struct Case {
    SessionStoreError error;
    std::string text;
};

TEST(SessionStoreError, EveryKindDisplaysItsFixedText) {
    const std::vector<Case> cases = {
        {SessionStoreError::of(Kind::InvalidReviewRecord),
         "invalid review record or review capacity exhausted"},
        {SessionStoreError::of(Kind::ReviewRecordChanged),
         "review record changed; reload before saving"},
        {SessionStoreError::invalid_identifier(), "invalid session store identifier"},
        {SessionStoreError::with_detail(Kind::SessionNotFound, "abc"), "session not found: abc"},
        {SessionStoreError::with_detail(Kind::SessionNotFound, ""), "session not found: "},
        {SessionStoreError::with_detail(Kind::SessionExists, "s1"), "session already exists: s1"},
        {SessionStoreError::of(Kind::SessionHasActiveRun), "session already has an active run"},
        {SessionStoreError::of(Kind::RunMismatch), "run does not match the active session run"},
        {SessionStoreError::with_detail(Kind::MessageNotFound, "m:0123"),
         "message not found: m:0123"},
        {SessionStoreError::of(Kind::RevisionTargetNotVisible),
         "query revision target is not a visible user message"},
        {SessionStoreError::of(Kind::EventTooLarge),
         "session event exceeds the 16777216 byte limit"},
        {SessionStoreError::limit_exhausted(storage_limit::kForkDepth),
         "session forkDepth storage limit is exhausted"},
        {SessionStoreError::limit_exhausted(storage_limit::kEventCount),
         "session event count storage limit is exhausted"},
        {SessionStoreError::corrupt("private storage path is not a real file"),
         "session event log is corrupt: private storage path is not a real file"},
        {SessionStoreError::of(Kind::AgentProcessPageLimit),
         "agent process page limit must be between 1 and 512"},
        {SessionStoreError::of(Kind::TurnPageLimit),
         "session turn page limit must be between 1 and 200"},
        {SessionStoreError::of(Kind::TurnPageCursor),
         "session turn page cursor does not identify a visible turn"},
        {SessionStoreError::of(Kind::WriterBusy),
         "session store is already open by another writer"},
        {SessionStoreError::io_message(std::string(kWriteZeroMessage)),
         "session store I/O failed: failed to write whole buffer"},
        {SessionStoreError::io(ENOENT),
         "session store I/O failed: No such file or directory (errno 2)"},
        {SessionStoreError::json(support::JsonReadError{"expected value", 0, 0}),
         "session store JSON failed: expected value"},
        {SessionStoreError::json(support::JsonReadError{"missing field `id`", 1, 9}),
         "session store JSON failed: missing field `id` at line 1 column 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(SessionStoreError, FileFailuresKeepTheirErrorNumber) {
    const support::FileError file{"open", "/x", "Permission denied", EACCES};
    const SessionStoreError error = SessionStoreError::io(file);
    EXPECT_EQ(error.kind, Kind::Io);
    EXPECT_EQ(error.error_number, EACCES);
    EXPECT_EQ(error.message(), "session store I/O failed: Permission denied (errno 13)");
}

}  // namespace
}  // namespace kesto::store
