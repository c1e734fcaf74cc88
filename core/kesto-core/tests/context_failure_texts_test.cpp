#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kesto-core/context/failure_texts.h"

namespace kesto::core {
namespace {

using TextsKind = CoreError::Kind;
using TextsOutputFailure = CoreError::OutputFailure;
using models::ModelError;
using protocol::ResponseLanguage;

CoreError failure_of(TextsKind kind, std::string reason = {},
                     std::optional<ModelError> model = {}) {
    CoreError error;
    error.kind = kind;
    error.reason = std::move(reason);
    error.model = std::move(model);
    return error;
}

struct FailureTextCase {
    const char* name;
    CoreError error;
    std::string category;
    std::string code;
    std::string english;
};

TEST(FailureTexts, CategoryCodeAndMessageOfEachFailure) {
    const std::string no_answer = "The model returned no usable final answer.";
    const std::string provider = "The model provider request failed.";
    const FailureTextCase cases[] = {
        {"workspace", failure_of(TextsKind::Workspace), "workspace", "workspace",
         "The project could not be read within the authorized folder."},
        {"active run", failure_of(TextsKind::SessionHasActiveRun), "internal", "internal",
         "This chat already has a running task."},
        {"scope", failure_of(TextsKind::ScopeNotReadable), "context", "invalidScope",
         "The selected code context changed or is no longer valid. Add it again, then retry."},
        {"image", failure_of(TextsKind::InvalidImageInput, "decode"), "context",
         "invalidImageInput", "One or more attached images are invalid or no longer available."},
        {"run cancelled", failure_of(TextsKind::RunCancelled), "cancelled", "cancelled",
         "The run was cancelled."},
        {"budget", failure_of(TextsKind::BudgetExhausted, "wallTime"), "budget", "budgetExhausted",
         "The run reached its configured budget."},
        {"no progress", failure_of(TextsKind::NoProgress, "stalled"), "provider", "noProgress",
         "The model could not finish after repeated tool results stopped adding information."},
        // The code travels beside the reason; the reason's words do not choose it.
        {"invalid output whatever its text",
         CoreError::final_result(TextsOutputFailure::Invalid,
                                 "contextTooLarge: remained truncated, did not contain a usable "
                                 "answer"),
         "invalidOutput", "invalidOutput", no_answer},
        {"truncated", CoreError::final_result(TextsOutputFailure::Truncated, "cut"),
         "invalidOutput", "outputTruncated", no_answer},
        {"context too large", CoreError::final_result(TextsOutputFailure::ContextTooLarge, "big"),
         "invalidOutput", "contextTooLarge",
         "The conversation context could not be compacted to fit the model context window."},
        {"no answer candidate",
         CoreError::final_result(TextsOutputFailure::NoAnswerCandidate, "blank"), "invalidOutput",
         "noAnswerCandidate", no_answer},
        {"model cancelled", failure_of(TextsKind::Model, {}, ModelError::cancelled()), "provider",
         "cancelled", provider},
        {"model http", failure_of(TextsKind::Model, {}, ModelError::http(500, std::nullopt)),
         "provider", "http", provider},
        {"model credential", failure_of(TextsKind::Model, {}, ModelError::missing_credential()),
         "authentication", "missingCredential",
         "The model credential is unavailable or was rejected."},
        {"model rate", failure_of(TextsKind::Model, {}, ModelError::rate_limited(3)), "rateLimit",
         "rateLimited", "The model provider is rate limiting requests."},
        {"model window", failure_of(TextsKind::Model, {}, ModelError::context_window_exceeded(100)),
         "context", "contextWindowExceeded",
         "The model context limit was exceeded after automatic recovery."},
        {"model timeout", failure_of(TextsKind::Model, {}, ModelError::request_timeout()),
         "provider", "requestTimeout",
         "A single model request exceeded its timeout. You can increase Request timeout in Agent "
         "settings before continuing the task."},
        {"model idle", failure_of(TextsKind::Model, {}, ModelError::stream_idle_timeout()),
         "provider", "streamIdleTimeout",
         "The model provider stream stopped sending data before its inactivity timeout."},
        {"store", failure_of(TextsKind::SessionStore), "sessionStore", "sessionStore",
         "The conversation could not be saved."},
        {"host", failure_of(TextsKind::HostService), "internal", "internal",
         "A required host service was unavailable."},
    };
    for (const FailureTextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::error_category(c.error), c.category);
        EXPECT_EQ(util::terminal_failure_code(c.error), c.code);
        EXPECT_EQ(util::safe_error_message(c.error, ResponseLanguage::En), c.english);
    }
}

TEST(FailureTexts, ChineseTextsFollowTheLanguage) {
    EXPECT_EQ(
        util::safe_error_message(failure_of(TextsKind::Model, {}, ModelError::request_timeout()),
                                 ResponseLanguage::ZhHans),
        "单次模型请求超时。可在 Agent 设置中调高\u201c单次请求超时\u201d后继续任务。");
    EXPECT_EQ(
        util::safe_error_message(failure_of(TextsKind::RunCancelled), ResponseLanguage::ZhHans),
        "运行已取消。");
    EXPECT_EQ(util::safe_error_message(CoreError::final_result(TextsOutputFailure::ContextTooLarge,
                                                               "contextTooLarge: 9"),
                                       ResponseLanguage::ZhHans),
              "对话上下文无法压缩到模型的上下文窗口内。");
}

TEST(FailureTexts, StatusHoldsExactlyItsTwoMembers) {
    EXPECT_EQ(util::status("observing", "Reading files").dump(),
              R"({"status":"observing","summary":"Reading files"})");
}

}  // namespace
}  // namespace kesto::core
