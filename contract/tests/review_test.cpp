// Review findings, their locations and dispositions, the review request parameters and the
// changed-finding payload.

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;
using test_support::valid;

json finding() {
    return {{"id", "f-1"},
            {"responseId", "m:0123456789abcdef0123"},
            {"runId", "run-1"},
            {"title", "Unchecked index"},
            {"excerpt", "items[i]"},
            {"locations", json::array({{{"path", "src/a.rs"}, {"startLine", 3}}})},
            {"context", json::array()},
            {"disposition", "pending"},
            {"reason", ""},
            {"revision", 1},
            {"active", true}};
}

TEST(ReviewLocation, NullableLinesWithoutOrdering) {
    EXPECT_TRUE(valid("reviewLocation", json{{"path", "a"}}));
    EXPECT_TRUE(valid("reviewLocation", json{{"path", "a"}, {"startLine", nullptr}}));
    EXPECT_TRUE(valid("reviewLocation", json{{"path", "a"}, {"startLine", 9}, {"endLine", 3}}));
    EXPECT_FALSE(valid("reviewLocation", json{{"path", "a"}, {"startLine", 0}}));
    EXPECT_FALSE(valid("reviewLocation", json{{"path", "a"}, {"endLine", 2.5}}));
    EXPECT_FALSE(valid("reviewLocation", json{{"path", ""}}));
    EXPECT_FALSE(valid("reviewLocation", json{{"path", "a"}, {"column", 1}}));
}

TEST(ReviewParams, ListRecordAndUpdate) {
    const json list = {{"workspaceId", "w"}, {"sessionId", "s"}, {"offset", 128}, {"limit", 50}};
    EXPECT_TRUE(valid("reviewListParams", list));
    for (const auto& [key, value] : {std::pair<const char*, json>{"offset", 129},
                                     {"limit", 0},
                                     {"limit", 51},
                                     {"offset", -1}}) {
        json changed = list;
        changed[key] = value;
        EXPECT_FALSE(valid("reviewListParams", changed)) << key << " " << value.dump();
    }

    json record = {{"workspaceId", "w"},        {"sessionId", "s"}, {"requestId", "r"},
                   {"responseId", "turn-2"},    {"title", "t"},     {"excerpt", "e"},
                   {"locations", json::array()}};
    EXPECT_TRUE(valid("reviewRecordParams", record));
    record["locations"] = json::array();
    for (int i = 0; i < 17; ++i) record["locations"].push_back({{"path", "a"}});
    EXPECT_FALSE(valid("reviewRecordParams", record));
    record["locations"] = json::array();
    record["title"] = "";
    EXPECT_FALSE(valid("reviewRecordParams", record));

    json update = {{"workspaceId", "w"}, {"sessionId", "s"},      {"requestId", "r"},
                   {"findingId", "f"},   {"expectedRevision", 1}, {"disposition", "falsePositive"},
                   {"reason", ""}};
    EXPECT_TRUE(valid("reviewUpdateParams", update));
    update["expectedRevision"] = 0;
    EXPECT_FALSE(valid("reviewUpdateParams", update));
    update["expectedRevision"] = 2;
    update["disposition"] = "resolved";
    EXPECT_FALSE(valid("reviewUpdateParams", update));
}

TEST(ReviewFinding, ContextIsALimitedListOfObjects) {
    EXPECT_TRUE(valid("reviewFinding", finding()));
    json value = finding();
    for (int i = 0; i < 16; ++i) value["context"].push_back({{"anything", i}});
    EXPECT_TRUE(valid("reviewFinding", value));
    value["context"].push_back(json::object());
    EXPECT_FALSE(valid("reviewFinding", value));
    value["context"] = json::array({json::array()});
    EXPECT_FALSE(valid("reviewFinding", value));

    value = finding();
    value["responseId"] = "m:0123456789ABCDEF0123";
    EXPECT_FALSE(valid("reviewFinding", value));
    value = finding();
    value.erase("active");
    EXPECT_FALSE(valid("reviewFinding", value));
}

TEST(ReviewChangedPayload, DigestAndFinding) {
    json payload = {{"requestId", "r"},
                    {"digest", std::string(64, 'a')},
                    {"finding", finding()},
                    {"sequence", 0}};
    EXPECT_TRUE(valid("reviewChangedPayload", payload));
    payload["digest"] = std::string(64, 'A');
    EXPECT_FALSE(valid("reviewChangedPayload", payload));
    payload["digest"] = "sha256:" + std::string(64, 'a');
    EXPECT_FALSE(valid("reviewChangedPayload", payload));
    payload["digest"] = std::string(64, 'a');
    payload["finding"].erase("active");
    EXPECT_FALSE(valid("reviewChangedPayload", payload));
}

}  // namespace
}  // namespace kesto::contract
