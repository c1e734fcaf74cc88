#include "kesto-session-store/identity.h"

#include <algorithm>
#include <array>
#include <utility>

#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-support/utf8.h"
#include "kesto-support/uuid.h"

namespace kesto::protocol::read {
template struct Reading<store::QueryCommitIdentity>;
template struct Reading<store::ContinuationCommitIdentity>;
template struct Reading<store::RunInputCommitIdentity>;
template struct TextReading<store::QueryCommitIdentity>;
template struct TextReading<store::ContinuationCommitIdentity>;
template struct TextReading<store::RunInputCommitIdentity>;
}  // namespace kesto::protocol::read

namespace kesto::store {
namespace {

using support::unexpected;

constexpr std::array<std::string_view, 5> kRunTerminals = {"completed", "failed", "cancelled",
                                                           "interrupted", "budgetExhausted"};

bool is_integer(const nlohmann::json& v) {
    return v.is_number_integer();  // signed or unsigned
}

SessionStoreError owned_elsewhere(std::string_view what) {
    return SessionStoreError::corrupt(std::string(what) +
                                      " identifier is owned by another durable submission");
}

// The runs map's verdict on (session, input): nothing recorded, the same owner, or another.
enum class RunOwner { Absent, Same, Other };
RunOwner run_owner(const WorkspaceIdentityIndex& index, const std::string& run_id,
                   std::string_view session_id, std::string_view input_id) {
    const auto found = index.runs.find(run_id);
    if (found == index.runs.end()) return RunOwner::Absent;
    return found->second.session_id == session_id && found->second.input_id == input_id
               ? RunOwner::Same
               : RunOwner::Other;
}

}  // namespace

void QueryCommitIdentity::to_json(std::string& out) const {
    protocol::write::append_direct(out, *this);
}
nlohmann::json QueryCommitIdentity::to_value() const {
    return protocol::write::to_value(*this);
}

bool QueryCommitIdentity::same_as(const QueryCommitIdentity& other) const {
    return run_id == other.run_id && text == other.text &&
           same_json_values(context, other.context) && images == other.images &&
           revision_target == other.revision_target &&
           response_language == other.response_language &&
           workspace_write_enabled == other.workspace_write_enabled && inherited == other.inherited;
}

void ContinuationCommitIdentity::to_json(std::string& out) const {
    protocol::write::append_direct(out, *this);
}
nlohmann::json ContinuationCommitIdentity::to_value() const {
    return protocol::write::to_value(*this);
}

support::Expected<void, SessionStoreError> ContinuationCommitIdentity::validate() const {
    if (!protocol::is_valid_run_identifier(run_id) ||
        !protocol::is_valid_run_identifier(interrupted_run_id) ||
        !protocol::is_valid_durable_identifier(source_query_message_id)) {
        return unexpected(SessionStoreError::invalid_identifier());
    }
    if (run_id == interrupted_run_id || support::is_blank(response_language) ||
        !workspace_mutations.empty()) {
        return unexpected(SessionStoreError::corrupt("continuation commit identity is invalid"));
    }
    return {};
}

void write_run_input_identity(const RunInputCommitIdentity& identity, std::string& out) {
    protocol::write::append_direct(out, identity);
}

bool same_json_value(const nlohmann::json& a, const nlohmann::json& b) {
    if (is_integer(a) && is_integer(b)) return a == b;
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_json_value);
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !same_json_value(ia.value(), ib.value())) return false;
        }
        return true;
    }
    return a == b;
}

bool same_json_values(const std::vector<nlohmann::json>& a, const std::vector<nlohmann::json>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_json_value);
}

support::Expected<void, SessionStoreError> is_durable_identifier(std::string_view text) {
    if (!protocol::is_valid_durable_identifier(text))
        return unexpected(SessionStoreError::invalid_identifier());
    return {};
}

bool is_derived_message_identifier(std::string_view text) {
    return text.starts_with("m:") && protocol::is_valid_message_identifier(text);
}

support::Expected<void, SessionStoreError> validate_run_terminal(std::string_view terminal) {
    if (std::find(kRunTerminals.begin(), kRunTerminals.end(), terminal) == kRunTerminals.end())
        return unexpected(SessionStoreError::corrupt("run terminal is invalid"));
    return {};
}

std::string new_event_identifier() {
    return support::uuid_v4();
}

std::string agent_message_identity_key(const models::AgentMessage& message) {
    using M = models::AgentMessage;
    return std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::ContextCheckpoint>) {
                return m.checkpoint.checkpoint_id;
            } else if constexpr (std::is_same_v<T, M::ContinuationControl>) {
                return m.control_id;
            } else if constexpr (std::is_same_v<T, M::Tool>) {
                return "tool:" + m.call_id;
            } else {
                return m.message_id;
            }
        },
        message.value);
}

