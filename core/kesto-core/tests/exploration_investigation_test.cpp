#include <gtest/gtest.h>

#include <string>

#include "kesto-core/exploration/investigation.h"

namespace kesto::core {
namespace {

using exploration::kResultBound;
using nlohmann::json;

json args(json summary, json question, json paths = json::array()) {
    return json{{"summary", std::move(summary)},
                {"question", std::move(question)},
                {"startingPaths", std::move(paths)}};
}

TEST(Investigation, ArgumentChecks) {
    const struct {
        const char* name;
        json arguments;
        bool accepted;
    } cases[] = {
        {"plain", args("Find the parser", "Where is it?", {"a/b", ".", "a/./b"}), true},
        {"no paths given", json{{"summary", "s"}, {"question", "q"}}, true},
        {"tab in summary", args("a\tb", "q"), false},
        {"line break in summary", args("a\nb", "q"), false},
        {"DEL in summary", args("a\u007fb", "q"), false},
        {"C1 control in summary", args("a\u0085b", "q"), false},
        {"summary of spaces", args("   ", "q"), false},
        {"question of spaces", args("s", " \u3000 "), false},
        {"empty path", args("s", "q", {""}), false},
        {"absolute path", args("s", "q", {"/a"}), false},
        {"doubled slash", args("s", "q", {"a//b"}), false},
        {"trailing slash", args("s", "q", {"a/"}), false},
        {"parent segment", args("s", "q", {"a/../b"}), false},
        {"backslash", args("s", "q", {"a\\b"}), false},
        {"unknown member", json{{"summary", "s"}, {"question", "q"}, {"x", 1}}, false},
        {"not an object", json("s"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = exploration::investigation(c.arguments);
        EXPECT_EQ(read.has_value(), c.accepted);
        if (!read) {
            EXPECT_EQ(read.error(), "invalidArguments");
        }
    }
    const auto read = exploration::investigation(args("s", "q", {"src"}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->starting_paths, std::vector<std::string>{"src"});
}

TEST(Investigation, EnvelopesCarryOkOnlyForACompletedChild) {
    const models::AgentToolCall call{"call-1", "delegate_investigation", json::object()};
    const auto rejection = exploration::rejected(call, "queueFull");
    EXPECT_EQ(rejection.call_id, "call-1");
    EXPECT_EQ(rejection.tool_name, "delegate_investigation");
    EXPECT_EQ(
        rejection.value.dump(),
        R"({"ok":false,"value":{"childId":null,"readLocations":[],"reason":"queueFull",)"
        R"("stats":{},"status":"rejected","summary":"","truncation":{"readLocationsOmitted":0,)"
        R"("summary":false}}})");
    EXPECT_EQ(exploration::executed(call, json{{"status", "completed"}}).value.at("ok"), true);
    const auto timed_out = exploration::executed(call, json{{"status", "timeout"}});
    EXPECT_EQ(timed_out.value.at("ok"), false);
    EXPECT_FALSE(timed_out.value.contains("error"));
    EXPECT_EQ(timed_out.value.at("value").at("status"), "timeout");
}

// A completed result whose envelope is exactly `size` bytes, with `locations` read locations.
json result_of_size(std::size_t size, std::size_t locations, std::string filler = "x") {
    json result{{"childId", "child_1"},
                {"readLocations", json::array()},
                {"reason", nullptr},
                {"stats", {{"elapsedMs", 5}, {"toolCalls", 2}}},
                {"status", "completed"},
                {"summary", ""},
                {"truncation", {{"readLocationsOmitted", 0}, {"summary", false}}}};
    for (std::size_t i = 0; i < locations; ++i) {
        result["readLocations"].push_back({{"path", "src/file" + std::to_string(i) + ".cpp"},
                                           {"range", {{"endLine", 9}, {"startLine", 1}}},
                                           {"revision", "sha256:0"}});
    }
    // Neither filler character is escaped, so each adds its own bytes.
    const std::size_t base = exploration::envelope_size(result);
    std::string summary;
    for (std::size_t n = (size - base) / filler.size(); n > 0; --n) summary += filler;
    summary.append(size - base - summary.size(), 'y');
    result["summary"] = summary;
    return result;
}

TEST(Investigation, BoundDropsReadLocationsFromTheEndFirst) {
    json exact = result_of_size(kResultBound, 3);
    ASSERT_EQ(exploration::envelope_size(exact), kResultBound);
    const json before = exact;
    exploration::bound_result(exact);
    EXPECT_TRUE(exact == before);

    json over = result_of_size(kResultBound + 1, 3);
    ASSERT_EQ(exploration::envelope_size(over), kResultBound + 1);
    const json unbounded = over;
    exploration::bound_result(over);
    EXPECT_EQ(over.at("readLocations").size(), 2u);
    EXPECT_EQ(over.at("readLocations").back().at("path"), "src/file1.cpp");
    EXPECT_EQ(over.at("truncation").at("readLocationsOmitted"), 1);
    EXPECT_EQ(over.at("status"), "completed");
    EXPECT_TRUE(over.at("reason").is_null());
    EXPECT_EQ(over.at("truncation").at("summary"), false);
    EXPECT_TRUE(over.at("summary") == unbounded.at("summary"));
}

TEST(Investigation, BoundCutsTheSummaryWhenLocationsAreNotEnough) {
    // Two-byte characters: a cut never splits one.
    json result = result_of_size(kResultBound + 5'000, 0, "é");
    exploration::bound_result(result);
    EXPECT_LE(exploration::envelope_size(result), kResultBound);
    EXPECT_GE(exploration::envelope_size(result), kResultBound - 1);
    EXPECT_EQ(result.at("status"), "incomplete");
    EXPECT_EQ(result.at("reason"), "truncated");
    EXPECT_EQ(result.at("truncation").at("summary"), true);
    const std::string summary = result.at("summary");
    EXPECT_EQ(summary.size() % 2, 0u);
    EXPECT_EQ(summary.find("y"), std::string::npos);

    // A reason already set stays; a summary that is not a text becomes empty; a missing
    // truncation object is created.
    json odd{{"status", "failed"},
             {"reason", "timeout"},
             {"summary", 7},
             {"readLocations", "none"},
             {"stats", {{"blob", std::string(kResultBound, 'z')}}}};
    exploration::bound_result(odd);
    EXPECT_EQ(odd.at("reason"), "timeout");
    EXPECT_EQ(odd.at("status"), "incomplete");
    EXPECT_EQ(odd.at("summary"), "");
    EXPECT_EQ(odd.at("truncation").at("summary"), true);
}

}  // namespace
}  // namespace kesto::core
