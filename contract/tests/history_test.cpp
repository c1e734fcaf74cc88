// Conversation turns, workspace mutation receipts, runtime notices and session lineage.

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;
using test_support::valid;

const std::string kRevision = "sha256:" + std::string(64, 'c');

json turn(const char* role) {
    return {{"id", "m:0123456789abcdef0123"},
            {"role", role},
            {"text", "Where is the cache?"},
            {"createdAt", "2024-05-01T10:00:00Z"},
            {"state", "complete"},
            {"workspaceWriteEnabled", false}};
}

json user_turn() {
    json value = turn("user");
    value["runID"] = "run-1";
    return value;
}

json notice() {
    return {{"runId", "run-1"},
            {"terminal", "failed"},
            {"category", "provider"},
            {"reason", "rate_limited"}};
}

json model_answer() {
    json value = turn("assistant");
    value["runID"] = "run-1";
    value["responseKind"] = "model";
    return value;
}

json runtime_answer() {
    json value = turn("assistant");
    value["runID"] = "run-1";
    value["responseKind"] = "runtime";
    value["runtimeNotice"] = notice();
    return value;
}

json receipt() {
    return {{"mutationId", "mut-1"},
            {"runId", "run-1"},
            {"runInputId", "q-1"},
            {"toolCallId", "call-1"},
            {"operation", "update"},
            {"path", "src/a.rs"},
            {"beforeRevision", kRevision},
            {"afterRevision", kRevision},
            {"beforeByteSize", 10},
            {"afterByteSize", 12},
            {"committedAt", "2024-05-01T10:00:00Z"},
            {"source", "normal"}};
}

TEST(SessionTurn, KeysAndLiterals) {
    EXPECT_TRUE(valid("sessionTurn", turn("user")));
    json value = turn("user");
    value["text"] = "";
    EXPECT_TRUE(valid("sessionTurn", value));

    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"runId", "run-1", false},  // the key is runID
        {"runID", "run-1", true},
        {"state", "completed", false},
        {"role", "system", false},
        {"id", "turn-1", true},
        {"id", "m:0123456789abcdef012", false},
        {"id", "m:0123456789ABCDEF0123", false},
        {"warnings", json::array({""}), true},
        {"warnings", json::array({1}), false},
        {"createdAt", "2024-05-01", false},
        {"images", json::array({}), true},
    };
    for (const Case& c : cases) {
        json changed = turn("user");
        changed[c.key] = c.value;
        EXPECT_EQ(valid("sessionTurn", changed), c.accepted) << c.key << " " << c.value.dump();
    }
}

TEST(SessionTurn, ListBounds) {
    const json context_item = {{"type", "file"}, {"workspaceId", "ws"}, {"path", "a"}};
    json value = turn("user");
    value["context"] = json::array();
    for (int i = 0; i < 64; ++i) value["context"].push_back(context_item);
    EXPECT_TRUE(valid("sessionTurn", value));
    value["context"].push_back(context_item);
    EXPECT_FALSE(valid("sessionTurn", value));
    value["context"] =
        json::array({{{"type", "set"}, {"workspaceId", "ws"}, {"items", {context_item}}}});
    EXPECT_FALSE(valid("sessionTurn", value));

    const json image = {{"attachmentId", "i"}, {"mediaType", "image/png"},
                        {"width", 1},          {"height", 1},
                        {"byteSize", 1},       {"sha256", std::string(64, 'f')}};
    value = turn("user");
    value["images"] = json::array({image, image, image, image});
    EXPECT_TRUE(valid("sessionTurn", value));
    value["images"].push_back(image);
    EXPECT_FALSE(valid("sessionTurn", value));

    value = turn("assistant");
    value["workspaceMutations"] = json::array();
    for (int i = 0; i < 32; ++i) value["workspaceMutations"].push_back(receipt());
    EXPECT_TRUE(valid("sessionTurn", value));
    value["workspaceMutations"].push_back(receipt());
    EXPECT_FALSE(valid("sessionTurn", value));
}

TEST(HistoryUserTurn, AQuestionWithItsRunAndNothingOfAnAnswer) {
    EXPECT_TRUE(valid("historyUserTurn", user_turn()));
    json value = user_turn();
    value.erase("runID");
    EXPECT_FALSE(valid("historyUserTurn", value));
    value = user_turn();
    value["text"] = "";
    EXPECT_FALSE(valid("historyUserTurn", value));
    value = user_turn();
    value["usage"] = json::object();
    EXPECT_FALSE(valid("historyUserTurn", value));
    value = user_turn();
    value["responseKind"] = "model";
    EXPECT_FALSE(valid("historyUserTurn", value));
    value = user_turn();
    value["warnings"] = json::array({"slow"});
    EXPECT_FALSE(valid("historyUserTurn", value));
    value["warnings"] = json::array();
    EXPECT_TRUE(valid("historyUserTurn", value));
    value = user_turn();
    value["role"] = "assistant";
    EXPECT_FALSE(valid("historyUserTurn", value));
}

