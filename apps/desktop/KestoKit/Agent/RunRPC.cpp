#include "Agent/RunRPC.h"

#include <QUuid>

namespace kesto {

namespace {

using nlohmann::json;

void addConfiguration(json& params, const RunRPCConfiguration& c) {
    params["sessionId"] = c.sessionID;
    params["runId"] = c.runID;
    params["overlayGeneration"] = c.overlayGeneration;
    params["model"] = c.model.json();
    params["answerPreferences"] = c.answerPreferences.json();
    params["workspaceWriteEnabled"] = c.workspaceWriteEnabled;
    params["responseLanguage"] = c.responseLanguage;
    params["recordLlmLog"] = c.recordLlmLog;
    params["budget"] = c.budget.json();
    params["exploration"] = c.exploration.json();
    params["requestPolicy"] = c.requestPolicy.json();
}

std::string prefixedID(const char* prefix) {
    const QString hex = QUuid::createUuid().toString(QUuid::Id128).toLower();
    return prefix + hex.left(20).toStdString();
}

}  // namespace

std::string RunRPCRequest::method() const {
    switch (kind.index()) {
        case 0:
            return "agent/run.start";
        case 1:
            return "agent/query.revise";
        default:
            return "agent/run.continue";
    }
}

JSONValue RunRPCRequest::params() const {
    json params = json::object();
    if (const auto* start = std::get_if<Start>(&kind)) {
        params["queryMessageId"] = start->queryMessageID;
        params["prompt"] = start->prompt;
        params["imageInputs"] = start->imageInputs.json();
        params["scope"] = start->scope.json();
        addConfiguration(params, start->configuration);
    } else if (const auto* revision = std::get_if<Revision>(&kind)) {
        params["queryMessageId"] = revision->queryMessageID;
        params["targetMessageId"] = revision->targetMessageID;
        params["prompt"] = revision->prompt;
        addConfiguration(params, revision->configuration);
    } else if (const auto* continuation = std::get_if<Continuation>(&kind)) {
        params["controlId"] = continuation->controlID;
        params["interruptedRunId"] = continuation->interruptedRunID;
        addConfiguration(params, continuation->configuration);
    }
    return JSONValue(std::move(params));
}

std::string RunRPCRequest::newQueryMessageID() {
    return prefixedID("q_");
}

std::string RunRPCRequest::newControlID() {
    return prefixedID("c_");
}

}  // namespace kesto
