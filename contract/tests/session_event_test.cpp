// "session/event" notifications: the parameters, the eleven event types and their payloads.

#include <string>

#include <gtest/gtest.h>

#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;

const std::string kEventDigest = "sha256:" + std::string(64, 'd');

json notification(const char* type, json payload) {
    return {{"jsonrpc", "2.0"},
            {"method", "session/event"},
            {"params",
             {{"schemaVersion", 14},
              {"workspaceId", "ws"},
              {"sessionId", "s1"},
              {"generation", 1},
              {"sequence", 3},
              {"eventId", "e3"},
              {"timestamp", "2024-05-01T10:00:00Z"},
              {"type", type},
              {"payload", std::move(payload)}}}};
}

bool valid(const json& value) {
    return KAPContract::validate(value, "sessionEventNotification");
}

json event_user_turn() {
    return {{"id", "m:0123456789abcdef0123"},
            {"role", "user"},
            {"text", "Why?"},
            {"createdAt", "2024-05-01T10:00:00Z"},
            {"state", "complete"},
            {"workspaceWriteEnabled", false},
            {"runID", "run-1"}};
}

json assistant(const char* kind) {
    json turn = {{"id", "m:0123456789abcdef0124"},
                 {"role", "assistant"},
                 {"text", "Because."},
                 {"createdAt", "2024-05-01T10:00:01Z"},
                 {"state", "complete"},
                 {"workspaceWriteEnabled", false},
                 {"runID", "run-1"},
                 {"responseKind", kind}};
    if (std::string(kind) == "runtime") {
        turn["runtimeNotice"] = {
            {"runId", "run-1"}, {"terminal", "failed"}, {"category", "c"}, {"reason", "r"}};
    }
    return turn;
}

json with_param(json value, const char* key, json replacement) {
    value["params"][key] = std::move(replacement);
    return value;
}

TEST(SessionEventParams, EnvelopeKeys) {
    const json deleted = notification("session.deleted", json::object());
    EXPECT_TRUE(valid(deleted));
    EXPECT_TRUE(KAPContract::validate(deleted));
    EXPECT_TRUE(valid(with_param(deleted, "schemaVersion", 14.0)));
    EXPECT_FALSE(valid(with_param(deleted, "schemaVersion", 13)));
    EXPECT_FALSE(valid(with_param(deleted, "schemaVersion", 14.5)));
    EXPECT_FALSE(valid(with_param(deleted, "schemaVersion", "14")));
    EXPECT_FALSE(valid(with_param(deleted, "generation", 0)));
    EXPECT_FALSE(valid(with_param(deleted, "timestamp", "2024-05-01")));
    EXPECT_FALSE(valid(with_param(deleted, "type", "Session.deleted")));
    EXPECT_FALSE(valid(with_param(deleted, "type", "session.updated")));
    EXPECT_FALSE(valid(with_param(deleted, "payload", json::array())));
    EXPECT_FALSE(valid(with_param(deleted, "payload", nullptr)));
    EXPECT_FALSE(valid(with_param(deleted, "origin", "core")));
    EXPECT_FALSE(valid(notification("session.deleted", {{"reason", "user"}})));
    json with_id = deleted;
    with_id["id"] = "n1";
    EXPECT_FALSE(valid(with_id));
}

TEST(SessionEventParams, SessionCreated) {
    const auto created = [](json title, const char* source) {
        return json{
            {"title", title}, {"titleSource", source}, {"createdAt", "2024-05-01T10:00:00Z"}};
    };
    EXPECT_TRUE(valid(notification("session.created", created(std::string(240, 't'), "user"))));
    EXPECT_FALSE(valid(notification("session.created", created(std::string(241, 't'), "user"))));
    EXPECT_FALSE(valid(notification("session.created", created("t", "generated"))));

    json fork = {{"requestId", "r"},
                 {"rootSessionId", "s0"},
                 {"parentSessionId", "s0"},
                 {"forkedFromTurnId", "turn-3"},
                 {"forkedAt", "2024-05-01T10:00:00Z"},
                 {"depth", 1}};
    json payload = created("t", "placeholder");
    payload["fork"] = fork;
    EXPECT_TRUE(valid(notification("session.created", payload)));
    for (int depth : {0, 65}) {
        payload["fork"]["depth"] = depth;
        EXPECT_FALSE(valid(notification("session.created", payload))) << depth;
    }
    payload["fork"] = nullptr;
    EXPECT_FALSE(valid(notification("session.created", payload)));
}

