// The checkpoint draft and plan item readers: shapes and types only, unknown keys refused by the
// draft and skipped by a plan item.

#include <gtest/gtest.h>

#include <string>

#include "kesto-core/models/checkpoint_draft.h"
#include "kesto-core/models/plan_items.h"
#include "kesto-core/tests/support/json_text.h"

namespace kesto::core {
namespace {

using models::RunPlanItem;
using models::RunPlanItemStatus;
using testing::parse;

const char* const kEmptyDraft =
    R"({"objective":{"text":"","sourceMessageIds":[]},"userConstraints":[],"decisions":[],)"
    R"("rejectedAlternatives":[],"completedWork":[],"openQuestions":[],"nextActions":[]})";

TEST(CheckpointDraftReader, ReadsObjectAndArrayForms) {
    auto empty = SemanticCheckpointDraftV1::from_value(parse(kEmptyDraft));
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_EQ(*empty, SemanticCheckpointDraftV1{});

    auto full = SemanticCheckpointDraftV1::from_value(parse(R"({
        "objective": {"text": "ship", "sourceMessageIds": ["m1"]},
        "userConstraints": [["keep api", ["m2"]]],
        "decisions": [{"text": "use x", "status": "whatever", "sourceMessageIds": []}],
        "rejectedAlternatives": [{"text": "y", "reason": "slow", "sourceMessageIds": ["m3", "m4"]}],
        "completedWork": [], "openQuestions": [{"text": "q", "sourceMessageIds": []}],
        "nextActions": [{"text": "n", "sourceMessageIds": []}]})"));
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->objective.source_message_ids, std::vector<std::string>{"m1"});
    EXPECT_EQ(full->user_constraints.at(0).text, "keep api");
    EXPECT_EQ(full->decisions.at(0).status, "whatever");
    EXPECT_EQ(full->rejected_alternatives.at(0).source_message_ids.size(), 2u);

