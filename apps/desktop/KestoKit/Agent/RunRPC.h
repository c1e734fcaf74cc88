#pragma once

// The three requests that start agent runs: a new question, a revision of an earlier question
// and the continuation of an interrupted run. Each encodes to the complete params object, the
// shared run settings flattened in beside the kind's own fields.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "Documents/JSONValue.h"

namespace kesto {

struct RunRPCConfiguration {
    std::string sessionID;
    std::string runID;
    std::uint64_t overlayGeneration = 0;
    JSONValue model = JSONValue::object();
    JSONValue answerPreferences = JSONValue::object();
    bool workspaceWriteEnabled = false;
    std::string responseLanguage;
    bool recordLlmLog = false;
    JSONValue budget = JSONValue::object();
    JSONValue exploration = JSONValue::object();
    JSONValue requestPolicy = JSONValue::object();

    friend bool operator==(const RunRPCConfiguration&, const RunRPCConfiguration&) = default;
};

struct RunRPCRequest {
    struct Start {
        RunRPCConfiguration configuration;
        std::string queryMessageID;
        std::string prompt;
        JSONValue imageInputs = JSONValue::array();
        JSONValue scope = JSONValue::object();
        friend bool operator==(const Start&, const Start&) = default;
    };
    struct Revision {
        RunRPCConfiguration configuration;
        std::string queryMessageID;
        std::string targetMessageID;
        std::string prompt;
        friend bool operator==(const Revision&, const Revision&) = default;
    };
    struct Continuation {
        RunRPCConfiguration configuration;
        std::string controlID;
        std::string interruptedRunID;
        friend bool operator==(const Continuation&, const Continuation&) = default;
    };

    std::variant<Start, Revision, Continuation> kind;

    // "agent/run.start", "agent/query.revise" or "agent/run.continue".
    std::string method() const;
    // 30 seconds for each kind.
    std::chrono::milliseconds timeout() const { return std::chrono::seconds(30); }
    // Every key of the kind, present even when its value is empty.
    JSONValue params() const;

    // "q_" (questions) or "c_" (continuations) and the first 20 hexadecimal digits of a fresh
    // UUID in lower case.
    static std::string newQueryMessageID();
    static std::string newControlID();

    friend bool operator==(const RunRPCRequest&, const RunRPCRequest&) = default;
};

}  // namespace kesto
