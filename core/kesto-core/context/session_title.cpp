#include "kesto-core/context/session_title.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

#include "kesto-core/context/prompt_assets.h"
#include "kesto-core/context/prompts.h"
#include "kesto-core/models/skill_manifest.h"
#include "kesto-core/run/message_id.h"
#include "kesto-support/utf8.h"
#include "kesto-support/uuid.h"

namespace kesto::core::session_title {
namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The first `limit` extended grapheme clusters of valid UTF-8 `text`.
std::string first_graphemes(std::string_view text, std::size_t limit) {
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<UText, decltype(&utext_close)> text_guard(utext, &utext_close);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> break_guard(breaks, &ubrk_close);
    ubrk_setUText(breaks, utext, &status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    ubrk_first(breaks);
    std::size_t count = 0;
    int32_t end = 0;
    for (int32_t next = ubrk_next(breaks); next != UBRK_DONE; next = ubrk_next(breaks)) {
        end = next;
        if (++count == limit) {
            break;
        }
    }
    // Over UTF-8, the iterator's offsets are byte offsets.
    return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

bool has_control_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const support::CodePoint point = support::decode_utf8_at(text, at);
        if (point.value <= 0x1F || (point.value >= 0x7F && point.value <= 0x9F)) {
            return true;
        }
        at += point.length;
    }
    return false;
}

// The JSON text inside an optional ``` or ```json fence; nothing for a broken fence.
std::optional<std::string_view> unfenced(std::string_view text) {
    if (text.size() < 3 || !text.starts_with("```")) {
        return text;
    }
    const std::string_view rest = text.substr(3);
    const std::size_t line_end = rest.find('\n');
    if (line_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view tag = support::trim_unicode_white_space(rest.substr(0, line_end));
    if (!tag.empty() && tag != "json") {
        return std::nullopt;
    }
    std::string_view body = rest.substr(line_end + 1);
    while (!body.empty()) {
        const std::size_t last = body.size() - 1;
        std::size_t start = last;
        while (start > 0 && is_continuation(static_cast<unsigned char>(body[start]))) {
            --start;
        }
        const support::CodePoint point = support::decode_utf8_at(body, start);
        if (!support::is_unicode_white_space(point.value)) {
            break;
        }
        body = body.substr(0, start);
    }
    if (!body.ends_with("```")) {
        return std::nullopt;
    }
    return support::trim_unicode_white_space(body.substr(0, body.size() - 3));
}

// {"title": string} with no other member, or ["title"].
std::optional<std::string> read_title_response(std::string_view json_text) {
    auto response = TitleResponse::parse(json_text);
    if (!response) return std::nullopt;
    return std::move(response->title);
}

}  // namespace

std::string title_task_text(std::string_view task) {
    if (task.size() <= kTaskLengthLimit) {
        return std::string(task);
    }
    std::size_t head_end = kKeptHead;
    while (head_end > 0 && is_continuation(static_cast<unsigned char>(task[head_end]))) {
        --head_end;
    }
    std::size_t tail_start = task.size() - kKeptTail;
    while (tail_start < task.size() &&
           is_continuation(static_cast<unsigned char>(task[tail_start]))) {
        ++tail_start;
    }
    std::string text(task.substr(0, head_end));
    text += kTruncationMarker;
    text += task.substr(tail_start);
    return text;
}

models::ModelRequest build_title_request(const TitleJob& job, std::string_view source_message_id,
                                         std::optional<models::SecretString> credential) {
    using protocol::ModelApiType;
    using protocol::ModelThinkingMode;
    const nlohmann::json context = {
        {"maximum_title_graphemes", kMaximumTitleGraphemes},
        {"response_language_name", prompts::response_language_name(job.response_language)},
        {"response_language_code", prompts::response_language_code(job.response_language)},
    };
    models::ModelRequest request;
    request.identity.provider_id = job.provider_id;
    request.identity.workspace_id = job.workspace_id;
    request.identity.session_id = job.session_id;
    request.identity.run_id = job.run_id;
    request.identity.request_id =
        "title_" + std::string(source_message_id) + "_" + support::uuid_v4();
    request.identity.turn = 1;
    request.model = job.model_selection.model_id;
    request.instructions = prompt_assets::render("system-prompts/session-title/system.md", context,
                                                 "built-in title prompt must render");
    const nlohmann::json input = {{"firstTask", title_task_text(job.first_task)}};
    request.messages.push_back(models::AgentMessage{models::AgentMessage::User{
        message_id::derive("title-input", source_message_id, 0),
        input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        {}}});
    request.api_key = std::move(credential);
    request.tools = nlohmann::json::array();
    request.max_output_tokens = 1'024;
    request.request_timeout_ms = 20'000;
    request.stream_idle_timeout_ms = 20'000;
    request.max_request_retries = 0;
    request.response_language = job.response_language;
    request.workspace_tools_enabled = false;
    const bool chat = job.model_selection.api_type == ModelApiType::OpenAi;
    request.thinking_mode =
        chat && job.model_selection.thinking_mode != ModelThinkingMode::ProviderDefault
            ? ModelThinkingMode::Disabled
            : ModelThinkingMode::ProviderDefault;
    // Only these two accept an effort of "none": the Messages API and chat with thinking
    // disabled refuse it, so they get the provider's default.
    const bool accepts_none = job.model_selection.api_type == ModelApiType::OpenAiResponses ||
                              (chat && request.thinking_mode == ModelThinkingMode::ProviderDefault);
    request.reasoning_effort = accepts_none ? protocol::ModelReasoningEffort::None
                                            : protocol::ModelReasoningEffort::ProviderDefault;
    request.purpose = models::ModelRequestPurpose::SessionTitle;
    return request;
}

std::optional<std::string> parse_title(std::string_view answer) {
    if (answer.size() > kAnswerLengthLimit || !support::is_valid_utf8(answer)) {
        return std::nullopt;
    }
    const auto json_text = unfenced(support::trim_unicode_white_space(answer));
    if (!json_text) {
        return std::nullopt;
    }
    const auto title = read_title_response(*json_text);
    if (!title) {
        return std::nullopt;
    }
    const std::string_view trimmed = support::trim_unicode_white_space(*title);
    if (trimmed.empty() || trimmed.size() > kTitleByteLimit || has_control_character(trimmed)) {
        return std::nullopt;
    }
    return first_graphemes(trimmed, kMaximumTitleGraphemes);
}

}  // namespace kesto::core::session_title
