// The plan tool's checks and the stricter adoption of a stored plan result.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-core/tests/support/json_text.h"
#include "kesto-core/tools/plan.h"

namespace kesto::core {
namespace {

using nlohmann::json;
using testing::parse;
using tools::plan::execute_update_plan;
using tools::plan::plan_from_tool_result;

models::AgentToolCall plan_call(const char* arguments) {
    return {"call-7", "update_plan", parse(arguments)};
}

TEST(UpdatePlan, SubmissionsAreAcceptedOrRefusedByTheFirstFailingCheck) {
    struct Case {
        const char* arguments;
        const char* envelope;  // compact, keys in byte order
    };
    const Case cases[] = {
        // Steps are trimmed; the explanation is not echoed; one item in progress is fine.
        {R"({"explanation":"why","plan":[{"step":"  read the parser ","status":"completed"},
             {"step":"fix\tit","status":"inProgress"},{"step":"test","status":"pending"}]})",
         R"({"ok":true,"value":{"plan":[{"status":"completed","step":"read the parser"},)"
         R"({"status":"inProgress","step":"fix\tit"},{"status":"pending","step":"test"}]}})"},
        // The tool itself takes any number of items, none included.
        {R"({"plan":[]})", R"({"ok":true,"value":{"plan":[]}})"},
        {R"({"plan":[{"step":"only","status":"pending"}]})",
         R"({"ok":true,"value":{"plan":[{"status":"pending","step":"only"}]}})"},
        {R"({"explanation":" \u3000 ","plan":[]})",
         R"({"error":{"code":"invalidArguments","message":"explanation must not be blank."},)"
         R"("ok":false})"},
        {R"({"plan":[{"step":"a","status":"pending"},{"step":"   ","status":"pending"}]})",
         R"({"error":{"code":"invalidArguments","message":"plan item step must not be blank."},)"
         R"("ok":false})"},
        {R"({"plan":[{"step":"a","status":"pending"},{"step":" a ","status":"completed"}]})",
         R"({"error":{"code":"invalidArguments","message":"plan item steps must be unique."},)"
         R"("ok":false})"},
        {R"({"plan":[{"step":"a","status":"inProgress"},{"step":"b","status":"inProgress"}]})",
         R"({"error":{"code":"invalidArguments","message":"plan must contain at most one )"
         R"(inProgress item."},"ok":false})"},
        // A blank step is reported before a second item in progress.
        {R"({"plan":[{"step":"a","status":"inProgress"},{"step":"b","status":"inProgress"},
             {"step":"","status":"pending"}]})",
         R"({"error":{"code":"invalidArguments","message":"plan item step must not be blank."},)"
         R"("ok":false})"},
    };
    for (const Case& c : cases) {
        const auto result = execute_update_plan(plan_call(c.arguments));
        EXPECT_EQ(result.call_id, "call-7");
        EXPECT_EQ(result.tool_name, "update_plan");
        EXPECT_EQ(result.value.dump(), c.envelope) << c.arguments;
    }
}

TEST(UpdatePlan, UnreadableArgumentsCarryTheReadersMessage) {
    for (const char* arguments : {R"({})", R"({"plan":[{"step":"a","status":"done"}]})",
                                  R"({"plan":[],"extra":1})", R"([])"}) {
        const auto result = execute_update_plan(plan_call(arguments));
        ASSERT_EQ(result.value["ok"], false) << arguments;
        EXPECT_EQ(result.value["error"]["code"], "invalidArguments");
        const std::string message = result.value["error"]["message"];
        EXPECT_TRUE(message.starts_with("Invalid arguments: ") && message.ends_with("."))
            << message;
    }
}

json envelope_with(json plan) {
    return {{"ok", true}, {"value", {{"plan", std::move(plan)}}}};
}

json plan_item(std::string step, const char* status = "pending") {
    return {{"status", status}, {"step", std::move(step)}};
}

TEST(PlanFromToolResult, AdoptsOnlyPlansThatMeetEveryRule) {
    const std::string long_step(240, 'x');
    // 240 characters of two bytes each are still 240 characters.
    std::string wide_step;
    for (int i = 0; i < 240; ++i) wide_step += "\xC3\xA9";
    struct Case {
        const char* name;
        json envelope;
        bool adopted;
    };
    const Case cases[] = {
        {"three items",
         envelope_with({plan_item("a"), plan_item("b", "inProgress"), plan_item("c", "completed")}),
         true},
        {"six items, long steps",
         envelope_with({plan_item("a"), plan_item("b"), plan_item("c"), plan_item("d"),
                        plan_item(long_step), plan_item(wide_step)}),
         true},
        {"two items", envelope_with({plan_item("a"), plan_item("b")}), false},
        {"seven items",
         envelope_with({plan_item("a"), plan_item("b"), plan_item("c"), plan_item("d"),
                        plan_item("e"), plan_item("f"), plan_item("g")}),
         false},
        {"step of 241 characters",
         envelope_with({plan_item("a"), plan_item("b"), plan_item(long_step + "y")}), false},
        {"trailing space", envelope_with({plan_item("a"), plan_item("b"), plan_item("c ")}), false},
        {"empty step", envelope_with({plan_item("a"), plan_item("b"), plan_item("")}), false},
        {"repeated step",
         envelope_with({plan_item("a"), plan_item("b"), plan_item("a", "completed")}), false},
        {"two in progress",
         envelope_with(
             {plan_item("a", "inProgress"), plan_item("b"), plan_item("c", "inProgress")}),
         false},
        {"unknown status", envelope_with({plan_item("a"), plan_item("b"), plan_item("c", "done")}),
         false},
        {"third member",
         envelope_with(
             {plan_item("a"), plan_item("b"), {{"note", 1}, {"status", "pending"}, {"step", "c"}}}),
         false},
        {"step not a string",
         envelope_with({plan_item("a"), plan_item("b"), {{"status", "pending"}, {"step", 3}}}),
         false},
        {"failed envelope",
         {{"ok", false}, {"value", {{"plan", {plan_item("a"), plan_item("b"), plan_item("c")}}}}},
         false},
        {"ok not a boolean",
         {{"ok", 1}, {"value", {{"plan", {plan_item("a"), plan_item("b"), plan_item("c")}}}}},
         false},
        {"no value", {{"ok", true}}, false},
        {"not an object", json::array(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan_from_tool_result(c.envelope).has_value(), c.adopted) << c.name;
    }
}

TEST(PlanFromToolResult, AnAcceptedSubmissionIsReadBackInOrder) {
    const auto result = execute_update_plan(plan_call(
        R"({"plan":[{"step":" one","status":"completed"},{"step":"two","status":"inProgress"},
            {"step":"three","status":"pending"}]})"));
    auto with_meta = result.value;
    with_meta["meta"] = {{"message", "a note the commit added"}};
    const auto plan = plan_from_tool_result(with_meta);
    ASSERT_TRUE(plan);
    const std::vector<models::RunPlanItem> expected = {
        {"one", models::RunPlanItemStatus::Completed},
        {"two", models::RunPlanItemStatus::InProgress},
        {"three", models::RunPlanItemStatus::Pending},
    };
    EXPECT_EQ(*plan, expected);
}

}  // namespace
}  // namespace kesto::core