    auto positional = SemanticCheckpointDraftV1::from_value(
        parse(R"([{"text":"","sourceMessageIds":[]},[],[],[],[],[],[]])"));
    ASSERT_TRUE(positional.has_value()) << positional.error().message;
    EXPECT_EQ(*positional, *empty);
}

TEST(CheckpointDraftReader, Refusals) {
    struct Case {
        const char* text;
        const char* contains;
    };
    const std::string extra = std::string(kEmptyDraft).insert(1, R"("zeta":1,)");
    const std::string missing_next = R"({"objective":{"text":"","sourceMessageIds":[]},)"
                                     R"("userConstraints":[],"decisions":[],)"
                                     R"("rejectedAlternatives":[],"completedWork":[],)"
                                     R"("openQuestions":[]})";
    const std::string bad_decision =
        R"({"objective":{"text":"","sourceMessageIds":[]},"userConstraints":[],)"
        R"("decisions":[{"text":"a","status":"b","sourceMessageIds":[],"why":"c"}],)"
        R"("rejectedAlternatives":[],"completedWork":[],"openQuestions":[],"nextActions":[]})";
    const std::string decisions_object =
        std::string(kEmptyDraft)
            .replace(std::string(kEmptyDraft).find(R"("decisions":[])"), 14, R"("decisions":{})");
    const std::string numeric_id =
        std::string(kEmptyDraft)
            .replace(std::string(kEmptyDraft).find(R"("sourceMessageIds":[])"), 21,
                     R"("sourceMessageIds":["a",3])");
    const Case cases[] = {
        {extra.c_str(), "unknown field `zeta`"},
        {R"({"zeta":1})", "unknown field"},
        // An unknown key wins over a missing field.
        {R"({"nextActions":[],"zz":0})", "unknown field `zz`"},
        {bad_decision.c_str(), "unknown field `why`"},
        {missing_next.c_str(), "missing field `nextActions`"},
        {decisions_object.c_str(), "invalid type: map, expected a sequence"},
        {numeric_id.c_str(), "invalid type"},
        {R"([{"text":"","sourceMessageIds":[]},[],[],[],[],[]])", "invalid length 6"},
        {R"([{"text":"","sourceMessageIds":[]},[],[],[],[],[],[],[]])", "fewer elements"},
        {"\"draft\"", "invalid type"},
        {"null", "invalid type"},
    };
    for (const auto& c : cases) {
        auto read = SemanticCheckpointDraftV1::from_value(parse(c.text));
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_NE(read.error().message.find(c.contains), std::string::npos)
            << c.text << " -> " << read.error().message;
    }
    // Only the unknown-key refusals say "unknown field": the compaction step tells them apart.
    auto missing = SemanticCheckpointDraftV1::from_value(parse(missing_next.c_str()));
    EXPECT_EQ(missing.error().message.find("unknown field"), std::string::npos);
}

TEST(CheckpointDraftReader, ItemListsStopAtTheFirstBadElement) {
    auto decisions = checkpoint_decisions_from_value(
        parse(R"([{"text":"a","status":"s","sourceMessageIds":[]},["b","s",[]]])"));
    ASSERT_TRUE(decisions.has_value()) << decisions.error().message;
    EXPECT_EQ(decisions->at(1).text, "b");
    EXPECT_FALSE(
        checkpoint_source_items_from_value(
            parse(R"([{"text":"a","sourceMessageIds":[]},{"text":1,"sourceMessageIds":[]}])"))
            .has_value());
    EXPECT_FALSE(checkpoint_rejected_alternatives_from_value(parse("{}")).has_value());
}

TEST(PlanItemReader, Items) {
    struct Case {
        const char* text;
        std::optional<RunPlanItem> expected;
    };
    const Case cases[] = {
        {R"({"step":"a","status":"inProgress","note":1})",
         RunPlanItem{"a", RunPlanItemStatus::InProgress}},
        {R"(["b","pending"])", RunPlanItem{"b", RunPlanItemStatus::Pending}},
        {R"({"step":"c","status":{"completed":null}})",
         RunPlanItem{"c", RunPlanItemStatus::Completed}},
        {R"({"step":"a"})", std::nullopt},
        {R"(["b"])", std::nullopt},
        {R"(["b","pending",1])", std::nullopt},
        {R"({"step":"a","status":"InProgress"})", std::nullopt},
        {R"({"step":"a","status":"in_progress"})", std::nullopt},
        {R"({"step":"a","status":{"completed":1}})", std::nullopt},
        {R"({"step":"a","status":{}})", std::nullopt},
        {R"({"step":"a","status":{"completed":null,"pending":null}})", std::nullopt},
        {R"({"step":"a","status":3})", std::nullopt},
        {R"({"step":7,"status":"pending"})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = plan_item_from_value(parse(c.text));
        if (c.expected) {
            ASSERT_TRUE(read.has_value()) << c.text << " -> " << read.error().message;
            EXPECT_EQ(*read, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(read.has_value()) << c.text;
        }
    }
    auto unknown = plan_item_status_from_value(parse(R"("done")"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().message.find("`pending`, `inProgress`, `completed`"),
              std::string::npos)
        << unknown.error().message;
}

TEST(PlanItemReader, ListOfTheAcceptedPlan) {
    auto envelope = parse(
        R"({"ok":true,"value":{"plan":[{"step":"a","status":"completed"},{"step":"b","status":"pending"}]}})");
    auto plan = plan_items_from_value(envelope.at(nlohmann::json::json_pointer("/value/plan")));
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(*plan, (std::vector<RunPlanItem>{{"a", RunPlanItemStatus::Completed},
                                               {"b", RunPlanItemStatus::Pending}}));
    EXPECT_FALSE(plan_items_from_value(parse(R"([{"step":"a","status":"pending"},{"step":"b"}])"))
                     .has_value());
    EXPECT_FALSE(plan_items_from_value(parse(R"({"step":"a","status":"pending"})")).has_value());
}

}  // namespace
}  // namespace kesto::core
