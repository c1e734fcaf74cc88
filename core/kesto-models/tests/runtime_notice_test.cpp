#include "kesto-models/runtime_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kesto-support/json_reader.h"

namespace kesto::models {
namespace {

support::Expected<RuntimeNoticeMetadata, support::JsonReadError> notice_read(
    std::string_view json) {
    auto value = support::parse_json(json);
    EXPECT_TRUE(value) << json;
    return RuntimeNoticeMetadata::deserialize(std::move(*value));
}

std::string notice_compact(const RuntimeNoticeMetadata& notice) {
    std::string out;
    notice.serialize(out);
    return out;
}

TEST(RuntimeNoticeCodec, WritesOnlyWhatIsPresentAndReadsItBack) {
    struct Case {
        RuntimeNoticeMetadata notice;
        std::string_view text;
    };
    const Case cases[] = {
        {{"r", "cancelled", "runtime", "userCancelled", std::nullopt},
         R"({"runId":"r","terminal":"cancelled","category":"runtime","reason":"userCancelled"})"},
        {{"r", "failed", "context", "x",
          RuntimeRecoveryMetadata{false, true, RuntimeRecoveryAction::StartOver, std::nullopt}},
         R"({"runId":"r","terminal":"failed","category":"context","reason":"x","recovery":)"
         R"({"resumable":false,"durable":true,"recommendedAction":"startOver"}})"},
        {{"r", "interrupted", "runtime", "wallTime",
          RuntimeRecoveryMetadata{true, true, RuntimeRecoveryAction::Resume,
                                  RuntimeRecoveryProgress{}}},
         R"({"runId":"r","terminal":"interrupted","category":"runtime","reason":"wallTime",)"
         R"("recovery":{"resumable":true,"durable":true,"recommendedAction":"resume",)"
         R"("progress":{}}})"},
        {{"r", "budgetExhausted", "runtime", "b",
          RuntimeRecoveryMetadata{true, false, RuntimeRecoveryAction::Continue,
                                  RuntimeRecoveryProgress{18446744073709551615u, 3, 0}}},
         R"({"runId":"r","terminal":"budgetExhausted","category":"runtime","reason":"b",)"
         R"("recovery":{"resumable":true,"durable":false,"recommendedAction":"continue",)"
         R"("progress":{"elapsedMs":18446744073709551615,"modelTurns":3,"completedToolCalls":0}}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(notice_compact(c.notice), c.text);
        auto back = notice_read(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().display();
        EXPECT_EQ(*back, c.notice);
    }
    // The terminal state's "recovery" value: same keys, same omissions.
    EXPECT_EQ(cases[2].notice.recovery->to_json_value().dump(),
              R"({"durable":true,"progress":{},"recommendedAction":"resume","resumable":true})");

    auto nulls =
        notice_read(R"({"runId":"r","terminal":"t","category":"c","reason":"x","recovery":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->recovery);
    // Array form: trailing optional members may be left off.
    auto positional = notice_read(R"(["r","t","c","x",[true,false,"retryCore",[5]]])");
    ASSERT_TRUE(positional) << positional.error().display();
    EXPECT_EQ(positional->recovery->recommended_action, RuntimeRecoveryAction::RetryCore);
    EXPECT_EQ(positional->recovery->progress->elapsed_ms, 5u);
    EXPECT_FALSE(positional->recovery->progress->model_turns);
}

TEST(RuntimeNoticeCodec, EveryActionSpellingReadsBack) {
    const std::string_view spellings[] = {"continue",  "resume",          "openProviderSettings",
                                          "retryCore", "reopenWorkspace", "adjustSettings",
                                          "startOver"};
    for (std::size_t i = 0; i < std::size(spellings); ++i) {
        auto notice =
            notice_read(R"({"runId":"r","terminal":"t","category":"c","reason":"x","recovery":)"
                        R"({"resumable":true,"durable":true,"recommendedAction":")" +
                        std::string(spellings[i]) + "\"}}");
        ASSERT_TRUE(notice) << spellings[i];
        EXPECT_EQ(notice->recovery->recommended_action, static_cast<RuntimeRecoveryAction>(i));
        EXPECT_NE(notice_compact(*notice).find("\"" + std::string(spellings[i]) + "\""),
                  std::string::npos);
    }
}

TEST(RuntimeNoticeCodec, FaultTexts) {
    const std::string head = R"({"runId":"r","terminal":"t","category":"c","reason":"x",)";
    auto with_recovery = [&](std::string_view recovery) {
        return head + R"("recovery":)" + std::string(recovery) + "}";
    };
    struct Case {
        std::string json;
        std::string_view fault;
    };
    const Case cases[] = {
        {R"({"runId":"r","terminal":"t","category":"c"})", "missing field `reason`"},
        {head + R"("note":1})",
         "unknown field `note`, expected one of `runId`, `terminal`, `category`, `reason`, "
         "`recovery`"},
        {with_recovery(R"({"resumable":1,"durable":true,"recommendedAction":"resume"})"),
         "invalid type: integer `1`, expected a boolean"},
        {with_recovery(R"({"resumable":true,"durable":true,"recommendedAction":"retry"})"),
         "unknown variant `retry`, expected one of `continue`, `resume`, `openProviderSettings`, "
         "`retryCore`, `reopenWorkspace`, `adjustSettings`, `startOver`"},
        {with_recovery(R"({"resumable":true,"durable":true,"recommendedAction":"resume","x":0})"),
         "unknown field `x`, expected one of `resumable`, `durable`, `recommendedAction`, "
         "`progress`"},
        {with_recovery(R"({"resumable":true,"durable":true,"recommendedAction":"resume",)"
                       R"("progress":{"modelTurns":4294967296}})"),
         "invalid value: integer `4294967296`, expected u32"},
        {with_recovery(R"({"resumable":true,"durable":true,"recommendedAction":"resume",)"
                       R"("progress":{"elapsedMs":-1}})"),
         "invalid value: integer `-1`, expected u64"},
        {with_recovery(R"({"resumable":true,"durable":true,"recommendedAction":"resume",)"
                       R"("progress":{"elapsedMs":1.5}})"),
         "invalid type: floating point `1.5`, expected u64"},
        {with_recovery(R"({"resumable":true,"durable":true,"recommendedAction":"resume",)"
                       R"("progress":{"turns":1}})"),
         "unknown field `turns`, expected one of `elapsedMs`, `modelTurns`, `completedToolCalls`"},
        {R"(["r","t","c"])",
         "invalid length 3, expected struct RuntimeNoticeMetadata with 5 elements"},
    };
    for (const auto& c : cases) {
        auto result = notice_read(c.json);
        ASSERT_FALSE(result) << c.json;
        EXPECT_EQ(result.error().display(), c.fault) << c.json;
    }
}

}  // namespace
}  // namespace kesto::models
