// The saved activity trace of a finished run and one page of review findings.

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "editor_fixtures.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using namespace fixtures;
using test_support::valid;

json narration() {
    return {{"kind", "narration"}, {"id", "n1"}, {"modelTurn", 1}, {"text", "Reading the parser."}};
}

json tool_step() {
    return {{"kind", "tool"},
            {"id", "t1"},
            {"modelTurn", 2},
            {"state", "completed"},
            {"toolName", "read_file"},
            {"activity", {{"action", "read"}, {"targets", json::array({{{"path", "a.rs"}}})}}}};
}

json trace(json items, json plan = json::array()) {
    return {{"runId", "run-1"},
            {"plan", std::move(plan)},
            {"items", std::move(items)},
            {"omittedItemCount", 0}};
}

json activity_finding(int index) {
    return {{"id", "f-" + std::to_string(index)},
            {"responseId", "m:0123456789abcdef0123"},
            {"runId", "run-1"},
            {"title", "Unchecked index"},
            {"excerpt", "items[i]"},
            {"locations", json::array()},
            {"context", json::array()},
            {"disposition", "pending"},
            {"reason", ""},
            {"revision", 1},
            {"active", true}};
}

json page(int findings, json total, json next_offset) {
    json list = json::array();
    for (int i = 0; i < findings; ++i) list.push_back(activity_finding(i));
    return {
        {"findings", list}, {"total", std::move(total)}, {"nextOffset", std::move(next_offset)}};
}

TEST(RunActivityItem, NarrationAndToolRules) {
    EXPECT_TRUE(valid("runActivityItem", narration()));
    EXPECT_TRUE(valid("runActivityItem", tool_step()));

    json value = narration();
    value["activity"] = tool_step()["activity"];
    EXPECT_FALSE(valid("runActivityItem", value));  // although the activity itself is valid
    value = narration();
    value.erase("text");
    EXPECT_FALSE(valid("runActivityItem", value));
    value = narration();
    value["state"] = "completed";  // a narration may carry the tool keys, only not an activity
    EXPECT_TRUE(valid("runActivityItem", value));

    for (const char* key : {"activity", "state", "toolName"}) {
        value = tool_step();
        value.erase(key);
        EXPECT_FALSE(valid("runActivityItem", value)) << key;
    }
    value = tool_step();
    value["text"] = "Found it.";
    value["timestamp"] = "2024-05-01T10:00:00Z";
    value["elapsedMs"] = 0;
    value["detail"] = "";
    EXPECT_TRUE(valid("runActivityItem", value));
    value = tool_step();
    value["activity"]["targets"][0]["path"] = 1;
    EXPECT_FALSE(valid("runActivityItem", value));
}

TEST(RunActivityItem, Keys) {
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"kind", "thought", false},
        {"kind", "Tool", false},
        {"state", "running", false},
        {"state", "incomplete", true},
        {"state", "failed", true},
        {"modelTurn", 0, false},
        {"modelTurn", 3.0, true},
        {"id", scalars(256), true},
        {"id", scalars(257), false},
        {"id", "", false},
        {"text", "", false},
        {"toolName", scalars(129), false},
        {"detail", scalars(1200), true},
        {"detail", scalars(1201), false},
        {"elapsedMs", -1, false},
        {"elapsedMs", 18446744073709551616.0, false},
        {"timestamp", "2024-02-29T12:00:00Z", true},
        {"timestamp", "2023-02-29T12:00:00Z", false},
        {"timestamp", "2016-12-31T23:59:60Z", true},
        {"timestamp", "2016-12-31T12:00:60Z", false},
        {"timestamp", nullptr, false},
        {"summary", "s", false},
    };
    for (const Case& c : cases) {
        json value = tool_step();
        value[c.key] = c.value;
        EXPECT_EQ(valid("runActivityItem", value), c.accepted)
            << c.key << " " << c.value.dump().substr(0, 40);
    }
}

TEST(RunActivityReadResult, CountsAndDates) {
    EXPECT_TRUE(valid("runActivityReadResult", trace(json::array())));
    json items = json::array();
    for (int i = 0; i < 400; ++i) items.push_back(i % 2 == 0 ? narration() : tool_step());
    EXPECT_TRUE(valid("runActivityReadResult", trace(items)));
    items.push_back(narration());
    EXPECT_FALSE(valid("runActivityReadResult", trace(items)));

    json plan = json::array();
    for (int i = 0; i < 6; ++i) plan.push_back({{"step", "s"}, {"status", "pending"}});
    EXPECT_TRUE(valid("runActivityReadResult", trace(json::array(), plan)));
    plan.push_back({{"step", "s"}, {"status", "pending"}});
    EXPECT_FALSE(valid("runActivityReadResult", trace(json::array(), plan)));
    EXPECT_FALSE(valid("runActivityReadResult",
                       trace(json::array(), json::array({{{"step", "s"}, {"status", "done"}}}))));

    // One bad item refuses the whole trace.
    json bad_item = narration();
    bad_item["kind"] = "thought";
    EXPECT_FALSE(valid("runActivityReadResult", trace(json::array({narration(), bad_item}))));

    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"completedAt", "2024-02-30T10:00:00Z", false},
        {"completedAt", "2024-02-29T10:00:00Z", true},
        {"completedAt", "2017-01-01T00:59:60+01:00", true},
        {"startedAt", "2016-12-31T23:59:60+01:00", false},
        {"startedAt", "2024-01-01T00:00:00", false},
        {"runId", scalars(101), false},
        {"runId", "..", false},
        {"omittedItemCount", -1, false},
        {"omittedItemCount", 12.0, true},
        {"language", "en", false},
    };
    for (const Case& c : cases) {
        json value = trace(json::array());
        value[c.key] = c.value;
        EXPECT_EQ(valid("runActivityReadResult", value), c.accepted)
            << c.key << " " << c.value.dump().substr(0, 40);
    }
    json without = trace(json::array());
    without.erase("omittedItemCount");
    EXPECT_FALSE(valid("runActivityReadResult", without));
}

TEST(ReviewPage, FindingsTotalAndNextOffset) {
    EXPECT_TRUE(valid("reviewPage", page(0, 0, nullptr)));
    EXPECT_TRUE(valid("reviewPage", page(50, 128, 50)));
    EXPECT_FALSE(valid("reviewPage", page(51, 128, nullptr)));
    EXPECT_FALSE(valid("reviewPage", page(1, 129, nullptr)));
    EXPECT_TRUE(valid("reviewPage", page(1, 1, 128)));
    EXPECT_FALSE(valid("reviewPage", page(1, 1, 129)));
    EXPECT_FALSE(valid("reviewPage", page(1, 1, -1)));
    EXPECT_FALSE(valid("reviewPage", page(1, 1, 1.5)));
    EXPECT_FALSE(valid("reviewPage", page(1, nullptr, nullptr)));
    json value = page(2, 2, nullptr);
    value["findings"][1].erase("active");
    EXPECT_FALSE(valid("reviewPage", value));
    value = page(0, 0, nullptr);
    value.erase("nextOffset");
    EXPECT_FALSE(valid("reviewPage", value));
}

}  // namespace
}  // namespace kesto::contract
