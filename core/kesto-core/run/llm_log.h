#pragma once

// The per-session model-call log as a model request writes it: one request record before the
// first attempt and one response record at the end. A failed write never affects the request.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-protocol/handshake.h"
#include "kesto-support/expected.h"

namespace kesto::core {

struct LlmLogRecord {
    enum class Type { Request, Response };
    Type type = Type::Request;
    protocol::LlmLogTrace trace;
    std::optional<std::string> status;  // responses: "ok" or "error"
    std::optional<nlohmann::json> payload;
    std::optional<nlohmann::json> error;
};

class LlmLogSink {
  public:
    virtual ~LlmLogSink() = default;
    // Whether model calls are recorded for this session.
    virtual bool enabled() const = 0;
    // Appends one line to the session's model-call log, or says why it could not.
    virtual support::Expected<void, std::string> write(LlmLogRecord record) = 0;
};

}  // namespace kesto::core