namespace identity {

std::string run_response_message_id(std::string_view run_id) {
    std::string input = "kesto/core-message/v1";
    input.push_back('\0');
    input += "final-answer";
    input.push_back('\0');
    input += run_id;
    input.append(9, '\0');  // the separator, then eight zero bytes
    // The first 10 bytes of the digest.
    return "m:" + support::sha256_hex(input).substr(0, 20);
}

std::string hex_digest(std::string_view bytes) {
    return support::sha256_hex(bytes);
}

std::string sha256_text(const std::vector<models::AgentMessage>& messages) {
    return "sha256:" + support::sha256_hex(models::agent_messages_compact_json(messages));
}

support::Sha256Digest sha256_bytes(const std::vector<models::AgentMessage>& messages) {
    return support::sha256(models::agent_messages_compact_json(messages));
}

support::Expected<void, SessionStoreError> check_run_input_ownership(
    WorkspaceIdentityIndex& index, std::string_view session_id, std::string_view query_message_id,
    const QueryCommitIdentity& identity) {
    const std::string message_key(query_message_id);
    const auto query = index.query_messages.find(message_key);
    if (query != index.query_messages.end() &&
        (query->second.session_id != session_id || !query->second.identity.same_as(identity))) {
        return unexpected(owned_elsewhere("query message"));
    }
    const RunOwner run = run_owner(index, identity.run_id, session_id, query_message_id);
    if (run == RunOwner::Other) return unexpected(owned_elsewhere("run"));
    if (query == index.query_messages.end())
        index.query_messages.emplace(
            message_key, WorkspaceIdentityIndex::QueryEntry{std::string(session_id), identity});
    if (run == RunOwner::Absent)
        index.runs.emplace(identity.run_id,
                           WorkspaceIdentityIndex::RunEntry{std::string(session_id), message_key});
    return {};
}

support::Expected<void, SessionStoreError> check_continuation_ownership(
    WorkspaceIdentityIndex& index, std::string_view session_id, std::string_view control_id,
    const ContinuationCommitIdentity& identity) {
    const std::string control_key(control_id);
    const auto control = index.continuation_controls.find(control_key);
    if (control != index.continuation_controls.end()) {
        const WorkspaceIdentityIndex::ContinuationEntry& entry = control->second;
        // `inherited` and the receipts are not part of what the submission owns.
        const bool same =
            entry.session_id == session_id && entry.identity.run_id == identity.run_id &&
            entry.identity.interrupted_run_id == identity.interrupted_run_id &&
            entry.identity.source_query_message_id == identity.source_query_message_id &&
            same_json_values(entry.identity.context, identity.context) &&
            entry.identity.response_language == identity.response_language &&
            entry.identity.workspace_write_enabled == identity.workspace_write_enabled;
        if (!same) return unexpected(owned_elsewhere("continuation control"));
    }
    const RunOwner run = run_owner(index, identity.run_id, session_id, control_id);
    if (run == RunOwner::Other) return unexpected(owned_elsewhere("run"));
    if (control == index.continuation_controls.end())
        index.continuation_controls.emplace(control_key, WorkspaceIdentityIndex::ContinuationEntry{
                                                             std::string(session_id), identity});
    if (run == RunOwner::Absent)
        index.runs.emplace(identity.run_id,
                           WorkspaceIdentityIndex::RunEntry{std::string(session_id), control_key});
    return {};
}

}  // namespace identity

std::string superseded_message_id_digest(const std::vector<StoredMessage>& messages) {
    std::string input;
    for (const StoredMessage& message : messages) {
        input += message.id;
        input.push_back('\0');
    }
    return "sha256:" + support::sha256_hex(input);
}

support::Expected<support::Sha256Digest, SessionStoreError> query_rebase_digest(
    const nlohmann::json& payload) {
    if (!payload.is_object()) {
        return unexpected(
            SessionStoreError::corrupt("query revision rebase payload is not an object"));
    }
    nlohmann::json rest = payload;
    rest.erase("sourceThroughSequence");
    std::string text;
    protocol::write::append_json(text, rest);
    return support::sha256(text);
}

support::Expected<support::Sha256Digest, SessionStoreError> answer_commit_digest(
    const StoredMessage& message, std::string_view run_id, std::string_view terminal) {
    nlohmann::json assistant = message.to_value();
    if (!assistant.is_object())
        return unexpected(SessionStoreError::corrupt("answer commit message is invalid"));
    assistant.erase("createdAt");
    const nlohmann::json commit = {{"assistant", std::move(assistant)},
                                   {"runId", std::string(run_id)},
                                   {"terminal", std::string(terminal)}};
    std::string text;
    protocol::write::append_json(text, commit);
    return support::sha256(text);
}

}  // namespace kesto::store