TEST(SessionEventParams, MetadataIsExactlyOneForm) {
    const auto metadata = [](json payload) {
        return valid(notification("session.metadata.updated", std::move(payload)));
    };
    EXPECT_TRUE(metadata({{"operation", "rename"}, {"title", "New"}, {"titleSource", "user"}}));
    EXPECT_TRUE(metadata({{"operation", "rename"},
                          {"title", "New"},
                          {"titleSource", "generated"},
                          {"basedOnMessageId", "turn-1"}}));
    EXPECT_FALSE(metadata({{"operation", "rename"},
                           {"title", "New"},
                           {"titleSource", "user"},
                           {"basedOnMessageId", "turn-1"}}));
    EXPECT_FALSE(
        metadata({{"operation", "rename"}, {"title", "New"}, {"titleSource", "generated"}}));
    EXPECT_TRUE(metadata({{"operation", "setPinned"}, {"pinnedAt", nullptr}}));
    EXPECT_TRUE(metadata({{"operation", "setPinned"}, {"pinnedAt", "2024-05-01T10:00:00Z"}}));
    EXPECT_FALSE(metadata({{"operation", "setPinned"}, {"pinnedAt", "soon"}}));
    EXPECT_FALSE(metadata({{"operation", "setPinned"}, {"archivedAt", nullptr}}));
    EXPECT_TRUE(metadata({{"operation", "setArchived"}, {"archivedAt", nullptr}}));
    EXPECT_FALSE(metadata(json::object()));
}

TEST(SessionEventParams, QueryAndContinuationCommitted) {
    json query = {{"runId", "run-1"}, {"responseLanguage", "en"}, {"message", event_user_turn()}};
    EXPECT_TRUE(valid(notification("query.committed", query)));
    query["inherited"] = true;
    query["fallbackTitle"] = "Why";
    EXPECT_TRUE(valid(notification("query.committed", query)));
    query["responseLanguage"] = "de";
    EXPECT_FALSE(valid(notification("query.committed", query)));
    query["responseLanguage"] = "zh-Hans";
    query["message"].erase("runID");
    EXPECT_FALSE(valid(notification("query.committed", query)));

    json continuation = {{"controlId", "c_1"},
                         {"identity",
                          {{"runId", "run-2"},
                           {"interruptedRunId", "run-1"},
                           {"sourceQueryMessageId", "turn-1"},
                           {"context", json::array()},
                           {"responseLanguage", "zh-Hans"},
                           {"workspaceWriteEnabled", false},
                           {"inherited", false}}}};
    EXPECT_TRUE(valid(notification("continuation.committed", continuation)));
    continuation["identity"]["context"] = json::array({{{"any", "thing"}}});
    EXPECT_TRUE(valid(notification("continuation.committed", continuation)));
    continuation["identity"]["context"] = json::array({"file"});
    EXPECT_FALSE(valid(notification("continuation.committed", continuation)));
    continuation["identity"]["context"] = json::array();
    continuation["identity"]["responseLanguage"] = "fr";
    EXPECT_FALSE(valid(notification("continuation.committed", continuation)));
}

TEST(SessionEventParams, ResponseKindFollowsTheTerminal) {
    const auto response = [](const char* terminal, json answer) {
        return valid(notification(
            "response.committed",
            {{"runId", "run-1"}, {"terminal", terminal}, {"assistant", std::move(answer)}}));
    };
    EXPECT_TRUE(response("completed", assistant("model")));
    EXPECT_TRUE(response("failed", assistant("runtime")));
    EXPECT_TRUE(response("interrupted", assistant("runtime")));
    EXPECT_FALSE(response("completed", assistant("runtime")));
    EXPECT_FALSE(response("failed", assistant("model")));
    EXPECT_FALSE(response("succeeded", assistant("model")));
    json answer = assistant("model");
    answer["state"] = "partial";
    EXPECT_FALSE(response("completed", answer));
}

