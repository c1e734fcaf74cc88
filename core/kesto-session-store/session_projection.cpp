#include "kesto-session-store/session_projection.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/admission.h"
#include "kesto-support/utf8.h"

namespace kesto::store {
namespace {

using support::unexpected;
using Kind = SessionStoreError::Kind;
using Result = support::Expected<void, SessionStoreError>;

template <class T>
support::Expected<T, SessionStoreError> read_payload(const nlohmann::json& payload) {
    nlohmann::json copy = payload;
    auto read =
        protocol::read::Reading<T>::from_json_value(std::move(copy), protocol::read::kNullDialect);
    if (!read) return unexpected(SessionStoreError::json(read.error()));
    return std::move(*read);
}

const nlohmann::json* member(const nlohmann::json& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    const auto found = payload.find(key);
    return found == payload.end() ? nullptr : &*found;
}

support::Expected<std::optional<support::UtcTime>, SessionStoreError> read_time(
    const nlohmann::json& value) {
    return read_payload<std::optional<support::UtcTime>>(value);
}

SessionStoreError corrupt(std::string_view detail) {
    return SessionStoreError::corrupt(detail);
}

bool same_context(const std::vector<nlohmann::json>& a, const std::vector<nlohmann::json>& b) {
    return same_json_values(a, b);
}

// ----------------------------------------------------------------------------------------------
// Session events

Result apply_session_created(SessionProjection& p, const StoredEvent& event) {
    if (!p.turns.empty() || p.deleted)
        return unexpected(corrupt("session.created occurred after session state"));
    if (auto set = history::set_title(p.title, event.payload,
                                      history::created_title_source(event.payload));
        !set) {
        return set;
    }
    support::UtcTime created = event.timestamp;
    if (const nlohmann::json* at = member(event.payload, "createdAt")) {
        auto read = read_payload<support::UtcTime>(*at);
        if (!read) return unexpected(std::move(read).error());
        created = *read;
    }
    p.created_at = created;
    p.updated_at = created;
    if (const nlohmann::json* fork = member(event.payload, "fork")) {
        auto origin = read_payload<StoredSessionForkOrigin>(*fork);
        if (!origin) return unexpected(std::move(origin).error());
        if (auto valid = history::validate_fork_origin(*origin); !valid) return valid;
        p.lineage = std::move(origin->lineage);
    } else {
        p.lineage.reset();
    }
    return {};
}

Result apply_metadata_updated(SessionProjection& p, const StoredEvent& event) {
    auto operation = event_payload::required_text(event.payload, "operation");
    if (!operation) return unexpected(std::move(operation).error());
    if (*operation == "setArchived" || *operation == "setPinned") {
        const bool archive = *operation == "setArchived";
        const std::string_view key = archive ? "archivedAt" : "pinnedAt";
        const nlohmann::json* value = member(event.payload, key);
        if (value == nullptr) return unexpected(corrupt(std::string(key) + " is missing"));
        auto at = read_time(*value);
        if (!at) return unexpected(std::move(at).error());
        if (archive) {
            if (*at && p.active_run_id)
                return unexpected(SessionStoreError::of(Kind::SessionHasActiveRun));
            p.archived_at = *at;
            if (*at) p.pinned_at.reset();
        } else {
            p.pinned_at = *at;
            if (*at) p.archived_at.reset();
        }
        return {};
    }
    if (*operation == "rename") {
        if (auto set = history::set_title(p.title, event.payload, TitleSource::User); !set)
            return set;
        p.updated_at = event.timestamp;
        return {};
    }
    return unexpected(corrupt("session metadata operation is invalid"));
}

Result apply_session_deleted(SessionProjection& p) {
    if (p.active_run_id) return unexpected(SessionStoreError::of(Kind::SessionHasActiveRun));
    p.deleted = true;
    return {};
}

// ----------------------------------------------------------------------------------------------
// Run events

bool has_turn(const SessionProjection& p, std::string_view id) {
    return p.find_turn(id) != nullptr;
}

bool has_run_turn(const SessionProjection& p, std::string_view run_id) {
    return std::any_of(p.turns.begin(), p.turns.end(),
                       [&](const StoredMessage& m) { return m.run_id && *m.run_id == run_id; });
}

QueryCommitIdentity query_identity(const StoredMessage& message, std::string run_id,
                                   std::string response_language, bool inherited,
                                   std::optional<std::string> revision_target) {
    QueryCommitIdentity identity;
    identity.run_id = std::move(run_id);
    identity.text = message.text;
    identity.context = message.context;
    identity.images = message.images;
    identity.revision_target = std::move(revision_target);
    identity.response_language = std::move(response_language);
    identity.workspace_write_enabled = message.workspace_write_enabled;
    identity.inherited = inherited;
    return identity;
}

Result apply_query_committed(SessionProjection& p, const StoredEvent& event) {
    auto payload = read_payload<QueryCommittedPayload>(event.payload);
    if (!payload) return unexpected(std::move(payload).error());
    const StoredMessage& message = payload->message;
    if (!protocol::is_valid_run_identifier(payload->run_id) ||
        !protocol::is_valid_durable_identifier(message.id) || p.active_run_id ||
        message.role != "user" || message.state != "complete" ||
        message.run_id != payload->run_id || has_turn(p, message.id) ||
        has_run_turn(p, payload->run_id)) {
        return unexpected(corrupt("query commit violates session ordering"));
    }
    const bool new_query =
        p.inputs.queries
            .emplace(message.id, query_identity(message, payload->run_id,
                                                payload->response_language, payload->inherited, {}))
            .second;
    const bool new_run = p.inputs.run_inputs.emplace(payload->run_id, message.id).second;
    if (!new_query || !new_run)
        return unexpected(corrupt("query or run identifier is duplicated in history"));
    if (payload->fallback_title) {
        if (auto applied = history::apply_query_fallback_title(
                p.title, !p.turns.empty(), std::move(*payload->fallback_title), message.id);
            !applied) {
            return applied;
        }
    }
    p.turns.push_back(std::move(payload->message));
    p.active_run_id = payload->run_id;
    p.state = "running";
    p.updated_at = event.timestamp;
    return {};
}

Result apply_query_revised(SessionProjection& p, const StoredEvent& event) {
    if (p.active_run_id) return unexpected(SessionStoreError::of(Kind::SessionHasActiveRun));
    auto payload = read_payload<QueryRevisedPayload>(event.payload);
    if (!payload) return unexpected(std::move(payload).error());
    const auto not_visible = [] {
        return unexpected(SessionStoreError::of(Kind::RevisionTargetNotVisible));
    };
    const StoredMessage& replacement = payload->replacement;
    if (!protocol::is_valid_run_identifier(payload->run_id) ||
        !protocol::is_valid_durable_identifier(replacement.id) ||
        !protocol::is_valid_durable_identifier(payload->target_message_id)) {
        return not_visible();
    }
    const auto target = std::find_if(p.turns.begin(), p.turns.end(), [&](const StoredMessage& m) {
        return m.id == payload->target_message_id;
    });
    if (target == p.turns.end()) {
        return unexpected(
            SessionStoreError::with_detail(Kind::MessageNotFound, payload->target_message_id));
    }
    if (target->role != "user") return not_visible();
    if (payload->base_message_id) {
        if (target == p.turns.begin() || std::prev(target)->id != *payload->base_message_id)
            return not_visible();
    } else if (target != p.turns.begin()) {
        return not_visible();
    }
    const std::vector<StoredMessage> superseded(target, p.turns.end());
    if (payload->superseded_message_count != superseded.size() ||
        payload->superseded_through_message_id != p.turns.back().id ||
        payload->superseded_message_id_digest != superseded_message_id_digest(superseded) ||
        replacement.id == payload->target_message_id || has_turn(p, replacement.id) ||
        replacement.role != "user" || replacement.state != "complete" ||
        !same_context(replacement.context, target->context) ||
        replacement.run_id != payload->run_id || has_run_turn(p, payload->run_id)) {
        return not_visible();
    }
    const bool new_query =
        p.inputs.queries
            .emplace(replacement.id,
                     query_identity(replacement, payload->run_id, payload->response_language, false,
                                    payload->target_message_id))
            .second;
    const bool new_revision =
        p.revisions.emplace(replacement.id, payload->target_message_id).second;
    const bool new_run = p.inputs.run_inputs.emplace(payload->run_id, replacement.id).second;
    if (!new_query || !new_revision || !new_run)
        return unexpected(corrupt("revision query or run identifier is duplicated in history"));
    p.turns.erase(target, p.turns.end());
    if (payload->fallback_title) {
        if (auto applied = history::apply_revision_fallback_title(
                p.title, std::move(*payload->fallback_title), replacement.id);
            !applied) {
            return applied;
        }
    }
    p.turns.push_back(std::move(payload->replacement));
    p.active_run_id = payload->run_id;
    p.state = "running";
    p.updated_at = event.timestamp;
    std::vector<std::string> visible;
    visible.reserve(p.turns.size());
    for (const StoredMessage& m : p.turns) visible.push_back(m.id);
    p.review.mark_active(visible);
    return {};
}

struct ResponseDetails {
    std::string_view invalid;
    std::string_view completed;
    std::string_view non_success;
    std::string_view runtime_extras;
};
constexpr ResponseDetails kStoredResponse{
    "stored response is invalid", "completed runs require a stored model response",
    "stored non-success runs require a runtime response",
    "stored runtime responses cannot contain model usage or warnings"};
constexpr ResponseDetails kCommittedResponse{
    "committed response is invalid", "completed runs require a model response",
    "non-success runs require a runtime response",
    "runtime responses cannot contain model usage or warnings"};

Result check_response(const StoredMessage& m, std::string_view run_id, std::string_view terminal,
                      const ResponseDetails& details, bool context_must_be_empty) {
    if (m.role != "assistant" || m.state != "complete" || m.run_id != run_id || m.text.empty() ||
        (context_must_be_empty && !m.context.empty())) {
        return unexpected(corrupt(details.invalid));
    }
    if (terminal == "completed") {
        if (m.response_kind != "model" || m.runtime_notice)
            return unexpected(corrupt(details.completed));
        return {};
    }
    if (m.response_kind != "runtime" || !m.runtime_notice || m.runtime_notice->run_id != run_id ||
        m.runtime_notice->terminal != terminal) {
        return unexpected(corrupt(details.non_success));
    }
    if (m.usage || !m.warnings.empty()) return unexpected(corrupt(details.runtime_extras));
    models::AgentMessage notice{
        models::AgentMessage::RuntimeNotice{m.id, m.text, *m.runtime_notice}};
    return admit_agent_message(notice);
}

Result apply_response_committed(SessionProjection& p, const StoredEvent& event) {
    auto payload = read_payload<ResponseCommittedPayload>(event.payload);
    if (!payload) return unexpected(std::move(payload).error());
    StoredMessage& response = payload->assistant;
    auto digest = answer_commit_digest(response, payload->run_id, payload->terminal);
    if (!digest) return unexpected(std::move(digest).error());
    if (!validate_run_terminal(payload->terminal))
        return unexpected(corrupt("run terminal is invalid"));
    if (!protocol::is_valid_run_identifier(payload->run_id) ||
        !is_derived_message_identifier(response.id) || p.active_run_id != payload->run_id ||
        has_turn(p, response.id)) {
        return unexpected(SessionStoreError::of(Kind::RunMismatch));
    }
    if (const auto input = p.inputs.run_inputs.find(payload->run_id);
        input != p.inputs.run_inputs.end()) {
        if (const auto continuation = p.inputs.continuations.find(input->second);
            continuation != p.inputs.continuations.end()) {
            response.workspace_write_enabled = continuation->second.workspace_write_enabled;
            response.workspace_mutations = continuation->second.workspace_mutations;
        }
    }
    std::vector<nlohmann::json> context = review::run_context(p.inputs, payload->run_id);
    if (!response.context.empty() && !same_context(response.context, context))
        return unexpected(corrupt("response target differs from its run"));
    response.context = std::move(context);
    if (auto checked =
            check_response(response, payload->run_id, payload->terminal, kStoredResponse, false);
        !checked) {
        return checked;
    }
    if (!p.committed_answers.insert(response.id).second)
        return unexpected(corrupt("answer message identifier is duplicated in history"));
    if (response.response_kind == "model" &&
        !p.committed_model_responses.insert(response.id).second)
        return unexpected(corrupt("model response message identifier is duplicated in history"));
    if (!p.run_terminals.emplace(payload->run_id, *digest).second)
        return unexpected(corrupt("run terminal is duplicated in history"));
    if (response.runtime_notice) {
        p.committed_notices.insert_or_assign(
            response.id, models::AgentMessage{models::AgentMessage::RuntimeNotice{
                             response.id, response.text, *response.runtime_notice}});
    }
    p.turns.push_back(std::move(response));
    if (p.active_run_id != payload->run_id)
        return unexpected(SessionStoreError::of(Kind::RunMismatch));
    p.active_run_id.reset();
    const std::string& terminal = payload->terminal;
    p.state = terminal == "completed" || terminal == "cancelled" ? "idle"
              : terminal == "interrupted"                        ? "interrupted"
                                                                 : "failed";
    p.updated_at = event.timestamp;
    return {};
}

bool is_resumable_notice(const StoredMessage& m, std::string_view run_id) {
    return m.role == "assistant" && m.response_kind == "runtime" && m.run_id == run_id &&
           m.runtime_notice && m.runtime_notice->run_id == run_id &&
           (!m.runtime_notice->recovery || m.runtime_notice->recovery->resumable);
}

Result apply_continuation_committed(SessionProjection& p, const StoredEvent& event) {
    auto payload = read_payload<ContinuationCommittedPayload>(event.payload);
    if (!payload) return unexpected(std::move(payload).error());
    if (!protocol::is_valid_durable_identifier(payload->control_id))
        return unexpected(SessionStoreError::invalid_identifier());
    ContinuationCommitIdentity& identity = payload->identity;
    if (auto valid = identity.validate(); !valid) return valid;
    if (p.turns.empty() || !is_resumable_notice(p.turns.back(), identity.interrupted_run_id) ||
        p.active_run_id || !p.inputs.queries.contains(identity.source_query_message_id) ||
        p.inputs.continuations.contains(payload->control_id) ||
        p.inputs.run_inputs.contains(identity.run_id) ||
        !p.run_terminals.contains(identity.interrupted_run_id)) {
        return unexpected(corrupt("continuation commit violates session ordering"));
    }
    p.inputs.run_inputs.emplace(identity.run_id, payload->control_id);
    p.active_run_id = identity.run_id;
    p.inputs.continuations.emplace(payload->control_id, std::move(identity));
    p.state = "running";
    p.updated_at = event.timestamp;
    return {};
}

// ----------------------------------------------------------------------------------------------
// Workspace mutation and review events

Result apply_review_changed(SessionProjection& p, const StoredEvent& event) {
    auto change = read_payload<ReviewChange>(event.payload);
    if (!change) return unexpected(std::move(change).error());
    const ReviewFinding& finding = change->finding;
    const bool known = std::any_of(p.review.findings.begin(), p.review.findings.end(),
                                   [&](const ReviewFinding& f) { return f.id == finding.id; });
    if (!known) {
        const StoredMessage* response = p.find_turn(finding.response_id);
        if (response == nullptr || response->response_kind != "model" ||
            response->run_id != finding.run_id ||
            !same_context(response->context, finding.context) || !finding.active) {
            return unexpected(SessionStoreError::of(Kind::InvalidReviewRecord));
        }
    }
    if (auto applied = p.review.apply_change(std::move(*change), event.sequence); !applied)
        return applied;
    p.updated_at = event.timestamp;
    return {};
}

bool holds_receipt(const std::vector<WorkspaceMutationReceipt>& receipts,
                   std::string_view mutation_id) {
    return std::any_of(receipts.begin(), receipts.end(), [&](const WorkspaceMutationReceipt& r) {
        return r.preparation.mutation_id == mutation_id;
    });
}

bool input_allows_writes(const SessionProjection& p, std::string_view input_id) {
    if (const StoredMessage* m = p.find_turn(input_id); m && m->role == "user")
        return m->workspace_write_enabled;
    const auto continuation = p.inputs.continuations.find(std::string(input_id));
    return continuation != p.inputs.continuations.end() &&
           continuation->second.workspace_write_enabled;
}

Result apply_mutation_prepared(SessionProjection& p, const StoredEvent& event) {
    auto preparation = read_payload<WorkspaceMutationPreparation>(event.payload);
    if (!preparation) return unexpected(std::move(preparation).error());
    if (auto valid = mutation::validate_preparation(*preparation); !valid) return valid;
    const std::string& id = preparation->mutation_id;
    const auto input = p.inputs.run_inputs.find(preparation->run_id);
    const bool receipt_exists =
        std::any_of(
            p.turns.begin(), p.turns.end(),
            [&](const StoredMessage& m) { return holds_receipt(m.workspace_mutations, id); }) ||
        std::any_of(p.inputs.continuations.begin(), p.inputs.continuations.end(),
                    [&](const auto& c) { return holds_receipt(c.second.workspace_mutations, id); });
    if (p.active_run_id != preparation->run_id || input == p.inputs.run_inputs.end() ||
        input->second != preparation->run_input_id ||
        !input_allows_writes(p, preparation->run_input_id) ||
        p.pending_workspace_mutations.contains(id) || receipt_exists) {
        return unexpected(corrupt("workspace mutation preparation violates run ordering"));
    }
    p.pending_workspace_mutations.emplace(id, std::move(*preparation));
    return {};
}

Result apply_mutation_committed(SessionProjection& p, const StoredEvent& event) {
    auto payload = read_payload<WorkspaceMutationCommittedPayload>(event.payload);
    if (!payload) return unexpected(std::move(payload).error());
    const auto pending = p.pending_workspace_mutations.find(payload->mutation_id);
    if (pending == p.pending_workspace_mutations.end())
        return unexpected(corrupt("workspace mutation commit has no preparation"));
    WorkspaceMutationReceipt receipt{std::move(pending->second), event.timestamp, payload->source};
    p.pending_workspace_mutations.erase(pending);
    const WorkspaceMutationPreparation& prep = receipt.preparation;
    const auto query = std::find_if(p.turns.begin(), p.turns.end(), [&](const StoredMessage& m) {
        return m.id == prep.run_input_id;
    });
    if (query != p.turns.end()) {
        if (query->role != "user" || query->run_id != prep.run_id ||
            holds_receipt(query->workspace_mutations, prep.mutation_id)) {
            return unexpected(corrupt("workspace mutation receipt conflicts with its query"));
        }
        query->workspace_mutations.push_back(std::move(receipt));
    } else {
        const auto continuation = p.inputs.continuations.find(prep.run_input_id);
        if (continuation == p.inputs.continuations.end())
            return unexpected(corrupt("workspace mutation receipt has no run input"));
        ContinuationCommitIdentity& identity = continuation->second;
        if (identity.run_id != prep.run_id ||
            holds_receipt(identity.workspace_mutations, prep.mutation_id)) {
            return unexpected(
                corrupt("workspace mutation receipt conflicts with its continuation control"));
        }
        identity.workspace_mutations.push_back(receipt);
        if (p.run_terminals.contains(prep.run_id)) {
            const auto response =
                std::find_if(p.turns.begin(), p.turns.end(), [&](const StoredMessage& m) {
                    return m.role == "assistant" && m.run_id == prep.run_id;
                });
            if (response == p.turns.end())
                return unexpected(
                    corrupt("continuation mutation receipt has no terminal response"));
            if (response->workspace_write_enabled != identity.workspace_write_enabled ||
                holds_receipt(response->workspace_mutations, prep.mutation_id)) {
                return unexpected(
                    corrupt("workspace mutation receipt conflicts with its continuation response"));
            }
            response->workspace_mutations.push_back(std::move(receipt));
        }
    }
    p.updated_at = event.timestamp;
    return {};
}

Result apply_mutation_failed(SessionProjection& p, const StoredEvent& event) {
    auto payload = read_payload<WorkspaceMutationFailedPayload>(event.payload);
    if (!payload) return unexpected(std::move(payload).error());
    if (p.pending_workspace_mutations.erase(payload->mutation_id) == 0)
        return unexpected(corrupt("workspace mutation failure has no preparation"));
    return {};
}

}  // namespace

SessionProjection SessionProjection::make(std::string session_id, std::string title,
                                          support::UtcTime created_at, std::string workspace_id) {
    SessionProjection p;
    p.id = std::move(session_id);
    p.workspace_id = std::move(workspace_id);
    p.title.source = title == history::kDefaultTitle ? TitleSource::Placeholder : TitleSource::User;
    p.title.text = std::move(title);
    p.created_at = created_at;
    p.updated_at = created_at;
    return p;
}

void SessionProjection::to_json(std::string& out) const {
    using protocol::write::append_direct;
    const auto key = [&](std::string_view name) {
        out.push_back(',');
        protocol::write::append_string(out, name);
        out.push_back(':');
    };
    out += "{\"id\":";
    append_direct(out, id);
    key("title");
    append_direct(out, title.text);
    key("createdAt");
    append_direct(out, created_at);
    key("updatedAt");
    append_direct(out, updated_at);
    if (pinned_at) {
        key("pinnedAt");
        append_direct(out, *pinned_at);
    }
    if (archived_at) {
        key("archivedAt");
        append_direct(out, *archived_at);
    }
    key("turns");
    append_direct(out, turns);
    if (active_run_id) {
        key("activeRunID");
        append_direct(out, *active_run_id);
    }
    key("state");
    append_direct(out, state);
    if (lineage) {
        key("lineage");
        append_direct(out, *lineage);
    }
    out.push_back('}');
}

const StoredMessage* SessionProjection::find_turn(std::string_view message_id) const {
    const auto found = std::find_if(turns.begin(), turns.end(),
                                    [&](const StoredMessage& m) { return m.id == message_id; });
    return found == turns.end() ? nullptr : &*found;
}

StoredSessionSummary StoredSessionSummary::from(const SessionProjection& p) {
    StoredSessionSummary summary;
    summary.id = p.id;
    summary.title = p.title.text;
    summary.created_at = p.created_at;
    summary.updated_at = p.updated_at;
    summary.pinned_at = p.pinned_at;
    summary.archived_at = p.archived_at;
    summary.active_run_id = p.active_run_id;
    summary.state = p.state;
    summary.lineage = p.lineage;
    return summary;
}

namespace event_payload {

support::Expected<std::string, SessionStoreError> required_text(const nlohmann::json& payload,
                                                                std::string_view key) {
    const nlohmann::json* value = member(payload, key);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
        return unexpected(corrupt(std::string(key) + " is missing"));
    return value->get<std::string>();
}

}  // namespace event_payload

namespace history {

HistoryReplayer::HistoryReplayer(std::string workspace_id, std::string session_id)
    : workspace_id_(std::move(workspace_id)), session_id_(std::move(session_id)) {}

support::Expected<void, SessionStoreError> HistoryReplayer::apply(const StoredEvent& event) {
    if (!projection_) {
        if (event.type != event_type::kSessionCreated)
            return unexpected(corrupt("first history event must be session.created"));
        auto title = event_payload::required_text(event.payload, "title");
        if (!title) return unexpected(std::move(title).error());
        support::UtcTime created = event.timestamp;
        if (const nlohmann::json* at = member(event.payload, "createdAt")) {
            auto read = read_payload<support::UtcTime>(*at);
            if (!read) return unexpected(std::move(read).error());
            created = *read;
        }
        projection_ =
            SessionProjection::make(session_id_, std::move(*title), created, workspace_id_);
    }
    const std::uint64_t i = ++count_;
    if (event.storage_version != kStorageVersion || event.sequence != i ||
        support::is_blank(event.event_id)) {
        return unexpected(
            corrupt("invalid v2 event envelope at sequence " + std::to_string(event.sequence)));
    }
    if (!event_ids_.insert(event.event_id).second)
        return unexpected(corrupt("history event identifier is duplicated"));
    if (auto applied = apply_event(*projection_, event); !applied) return applied;
    // The event is applied first, so the refusal holds even for a log's last event.
    if (i > kMaxLogEvents)
        return unexpected(SessionStoreError::limit_exhausted(storage_limit::kEventCount));
    return {};
}

support::Expected<ReplayedHistory, SessionStoreError> HistoryReplayer::finish() && {
    if (!projection_) return unexpected(corrupt("empty history event log"));
    return ReplayedHistory{std::move(*projection_), count_, std::move(event_ids_)};
}

support::Expected<ReplayedHistory, SessionStoreError> replay_events(
    std::string_view workspace_id, std::string_view session_id,
    const std::vector<StoredEvent>& events) {
    HistoryReplayer replayer{std::string(workspace_id), std::string(session_id)};
    for (const StoredEvent& event : events) {
        if (auto applied = replayer.apply(event); !applied)
            return unexpected(std::move(applied).error());
    }
    return std::move(replayer).finish();
}

support::Expected<void, SessionStoreError> apply_event(SessionProjection& p,
                                                       const StoredEvent& event) {
    namespace type = event_type;
    const std::string& t = event.type;
    if (t == type::kSessionCreated) return apply_session_created(p, event);
    if (t == type::kSessionMetadataUpdated) return apply_metadata_updated(p, event);
    if (t == type::kSessionDeleted) return apply_session_deleted(p);
    if (t == type::kQueryCommitted) return apply_query_committed(p, event);
    if (t == type::kQueryRevised) return apply_query_revised(p, event);
    if (t == type::kResponseCommitted) return apply_response_committed(p, event);
    if (t == type::kContinuationCommitted) return apply_continuation_committed(p, event);
    if (t == type::kReviewChanged) return apply_review_changed(p, event);
    if (t == type::kMutationPrepared) return apply_mutation_prepared(p, event);
    if (t == type::kMutationCommitted) return apply_mutation_committed(p, event);
    if (t == type::kMutationFailed) return apply_mutation_failed(p, event);
    return unexpected(corrupt("unknown required history event type " + t));
}

support::Expected<void, SessionStoreError> validate_query_message(const NewMessage& message,
                                                                  std::string_view run_id) {
    if (message.role != "user" || message.state != "complete" || message.run_id != run_id ||
        message.usage || !message.warnings.empty() || message.response_kind ||
        message.runtime_notice ||
        (message.response_language != "en" && message.response_language != "zh-Hans")) {
        return unexpected(corrupt("query message is invalid"));
    }
    return {};
}

support::Expected<void, SessionStoreError> validate_committed_response(const StoredMessage& message,
                                                                       std::string_view run_id,
                                                                       std::string_view terminal) {
    return check_response(message, run_id, terminal, kCommittedResponse, true);
}

CommittedHistory committed_history(const SessionProjection& p) {
    CommittedHistory committed;
    for (const auto& [id, identity] : p.inputs.queries) committed.queries.insert(id);
    for (const auto& [id, identity] : p.inputs.continuations) committed.queries.insert(id);
    committed.answers = p.committed_answers;
    committed.notices = p.committed_notices;
    committed.revision_gate = p.revisions;
    return committed;
}

bool committed_history_matches(const CommittedHistory& committed, const SessionProjection& p) {
    std::size_t queries = p.inputs.queries.size();
    for (const auto& [id, identity] : p.inputs.queries) {
        if (!committed.queries.contains(id)) return false;
    }
    for (const auto& [id, identity] : p.inputs.continuations) {
        if (!committed.queries.contains(id)) return false;
        if (!p.inputs.queries.contains(id)) ++queries;
    }
    return committed.queries.size() == queries && committed.answers == p.committed_answers &&
           committed.notices == p.committed_notices && committed.revision_gate == p.revisions;
}

}  // namespace history

}  // namespace kesto::store
