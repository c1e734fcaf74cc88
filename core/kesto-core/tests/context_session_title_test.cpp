#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kesto-core/context/session_title.h"
#include "kesto-core/run/message_id.h"
#include "kesto-support/sha256.h"
#include "kesto-support/utf8.h"

namespace kesto::core {
namespace {

using protocol::ModelApiType;
using protocol::ModelReasoningEffort;
using protocol::ModelThinkingMode;

TEST(SessionTitle, ParsesTheAnswer) {
    const std::string emoji60 = [] {
        std::string text;
        for (int i = 0; i < 60; ++i) {
            text += "🇫🇮";  // one cluster of two code points
        }
        return text;
    }();
    std::string emoji48;
    for (int i = 0; i < 48; ++i) {
        emoji48 += "🇫🇮";
    }
    const std::string padded = std::string(4'084, ' ') + R"({"title":"x"})";
    const struct {
        std::string answer;
        std::optional<std::string> title;
    } cases[] = {
        {R"({"title":"Fix login flow"})", "Fix login flow"},
        {"```json\n{\"title\":\"Fix login flow\"}\n```", "Fix login flow"},
        {"  ```\n{\"title\":\"Fix login flow\"}\n```  \n", "Fix login flow"},
        {"```JSON\n{\"title\":\"Fix login flow\"}\n```", std::nullopt},
        {"```json {\"title\":\"x\"}```", std::nullopt},  // no line feed after the fence
        {"```json\n{\"title\":\"x\"}\n", std::nullopt},  // unterminated
        {R"({"title":"x","note":"y"})", std::nullopt},
        {R"({"title":"x","title":"y"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["From an array"])", "From an array"},
        {"not json", std::nullopt},
        {R"({"title":"  Refactor cache  "})", "Refactor cache"},
        {R"({"title":"two\nlines"})", std::nullopt},
        {R"({"title":"tab\there"})", std::nullopt},
        {R"({"title":"\u0085"})", std::nullopt},
        {R"({"title":"   "})", std::nullopt},
        {R"({"title":")" + std::string(513, 'a') + R"("})", std::nullopt},
        {R"({"title":")" + std::string(512, 'a') + R"("})", std::string(48, 'a')},
        {R"({"title":")" + emoji60 + R"("})", emoji48},
        {padded, std::nullopt},  // 4,097 bytes
        {padded.substr(1), "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 60));
        EXPECT_EQ(session_title::parse_title(c.answer), c.title);
    }
}

TEST(SessionTitle, LongTasksKeepHeadAndTailOnCharacterBoundaries) {
    EXPECT_EQ(session_title::title_task_text(std::string(8'192, 'a')), std::string(8'192, 'a'));
    std::string task;
    for (int i = 0; i < 4'096; ++i) {
        task += "é";  // two bytes each; the prefix below moves every boundary by one
    }
    for (const std::string& text : {task + "z", "x" + task}) {
        const std::string sent = session_title::title_task_text(text);
        EXPECT_LE(sent.size(), 8'192u);
        const std::size_t marker = sent.find(session_title::kTruncationMarker);
        ASSERT_NE(marker, std::string::npos);
        EXPECT_TRUE(support::is_valid_utf8(sent));
        EXPECT_TRUE(text.starts_with(sent.substr(0, marker)));
        EXPECT_TRUE(text.ends_with(sent.substr(marker + session_title::kTruncationMarker.size())));
    }
}

TEST(SessionTitle, RequestPerApiTypeAndThinkingMode) {
    session_title::TitleJob job;
    job.first_task = "Explain the \"cache\"";
    job.response_language = protocol::ResponseLanguage::ZhHans;
    job.model_selection.model_id = "m-1";
    job.provider_id = "p";
    job.session_id = "s";
    job.run_id = "r";
    job.workspace_id = "w";
    const struct {
        ModelApiType api;
        ModelThinkingMode selected;
        ModelThinkingMode thinking;
        ModelReasoningEffort effort;
    } cases[] = {
        {ModelApiType::OpenAiResponses, ModelThinkingMode::Enabled,
         ModelThinkingMode::ProviderDefault, ModelReasoningEffort::None},
        {ModelApiType::OpenAi, ModelThinkingMode::ProviderDefault,
         ModelThinkingMode::ProviderDefault, ModelReasoningEffort::None},
        {ModelApiType::OpenAi, ModelThinkingMode::Enabled, ModelThinkingMode::Disabled,
         ModelReasoningEffort::ProviderDefault},
        {ModelApiType::OpenAi, ModelThinkingMode::Disabled, ModelThinkingMode::Disabled,
         ModelReasoningEffort::ProviderDefault},
        {ModelApiType::Anthropic, ModelThinkingMode::Enabled, ModelThinkingMode::ProviderDefault,
         ModelReasoningEffort::ProviderDefault},
    };
    for (const auto& c : cases) {
        job.model_selection.api_type = c.api;
        job.model_selection.thinking_mode = c.selected;
        const models::ModelRequest request =
            session_title::build_title_request(job, "m:src", std::nullopt);
        EXPECT_EQ(request.thinking_mode, c.thinking);
        EXPECT_EQ(request.reasoning_effort, c.effort);
    }
    const models::ModelRequest request =
        session_title::build_title_request(job, "m:src", std::nullopt);
    EXPECT_TRUE(request.identity.request_id.starts_with("title_m:src_"));
    EXPECT_EQ(request.identity.request_id.size(), std::string("title_m:src_").size() + 36);
    EXPECT_EQ(request.identity.turn, 1u);
    EXPECT_EQ(request.model, "m-1");
    EXPECT_EQ(request.tools, nlohmann::json::array());
    EXPECT_EQ(request.max_output_tokens, 1'024u);
    EXPECT_EQ(request.request_timeout_ms, 20'000u);
    EXPECT_EQ(request.stream_idle_timeout_ms, 20'000u);
    EXPECT_EQ(request.max_request_retries, 0u);
    EXPECT_EQ(request.purpose, models::ModelRequestPurpose::SessionTitle);
    EXPECT_FALSE(request.prompt_metadata.has_value());
    EXPECT_TRUE(request.instructions.find(
                    "at most 48 grapheme clusters, written in Simplified Chinese (zh-Hans)") !=
                std::string::npos);
    ASSERT_EQ(request.messages.size(), 1u);
    const auto& user = std::get<models::AgentMessage::User>(request.messages[0].value);
    EXPECT_EQ(user.content, R"({"firstTask":"Explain the \"cache\""})");
    EXPECT_EQ(user.message_id, message_id::derive("title-input", "m:src", 0));
}

TEST(MessageId, DerivesFromDomainKeyAndNumber) {
    std::string input =
        std::string("kesto/core-message/v1") + '\0' + "title-input" + '\0' + "m:src" + '\0';
    input += std::string(7, '\0') + '\x05';
    EXPECT_EQ(message_id::derive("title-input", "m:src", 5),
              "m:" + support::sha256_hex(input).substr(0, 20));
    EXPECT_NE(message_id::derive("a", "b", 0), message_id::derive("a", "b", 1));
}

}  // namespace
}  // namespace kesto::core