TEST(SessionEventParams, QueryRevised) {
    json revised = {{"revisionId", "rev-1"},
                    {"targetMessageId", "turn-1"},
                    {"baseMessageId", nullptr},
                    {"runId", "run-2"},
                    {"responseLanguage", "en"},
                    {"replacement", event_user_turn()},
                    {"supersededMessageCount", 2},
                    {"supersededThroughMessageId", "m:0123456789abcdef0125"},
                    {"supersededMessageIdDigest", kEventDigest}};
    EXPECT_TRUE(valid(notification("query.revised", revised)));
    revised["baseMessageId"] = "m:0123456789abcdef0120";
    EXPECT_TRUE(valid(notification("query.revised", revised)));
    revised["baseMessageId"] = "turn-0";
    EXPECT_TRUE(valid(notification("query.revised", revised)));
    revised["supersededMessageCount"] = 0;
    EXPECT_FALSE(valid(notification("query.revised", revised)));
    revised["supersededMessageCount"] = 1;
    revised["supersededMessageIdDigest"] = "sha256:" + std::string(64, 'D');
    EXPECT_FALSE(valid(notification("query.revised", revised)));
}

TEST(SessionEventParams, Mutations) {
    json prepared = {{"mutationId", "mut-1"},     {"runId", "run-1"},
                     {"runInputId", "q-1"},       {"toolCallId", "call"},
                     {"operation", "create"},     {"path", "a.txt"},
                     {"beforeRevision", nullptr}, {"afterRevision", kEventDigest},
                     {"beforeByteSize", nullptr}, {"afterByteSize", 2097152}};
    EXPECT_TRUE(valid(notification("mutation.prepared", prepared)));
    prepared["afterByteSize"] = 2097153;
    EXPECT_FALSE(valid(notification("mutation.prepared", prepared)));
    prepared["afterByteSize"] = -1;
    EXPECT_FALSE(valid(notification("mutation.prepared", prepared)));
    prepared["afterByteSize"] = 0;
    prepared["toolCallId"] = std::string(1025, 'c');
    EXPECT_FALSE(valid(notification("mutation.prepared", prepared)));
    prepared["toolCallId"] = "call";
    prepared["committedAt"] = "2024-05-01T10:00:00Z";  // a receipt key, not a prepared one
    EXPECT_FALSE(valid(notification("mutation.prepared", prepared)));

    EXPECT_TRUE(
        valid(notification("mutation.committed", {{"mutationId", "m"}, {"source", "recovered"}})));
    EXPECT_FALSE(
        valid(notification("mutation.committed", {{"mutationId", "m"}, {"source", "other"}})));
    EXPECT_TRUE(
        valid(notification("mutation.failed", {{"mutationId", "m"}, {"recovered", false}})));
    EXPECT_FALSE(
        valid(notification("mutation.failed", {{"mutationId", "m"}, {"recovered", "false"}})));
}

TEST(SessionEventParams, ReviewChanged) {
    const json finding = {{"id", "f"},
                          {"responseId", "turn-2"},
                          {"runId", "run-1"},
                          {"title", "t"},
                          {"excerpt", "e"},
                          {"locations", json::array()},
                          {"context", json::array()},
                          {"disposition", "fixed"},
                          {"reason", ""},
                          {"revision", 2},
                          {"active", false}};
    json payload = {{"requestId", "r"},
                    {"digest", std::string(64, 'e')},
                    {"finding", finding},
                    {"sequence", 5}};
    EXPECT_TRUE(valid(notification("review.changed", payload)));
    payload["sequence"] = -1;
    EXPECT_FALSE(valid(notification("review.changed", payload)));
    // A payload that fits another type does not pass under this one.
    EXPECT_FALSE(valid(notification("review.changed", {{"mutationId", "m"}, {"recovered", true}})));
}

TEST(RunTerminal, FiveStrings) {
    for (const char* terminal :
         {"completed", "failed", "cancelled", "budgetExhausted", "interrupted"}) {
        EXPECT_TRUE(KAPContract::validate(terminal, "runTerminal")) << terminal;
    }
    EXPECT_FALSE(KAPContract::validate("Completed", "runTerminal"));
    EXPECT_FALSE(KAPContract::validate(1, "runTerminal"));
}

}  // namespace
}  // namespace kesto::contract
