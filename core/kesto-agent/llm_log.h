#pragma once

// The model-call log: every model request and response of a run that asks for it, one JSON line
// each, in "llm.jsonl" of the session's directory. Lines carry a per-session sequence number that
// never repeats, across segments and processes. A segment that would pass its size limit is
// archived as llm-<first>-<last>.jsonl; the newest 8 archives are kept.
//
// Credentials never reach the file: header values and members that name a credential, bearer
// tokens and credential query parameters are replaced by "[REDACTED]" before a line is built.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "kesto-protocol/handshake.h"
#include "kesto-support/expected.h"
#include "kesto-support/rfc3339.h"

namespace kesto::agent {

// A record given by a run: the request body as the provider prepared it for the log.
struct LlmLogRequest {
    protocol::LlmLogTrace trace;
    nlohmann::json payload;
};

// A record given by a run when a model call ends.
struct LlmLogResponse {
    protocol::LlmLogTrace trace;
    std::string status;
    std::optional<nlohmann::json> payload;
    std::optional<nlohmann::json> error;
};

using LlmLogRecord = std::variant<LlmLogRequest, LlmLogResponse>;

// What the core runtime holds, as a shared handle.
class LlmLogSink {
  public:
    virtual ~LlmLogSink() = default;
    virtual bool enabled() const = 0;
    // Writes the record, or says why it was not written.
    virtual support::Expected<void, std::string> record(LlmLogRecord record) = 0;
};

// A serialised record longer than this has its payload replaced by a truncation marker.
inline constexpr std::size_t kLlmLogRecordLimit = 16'777'216;
// The active segment is archived before a line would take it past this size.
inline constexpr std::uint64_t kLlmLogSegmentLimit = 33'554'432;
// Archives beyond this many are deleted, oldest first.
inline constexpr std::size_t kLlmLogArchiveLimit = 8;

struct LlmLogOptions {
    std::size_t record_bytes = kLlmLogRecordLimit;
    std::uint64_t segment_bytes = kLlmLogSegmentLimit;
    std::function<support::UtcTime()> clock;  // the system clock when empty
};

// The session's directory for (workspace identifier, session identifier), or the session store's
// error text. It computes the path only; the log never creates the directory.
using SessionDirectoryResolver =
    std::function<support::Expected<std::filesystem::path, std::string>(
        const std::string& workspace_id, const std::string& session_id)>;

struct LlmFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const LlmFileIdentity&, const LlmFileIdentity&) = default;
};

// What the writer remembers of one session's log in this process.
struct LlmSegmentState {
    std::filesystem::path session_directory;
    LlmFileIdentity directory_identity;  // of the session directory when the log was opened
    std::filesystem::path active_path;   // its "llm.jsonl"
    std::uint64_t segment_first = 0;     // sequence of the active segment's first record
    std::uint64_t next_sequence = 0;     // sequence the next record will carry
    LlmFileIdentity file_identity;       // of the active segment
};

// Replaces credentials in a payload, in place: members whose name denotes a credential (header
// names and token, key, secret and password members, in any letter case and with '-', '_' or '.'
// between words), the value of [name, value] and {"name", "value"} header pairs that name one,
// the token after "Bearer", and credential parameters of URL queries inside strings.
void redact_credentials(nlohmann::json& value);

// The writer behind LlmLogSink. Records of all sessions are appended one at a time under one
// mutex, on the caller's thread.
class SessionLlmLog final : public LlmLogSink {
  public:
    static std::shared_ptr<SessionLlmLog> create(SessionDirectoryResolver session_directory,
                                                 LlmLogOptions options = {});

    // Always true: runs decide whether to record.
    bool enabled() const override { return true; }
    support::Expected<void, std::string> record(LlmLogRecord record) override;

  private:
    SessionLlmLog(SessionDirectoryResolver session_directory, LlmLogOptions options);

    support::Expected<void, std::string> append(nlohmann::json line,
                                                const protocol::LlmLogTrace& trace);

    SessionDirectoryResolver session_directory_;
    LlmLogOptions options_;
    std::mutex mutex_;
    // By (workspace identifier, session identifier); entries live as long as the writer.
    std::map<std::pair<std::string, std::string>, LlmSegmentState> segments_;  // guarded by mutex_
};

}  // namespace kesto::agent