TEST(HistoryAssistantTurn, ExactlyOneAnswerShape) {
    json value = model_answer();
    value["usage"] = {{"inputTokens", 10}};
    value["warnings"] = json::array({"a", "b"});
    EXPECT_TRUE(valid("historyAssistantTurn", value));
    EXPECT_TRUE(valid("historyAssistantTurn", runtime_answer()));

    value = model_answer();
    value["runtimeNotice"] = notice();
    EXPECT_FALSE(valid("historyAssistantTurn", value));
    value = runtime_answer();
    value.erase("runtimeNotice");
    EXPECT_FALSE(valid("historyAssistantTurn", value));
    value = runtime_answer();
    value["usage"] = json::object();
    EXPECT_FALSE(valid("historyAssistantTurn", value));
    value = runtime_answer();
    value["warnings"] = json::array({"w"});
    EXPECT_FALSE(valid("historyAssistantTurn", value));
    value = model_answer();
    value.erase("responseKind");
    EXPECT_FALSE(valid("historyAssistantTurn", value));
    value = model_answer();
    value.erase("runID");
    EXPECT_FALSE(valid("historyAssistantTurn", value));
    value = model_answer();
    value["text"] = "";
    EXPECT_FALSE(valid("historyAssistantTurn", value));
    EXPECT_FALSE(valid("historyAssistantTurn", user_turn()));
}

TEST(WorkspaceMutationReceipt, NullableRevisionsAndSizes) {
    EXPECT_TRUE(valid("workspaceMutationReceipt", receipt()));
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"beforeRevision", nullptr, true},
        {"beforeByteSize", nullptr, true},
        {"beforeByteSize", 2097152, true},
        {"beforeByteSize", 2097153, false},
        {"afterByteSize", -1, false},
        {"afterRevision", std::string(64, 'c'), false},
        {"afterRevision", "sha256:" + std::string(64, 'C'), false},
        {"afterRevision", 5, false},
        {"toolCallId", std::string(1024, 't'), true},
        {"toolCallId", std::string(1025, 't'), false},
        {"path", "", false},
        {"source", "manual", false},
        {"committedAt", nullptr, false},
    };
    for (const Case& c : cases) {
        json value = receipt();
        value[c.key] = c.value;
        EXPECT_EQ(valid("workspaceMutationReceipt", value), c.accepted)
            << c.key << " " << c.value.dump();
    }
    json value = receipt();
    value.erase("afterByteSize");
    EXPECT_FALSE(valid("workspaceMutationReceipt", value));
}

TEST(RuntimeNotice, CategoryPatternAndTerminal) {
    EXPECT_TRUE(valid("runtimeNotice", notice()));
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"category", "with space", false},
        {"category", "", false},
        {"category", std::string(128, 'c'), true},
        {"category", std::string(129, 'c'), false},
        {"reason", "a.b_c-9", true},
        {"terminal", "completed", false},
        {"terminal", "interrupted", true},
        {"recovery",
         {{"resumable", true}, {"durable", true}, {"recommendedAction", "resume"}},
         true},
        {"recovery", json::object(), false},
    };
    for (const Case& c : cases) {
        json value = notice();
        value[c.key] = c.value;
        EXPECT_EQ(valid("runtimeNotice", value), c.accepted) << c.key << " " << c.value.dump();
    }
    EXPECT_TRUE(valid("nonSuccessRunTerminal", "budgetExhausted"));
    EXPECT_FALSE(valid("nonSuccessRunTerminal", "completed"));
}

TEST(SessionLineage, DepthAndTurnIdentifierForms) {
    json lineage = {{"rootSessionId", "s0"},
                    {"parentSessionId", "s1"},
                    {"forkedFromTurnId", "m:0123456789abcdef0123"},
                    {"forkedAt", "2024-05-01T10:00:00Z"},
                    {"depth", 1}};
    EXPECT_TRUE(valid("sessionLineage", lineage));
    lineage["forkedFromTurnId"] = "turn-7";
    EXPECT_TRUE(valid("sessionLineage", lineage));
    lineage["depth"] = 64;
    EXPECT_TRUE(valid("sessionLineage", lineage));
    lineage["depth"] = 65;
    EXPECT_FALSE(valid("sessionLineage", lineage));
    lineage["depth"] = 0;
    EXPECT_FALSE(valid("sessionLineage", lineage));
}

}  // namespace
}  // namespace kesto::contract
