#include "kesto-models/model_request.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kesto-models/content.h"
#include "kesto-support/ascii.h"
#include "kesto-support/utf8.h"

namespace kesto::models {

namespace {

template <class E>
std::string_view spelling(E value) {
    return protocol::read::EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

bool bounded(std::string_view text, std::size_t max) {
    return !support::is_blank(text) && text.size() <= max;
}

bool notice_word(std::string_view text) {
    return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

bool image_metadata_valid(const AgentImage& image) {
    return bounded(image.attachment_id, 128) &&
           (image.media_type == "image/jpeg" || image.media_type == "image/png") &&
           image.width >= 1 && image.width <= 8'000 && image.height >= 1 && image.height <= 8'000 &&
           std::uint64_t{image.width} * image.height <= 32'000'000 && image.byte_size >= 1 &&
           image.byte_size <= 10'485'760 && image.sha256.size() == 64;
}

class Validator {
  public:
    support::Expected<void, ModelError> check(const std::vector<AgentMessage>& messages) {
        // About one identifier per message; sized once instead of rehashed as they come.
        message_ids_.reserve(messages.size());
        call_ids_.reserve(messages.size() / 2 + 1);
        for (std::size_t index = 0; index < messages.size(); ++index) {
            const auto& message = messages[index];
            if (!std::holds_alternative<AgentMessage::Tool>(message.value) && pending()) {
                return fail("every tool call must have exactly one matching result");
            }
            auto checked =
                std::visit([&](const auto& m) { return visit(m, index); }, message.value);
            if (!checked) return checked;
        }
        if (pending()) return fail("every tool call must have exactly one matching result");
        return {};
    }

  private:
    static support::Unexpected<ModelError> fail(std::string text) {
        return support::unexpected(ModelError::invalid_request(std::move(text)));
    }

    bool pending() const { return next_pending_ < pending_.size(); }

    support::Expected<void, ModelError> add_message_id(std::string_view id) {
        if (id.empty() || id.size() > 128)
            return fail("message ID is outside the supported bounds");
        if (!message_ids_.insert(id).second) return fail("duplicate message ID " + std::string(id));
        return {};
    }

    support::Expected<void, ModelError> visit(const AgentMessage::ContextCheckpoint& m,
                                              std::size_t index) {
        const auto& c = m.checkpoint;
        if (index != 0 || !message_ids_.insert(c.checkpoint_id).second)
            return fail("context checkpoint must be the unique first message");
        if (!bounded(c.checkpoint_id, 128) || support::is_blank(c.source_digest) ||
            support::is_blank(c.covered_through_message_id))
            return fail("context checkpoint metadata is invalid");
        return {};
    }

    support::Expected<void, ModelError> visit(const AgentMessage::User& m, std::size_t) {
        if (auto added = add_message_id(m.message_id); !added) return added;
        if (m.content.empty()) return fail("user message content cannot be empty");
        for (const auto& image : m.images) {
            if (!image_metadata_valid(image)) return fail("image attachment metadata is invalid");
            if (image.image_bytes.size() != image.byte_size)
                return fail("image attachment data is unavailable or has the wrong size");
        }
        return {};
    }

    support::Expected<void, ModelError> visit(const AgentMessage::ContinuationControl& m,
                                              std::size_t) {
        if (auto added = add_message_id(m.control_id); !added) return added;
        if (!bounded(m.interrupted_run_id, 128) || !bounded(m.source_query_message_id, 128) ||
            m.content !=
                agent_continuation_control_content(m.interrupted_run_id, m.source_query_message_id))
            return fail("continuation control is outside the supported bounds");
        return {};
    }

    support::Expected<void, ModelError> visit(const AgentMessage::Assistant& m, std::size_t) {
        if (auto added = add_message_id(m.message_id); !added) return added;
        if (m.content.empty() && m.tool_calls.empty())
            return fail("assistant message cannot be empty");
        pending_.clear();
        next_pending_ = 0;
        for (const auto& call : m.tool_calls) {
            if (!bounded(call.call_id, 1'024) || !bounded(call.name, 256))
                return fail("tool call identifier or name is outside the supported bounds");
            if (!call.arguments.is_object())
                return fail("tool call " + call.call_id + " arguments must be an object");
            if (!call_ids_.insert(call.call_id).second)
                return fail("duplicate tool call " + call.call_id);
            pending_.push_back(call.call_id);
        }
        return {};
    }

    support::Expected<void, ModelError> visit(const AgentMessage::Tool& m, std::size_t) {
        if (!bounded(m.call_id, 1'024))
            return fail("tool result call identifier is outside the supported bounds");
        if (!pending()) return fail("orphan tool result " + m.call_id);
        const std::string_view expected = pending_[next_pending_];
        if (m.call_id != expected)
            return fail("tool result " + m.call_id + " does not match expected call " +
                        std::string(expected));
        if (m.content.empty()) return fail("tool result " + m.call_id + " content cannot be empty");
        if (++next_pending_ == pending_.size()) {
            pending_.clear();
            next_pending_ = 0;
        }
        return {};
    }

    support::Expected<void, ModelError> visit(const AgentMessage::RuntimeNotice& m, std::size_t) {
        if (auto added = add_message_id(m.message_id); !added) return added;
        const auto& n = m.notice;
        const bool terminal_known = n.terminal == "failed" || n.terminal == "cancelled" ||
                                    n.terminal == "interrupted" || n.terminal == "budgetExhausted";
        if (m.content.empty() || n.run_id.empty() || n.run_id.size() > 128 || !terminal_known ||
            !notice_word(n.category) || !notice_word(n.reason))
            return fail("runtime notice is outside the supported bounds");
        return {};
    }

    // Views into the messages checked, which outlive the check.
    std::unordered_set<std::string_view> message_ids_;
    std::unordered_set<std::string_view> call_ids_;
    std::vector<std::string_view> pending_;
    std::size_t next_pending_ = 0;
};

}  // namespace

std::string_view purpose_spelling(ModelRequestPurpose purpose) noexcept {
    static constexpr std::string_view kNames[] = {"agentRun", "contextCompaction", "sessionTitle",
                                                  "aside"};
    return kNames[static_cast<std::size_t>(purpose)];
}

std::string_view purpose_display(ModelRequestPurpose purpose) noexcept {
    static constexpr std::string_view kNames[] = {"AgentRun", "ContextCompaction", "SessionTitle",
                                                  "Aside"};
    return kNames[static_cast<std::size_t>(purpose)];
}

support::Expected<void, ModelError> ModelRequest::validate_messages() const {
    return Validator().check(messages);
}

nlohmann::json ModelRequest::log_metadata() const {
    nlohmann::json out = {
        {"purpose", purpose_spelling(purpose)},
        {"thinkingMode", spelling(thinking_mode)},
        {"reasoningEffort", spelling(reasoning_effort)},
        {"responseLanguage", spelling(response_language)},
        {"maxOutputTokens", max_output_tokens},
        {"requestTimeoutMs", request_timeout_ms},
        {"streamIdleTimeoutMs", stream_idle_timeout_ms},
        {"maxRequestRetries", max_request_retries},
        {"workspaceToolsEnabled", workspace_tools_enabled},
    };
    if (prompt_metadata) {
        const auto& p = *prompt_metadata;
        out["promptVersion"] = p.prompt_version;
        out["skillCatalogVersion"] = p.skill_catalog_version;
        out["answerPreferences"] = {
            {"evidenceDepth", spelling(p.answer_preferences.evidence_depth)},
            {"register", spelling(p.answer_preferences.answer_register)},
            {"verbosity", spelling(p.answer_preferences.verbosity)},
            {"visualization", spelling(p.answer_preferences.visualization)}};
        out["workspaceWriteEnabled"] = p.workspace_write_enabled;
        out["loadedSkillIds"] = p.loaded_skill_ids;
        out["loadedSkillResourceIds"] = p.loaded_skill_resource_ids;
        out["loadedSkillBytes"] = p.loaded_skill_bytes;
    }
    return out;
}

std::optional<std::string_view> ModelRequest::openai_reasoning_effort() const {
    if (reasoning_effort == protocol::ModelReasoningEffort::ProviderDefault) return std::nullopt;
    if (support::lower_ascii(model).find("gpt") == std::string::npos) return std::nullopt;
    return spelling(reasoning_effort);
}

nlohmann::json AgentImage::log_metadata() const {
    return {{"attachmentId", attachment_id},
            {"mediaType", media_type},
            {"width", width},
            {"height", height},
            {"byteSize", byte_size},
            {"sha256", sha256}};
}

}  // namespace kesto::models
