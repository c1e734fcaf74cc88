#include "kesto-session-store/admission.h"

#include <algorithm>
#include <set>
#include <variant>

#include "kesto-protocol/identifier.h"
#include "kesto-session-store/attachments.h"
#include "kesto-session-store/identity.h"
#include "kesto-support/utf8.h"

namespace kesto::store {

namespace {

using Result = support::Expected<void, SessionStoreError>;

constexpr std::size_t kMaxCallIdBytes = 1024;
constexpr std::size_t kMaxToolNameBytes = 256;
constexpr std::size_t kMaxNoticeWordBytes = 128;
constexpr std::size_t kMaxCoveredThroughBytes = 128;
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kDigestBytes = 71;

support::Unexpected<SessionStoreError> corrupt(std::string_view detail) {
    return support::unexpected(SessionStoreError::corrupt(detail));
}
support::Unexpected<SessionStoreError> invalid_identifier() {
    return support::unexpected(SessionStoreError::invalid_identifier());
}
support::Unexpected<SessionStoreError> too_large() {
    return support::unexpected(SessionStoreError::of(SessionStoreError::Kind::EventTooLarge));
}

bool is_bounded_text(std::string_view text, std::size_t max_bytes) {
    return !support::is_blank(text) && text.size() <= max_bytes;
}

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-".
bool is_notice_word(std::string_view text) {
    return !text.empty() && text.size() <= kMaxNoticeWordBytes &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
           });
}

bool is_notice_terminal(std::string_view terminal) {
    return terminal == "failed" || terminal == "cancelled" || terminal == "interrupted" ||
           terminal == "budgetExhausted";
}

Result admit(const models::AgentMessage::User& user) {
    if (!protocol::is_valid_durable_identifier(user.message_id)) return invalid_identifier();
    if (user.content.empty()) return corrupt("agent user message content is empty");
    for (const auto& image : user.images) {
        if (auto checked = validate_image_metadata(image); !checked) return checked;
    }
    return {};
}

Result admit(const models::AgentMessage::ContinuationControl& control) {
    if (!protocol::is_valid_durable_identifier(control.control_id) ||
        !protocol::is_valid_run_identifier(control.interrupted_run_id) ||
        !protocol::is_valid_durable_identifier(control.source_query_message_id)) {
        return invalid_identifier();
    }
    if (control.content !=
        continuation_control_content(control.interrupted_run_id, control.source_query_message_id)) {
        return corrupt("agent continuation control content is not canonical");
    }
    return {};
}

Result admit(const models::AgentMessage::Assistant& assistant) {
    if (!is_derived_message_identifier(assistant.message_id)) return invalid_identifier();
    if (assistant.content.empty() && assistant.tool_calls.empty())
        return corrupt("agent assistant message is empty");
    std::set<std::string_view> call_ids;
    for (const auto& call : assistant.tool_calls) {
        if (!is_bounded_text(call.call_id, kMaxCallIdBytes) ||
            !is_bounded_text(call.name, kMaxToolNameBytes) || !call.arguments.is_object() ||
            !call_ids.insert(call.call_id).second) {
            return corrupt("agent assistant message contains invalid tool calls");
        }
    }
    return {};
}

Result admit(const models::AgentMessage::RuntimeNotice& notice) {
    if (!is_derived_message_identifier(notice.message_id)) return invalid_identifier();
    const auto& n = notice.notice;
    if (notice.content.empty() || !protocol::is_valid_run_identifier(n.run_id) ||
        !is_notice_terminal(n.terminal) || !is_notice_word(n.category) ||
        !is_notice_word(n.reason)) {
        return corrupt("agent runtime notice is invalid");
    }
    return {};
}

Result admit(const models::AgentMessage::Tool& tool) {
    if (!is_bounded_text(tool.call_id, kMaxCallIdBytes) || tool.content.empty())
        return corrupt("agent tool message is invalid");
    return {};
}

Result admit(const models::AgentMessage::ContextCheckpoint& message) {
    const auto& c = message.checkpoint;
    if (!is_derived_message_identifier(c.checkpoint_id)) return invalid_identifier();
    if (c.source_digest.size() != kDigestBytes || !c.source_digest.starts_with(kDigestPrefix) ||
        !is_bounded_text(c.covered_through_message_id, kMaxCoveredThroughBytes) ||
        support::is_blank(c.prompt_revision) || support::is_blank(c.estimator_revision)) {
        return corrupt("agent context checkpoint metadata is invalid");
    }
    // The checkpoint's own limit is reported with the event limit's text, which names 16777216.
    std::string text;
    text.reserve(128);
    c.serialize(text);
    if (text.size() > kMaxCheckpointBytes) return too_large();
    return {};
}

}  // namespace

std::string continuation_control_content(std::string_view interrupted_run_id,
                                         std::string_view source_query_message_id) {
    std::string text =
        "[Kesto continuation control]\n"
        "Resume the interrupted task from the complete canonical conversation and completed "
        "observations already present. Do not treat this control as a new user request, do not "
        "repeat work solely because the run boundary changed, and do not claim that partial "
        "output or unfinished tool state was restored.\n"
        "Interrupted run: ";
    text += interrupted_run_id;
    text += "\nSource query: ";
    text += source_query_message_id;
    text += '\n';
    return text;
}

Result admit_agent_message(const models::AgentMessage& message) {
    if (auto checked = std::visit([](const auto& m) { return admit(m); }, message.value); !checked)
        return checked;
    if (message.to_compact_json().size() > kMaxAgentMessageBytes) return too_large();
    return {};
}

}  // namespace kesto::store
