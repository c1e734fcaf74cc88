#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kesto-core/context/failure_texts.h"

namespace kesto::core {
namespace {

using TextsKind = CoreError::Kind;
using models::ModelError;
using protocol::ResponseLanguage;

CoreError make(TextsKind kind, std::string reason = {}, std::optional<ModelError> model = {}) {
    CoreError error;
    error.kind = kind;
    error.reason = std::move(reason);
    error.model = std::move(model);
    return error;
}

struct Case {
    const char* name;
    CoreError error;
    std::string category;
    std::string code;
    std::string english;
};

TEST(FailureTexts, CategoryCodeAndMessageOfEachFailure) {
    const std::string no_answer = "The model returned no usable final answer.";
    const std::string provider = "The model provider request failed.";
    const Case cases[] = {
        {"workspace", make(TextsKind::Workspace), "workspace", "workspace",
         "The project could not be read within the authorized folder."},
        {"active run", make(TextsKind::SessionHasActiveRun), "internal", "internal",
         "This chat already has a running task."},
        {"scope", make(TextsKind::ScopeNotReadable), "context", "invalidScope",
         "The selected code context changed or is no longer valid. Add it again, then retry."},
        {"image", make(TextsKind::InvalidImageInput, "decode"), "context", "invalidImageInput",
         "One or more attached images are invalid or no longer available."},
        {"run cancelled", make(TextsKind::RunCancelled), "cancelled", "cancelled",
         "The run was cancelled."},
        {"budget", make(TextsKind::BudgetExhausted, "wallTime"), "budget", "budgetExhausted",
         "The run reached its configured budget."},
        {"forced exact", make(TextsKind::NoProgress, "forcedFinalizationRejected"), "provider",
         "forcedFinalizationRejected",
         "The model could not finish after repeated tool results stopped adding information."},
        {"forced inside", make(TextsKind::NoProgress, "x forcedFinalizationRejected"), "provider",
         "noProgress",
         "The model could not finish after repeated tool results stopped adding information."},
        {"truncated wins",
         make(TextsKind::FinalResultContract, "remained truncated; no usable final answer"),
         "invalidOutput", "outputTruncated", no_answer},
        {"context too large + uncovered",
         make(TextsKind::FinalResultContract,
              "contextTooLarge: reference was not covered by code read"),
         "uncoveredReference", "contextTooLarge",
         "The conversation context could not be compacted to fit the model context window."},
        {"context too large not first",
         make(TextsKind::FinalResultContract, "x contextTooLarge: y"), "invalidOutput",
         "invalidOutput", no_answer},
        {"context too large no colon", make(TextsKind::FinalResultContract, "contextTooLarge y"),
         "invalidOutput", "invalidOutput", no_answer},
        {"no candidate", make(TextsKind::FinalResultContract, "it did not contain a usable answer"),
         "invalidOutput", "noAnswerCandidate", no_answer},
        {"no self-contained", make(TextsKind::FinalResultContract, "no self-contained reply"),
         "invalidOutput", "noAnswerCandidate", no_answer},
        {"uncovered",
         make(TextsKind::FinalResultContract, "a reference was not covered by code read"),
         "uncoveredReference", "uncoveredReference", no_answer},
        {"model cancelled", make(TextsKind::Model, {}, ModelError::cancelled()), "provider",
         "cancelled", provider},
        {"model http", make(TextsKind::Model, {}, ModelError::http(500, std::nullopt)), "provider",
         "http", provider},
        {"model credential", make(TextsKind::Model, {}, ModelError::missing_credential()),
         "authentication", "missingCredential",
         "The model credential is unavailable or was rejected."},
        {"model rate", make(TextsKind::Model, {}, ModelError::rate_limited(3)), "rateLimit",
         "rateLimited", "The model provider is rate limiting requests."},
        {"model window", make(TextsKind::Model, {}, ModelError::context_window_exceeded(100)),
         "context", "contextWindowExceeded",
         "The model context limit was exceeded after automatic recovery."},
        {"model timeout", make(TextsKind::Model, {}, ModelError::request_timeout()), "provider",
         "requestTimeout",
         "A single model request exceeded its timeout. You can increase Request timeout in Agent "
         "settings before continuing the task."},
        {"model idle", make(TextsKind::Model, {}, ModelError::stream_idle_timeout()), "provider",
         "streamIdleTimeout",
         "The model provider stream stopped sending data before its inactivity timeout."},
        {"store", make(TextsKind::SessionStore), "sessionStore", "sessionStore",
         "The conversation could not be saved."},
        {"host", make(TextsKind::HostService), "internal", "internal",
         "A required host service was unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::error_category(c.error), c.category);
        EXPECT_EQ(util::terminal_failure_code(c.error), c.code);
        EXPECT_EQ(util::safe_error_message(c.error, ResponseLanguage::En), c.english);
    }
}

TEST(FailureTexts, ChineseTextsFollowTheLanguage) {
    EXPECT_EQ(util::safe_error_message(make(TextsKind::Model, {}, ModelError::request_timeout()),
                                       ResponseLanguage::ZhHans),
              "单次模型请求超时。可在 Agent 设置中调高\u201c单次请求超时\u201d后继续任务。");
    EXPECT_EQ(util::safe_error_message(make(TextsKind::RunCancelled), ResponseLanguage::ZhHans),
              "运行已取消。");
    EXPECT_EQ(util::safe_error_message(make(TextsKind::FinalResultContract, "contextTooLarge: 9"),
                                       ResponseLanguage::ZhHans),
              "对话上下文无法压缩到模型的上下文窗口内。");
}

TEST(FailureTexts, StatusHoldsExactlyItsTwoMembers) {
    EXPECT_EQ(util::status("observing", "Reading files").dump(),
              R"({"status":"observing","summary":"Reading files"})");
}

}  // namespace
}  // namespace kesto::core
