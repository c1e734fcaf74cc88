// The session store requests and "agent/session.open".

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;
using test_support::request;

bool store(const std::string& method, json params) {
    return KAPContract::validate(request(method, std::move(params)), "sessionStoreRequest");
}

TEST(SessionStoreRequest, TheMethodChoosesTheParameterRule) {
    const json workspace = {{"workspaceId", "ws"}};
    const json session = {{"workspaceId", "ws"}, {"sessionId", "s1"}};
    EXPECT_TRUE(store("session/list", workspace));
    EXPECT_TRUE(store("session/clear", workspace));
    EXPECT_FALSE(store("session/list", session));
    EXPECT_TRUE(store("session/delete", session));
    EXPECT_FALSE(store("session/delete", workspace));
    EXPECT_FALSE(store("session/unknown", workspace));
    EXPECT_FALSE(store("agent/session.open", session));
    EXPECT_TRUE(
        KAPContract::validate(request("agent/session.open", session), "sessionOpenRequest"));
    EXPECT_FALSE(
        KAPContract::validate(request("agent/session.open", workspace), "sessionOpenRequest"));
    EXPECT_TRUE(KAPContract::validate(request("session/delete", session)));
    EXPECT_TRUE(KAPContract::validate(request("agent/session.open", session)));
    EXPECT_TRUE(KAPContract::validate(session, "workspaceSessionParams"));
}

TEST(SessionStoreRequest, Fork) {
    json fork = {{"workspaceId", "ws"},
                 {"sourceSessionId", "s1"},
                 {"throughTurnId", "m:0123456789abcdef0123"},
                 {"forkRequestId", "f1"},
                 {"title", std::string(240, 't')}};
    EXPECT_TRUE(store("session/fork", fork));
    fork["throughTurnId"] = "turn-4";
    EXPECT_TRUE(store("session/fork", fork));
    fork["title"] = std::string(241, 't');
    EXPECT_FALSE(store("session/fork", fork));
    fork["title"] = "";
    EXPECT_FALSE(store("session/fork", fork));
    fork["title"] = "t";
    fork.erase("forkRequestId");
    EXPECT_FALSE(store("session/fork", fork));
}

TEST(SessionStoreRequest, CreateRenameReadPinArchive) {
    EXPECT_TRUE(
        store("session/create", {{"workspaceId", "ws"}, {"title", std::string(5000, 't')}}));
    EXPECT_FALSE(store("session/create", {{"workspaceId", "ws"}, {"title", ""}}));
    EXPECT_TRUE(
        store("session/rename", {{"workspaceId", "ws"}, {"sessionId", "s"}, {"title", "x"}}));
    EXPECT_FALSE(
        store("session/rename", {{"workspaceId", "ws"}, {"sessionId", "s"}, {"title", ""}}));

    const json read = {{"workspaceId", "ws"}, {"sessionId", "s"}};
    EXPECT_TRUE(store("session/read", read));
    for (const auto& [limit, accepted] :
         {std::pair{1, true}, {200, true}, {0, false}, {201, false}}) {
        json changed = read;
        changed["turnLimit"] = limit;
        EXPECT_EQ(store("session/read", changed), accepted) << limit;
    }
    json changed = read;
    changed["beforeTurnId"] = nullptr;
    EXPECT_FALSE(store("session/read", changed));

    EXPECT_TRUE(
        store("session/pinned.set", {{"workspaceId", "w"}, {"sessionId", "s"}, {"pinned", true}}));
    EXPECT_FALSE(store("session/pinned.set",
                       {{"workspaceId", "w"}, {"sessionId", "s"}, {"pinned", "true"}}));
    EXPECT_TRUE(store("session/archived.set",
                      {{"workspaceId", "w"}, {"sessionId", "s"}, {"archived", false}}));
    EXPECT_FALSE(store("session/archived.set",
                       {{"workspaceId", "w"}, {"sessionId", "s"}, {"pinned", false}}));
}

TEST(SessionStoreRequest, ReviewAndRunActivity) {
    EXPECT_TRUE(store("session/review.list",
                      {{"workspaceId", "w"}, {"sessionId", "s"}, {"offset", 0}, {"limit", 50}}));
    EXPECT_FALSE(store("session/review.list",
                       {{"workspaceId", "w"}, {"sessionId", "s"}, {"offset", 0}, {"limit", 51}}));
    EXPECT_TRUE(
        store("session/runActivity.read",
              {{"workspaceId", "w"}, {"sessionId", "s"}, {"runId", "r"}, {"language", "en"}}));
    // Parameters of another session request do not help.
    EXPECT_FALSE(store("session/runActivity.read", {{"workspaceId", "w"}, {"sessionId", "s"}}));
}

}  // namespace
}  // namespace kesto::contract
