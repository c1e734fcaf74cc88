// Forking a session at a completed answer: a new session whose history is rebuilt from the
// source's visible turns (marked inherited), whose agent log starts with the context the model had
// when that answer ended, and which carries the referenced images. It is built in `creating` and
// published by one rename; a repeated request answers the fork it made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/agent_rebase.h"
#include "kesto-session-store/attachments.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/repository_detail.h"
#include "kesto-support/utf8.h"
#include "kesto-support/uuid.h"

namespace kesto::store {

namespace fs = std::filesystem;
using support::unexpected;
using Kind = SessionStoreError::Kind;
using M = AgentMessage;

namespace {

SessionStoreError corrupt(std::string_view detail) {
    return SessionStoreError::corrupt(detail);
}

// The member `key` of an object; none for a missing member or a value that is no object.
const nlohmann::json* value_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// The first line of a history, without its line feed; empty for an empty file.
StoreResult<std::string> first_line(const fs::path& history) {
    auto file = BufferedFile::open(history);
    if (!file) return unexpected(SessionStoreError::io_message(file.error().message()));
    std::string line;
    auto read = file->read_until('\n', line);
    if (!read) return unexpected(std::move(read).error());
    return line;
}

// Whether `message` is the agent message of the answer `turn_id`.
bool is_turn_message(const AgentMessage& message, std::string_view turn_id) {
    if (const auto* a = std::get_if<M::Assistant>(&message.value))
        return a->message_id == turn_id && a->tool_calls.empty();
    if (const auto* n = std::get_if<M::RuntimeNotice>(&message.value))
        return n->message_id == turn_id;
    return false;
}

// The context the source's agent log held when the answer's agent message became its last.
StoreResult<std::vector<AgentMessage>> inherited_baseline(const fs::path& log,
                                                          const SessionProjection& projection,
                                                          std::string_view turn_id) {
    const history::CommittedHistory committed = history::committed_history(projection);
    auto file = BufferedFile::open(log);
    if (!file) return unexpected(std::move(file).error());
    std::vector<AgentMessage> current;
    std::optional<PendingToolGroup> pending;
    std::string line;
    for (std::uint64_t expected = 1;; ++expected) {
        line.clear();
        auto read = file->read_until('\n', line);
        if (!read) return unexpected(std::move(read).error());
        if (*read == 0) break;
        auto event = agent_log::parse_event_line(line, true, expected);
        if (!event) return unexpected(std::move(event).error());
        if (auto checked = agent_rebase::validate_rebase_payload(*event); !checked)
            return unexpected(std::move(checked).error());
        if (auto counted = check_event_count(event->sequence); !counted)
            return unexpected(std::move(counted).error());
        auto carried = agent_event_messages(*event);
        if (!carried) return unexpected(std::move(carried).error());
        if (carried->rebase) {
            if (!agent_reducer::contains_message_id(*carried->rebase, committed.revision_gate))
                continue;
            auto collected = agent_reducer::collect_messages(carried->messages, committed);
            if (!collected) return unexpected(std::move(collected).error());
            current = std::move(*collected);
            pending.reset();
            for (std::size_t i = 0; i < current.size(); ++i) {
                if (is_turn_message(current[i], turn_id))
                    return std::vector<AgentMessage>(current.begin(),
                                                     current.begin() + static_cast<long>(i) + 1);
            }
            continue;
        }
        const AgentMessage& message = carried->messages.front();
        if (auto accepted = agent_reducer::accept_message(current, pending, message, committed);
            !accepted)
            return unexpected(std::move(accepted).error());
        if (is_turn_message(message, turn_id)) {
            const bool ends = !pending && !current.empty() &&
                              agent_rebase::boundary_identifier(current) == turn_id;
            if (!ends)
                return unexpected(corrupt("fork target does not end a complete Agent baseline"));
            return current;
        }
    }
    return unexpected(SessionStoreError::with_detail(Kind::MessageNotFound, std::string(turn_id)));
}

// The sequence of each answer's "response.committed" in the source history, read up to the
// fork turn's.
StoreResult<std::map<std::string, std::uint64_t>> response_sequences(const fs::path& history,
                                                                     std::string_view turn_id) {
    std::map<std::string, std::uint64_t> sequences;
    auto file = BufferedFile::open(history);
    if (!file) return unexpected(std::move(file).error());
    std::string line;
    for (;;) {
        line.clear();
        auto read = file->read_until('\n', line);
        if (!read) return unexpected(std::move(read).error());
        if (*read == 0) break;
        auto event = agent_log::parse_event_line(line, false, 0);
        if (!event) return unexpected(std::move(event).error());
        if (event->type == history::event_type::kResponseCommitted) {
            const auto* assistant = value_member(event->payload, "assistant");
            const auto* id = assistant ? value_member(*assistant, "id") : nullptr;
            if (id != nullptr && id->is_string())
                sequences[id->get<std::string>()] = event->sequence;
        }
        if (sequences.contains(std::string(turn_id))) break;
    }
    return sequences;
}

StoreResult<void> copy_attachment(const fs::path& source_directory,
                                  const fs::path& target_directory, const AgentImage& image) {
    if (auto valid = validate_image_metadata(image); !valid) return valid;
    const std::string name =
        image.attachment_id + (image.media_type == "image/png" ? ".png" : ".jpg");
    const fs::path source = source_directory / name;
    auto metadata = symlink_metadata(source);
    if (!metadata) return unexpected(corrupt("fork source image attachment is missing"));
    if (metadata->type != FileType::Regular ||
        static_cast<std::uint64_t>(metadata->size) != image.byte_size)
        return unexpected(corrupt("fork source image attachment is invalid"));
    support::UniqueFd in(support::open_retrying(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return unexpected(SessionStoreError::io(errno));
    std::string bytes(image.byte_size, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(in.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(SessionStoreError::io(errno));
        if (n == 0) return unexpected(corrupt("fork source image attachment is invalid"));
        done += static_cast<std::size_t>(n);
    }
    if (identity::hex_digest(bytes) != image.sha256)
        return unexpected(corrupt("fork source image attachment digest is invalid"));
    const fs::path target = target_directory / name;
    support::UniqueFd out(
        support::open_retrying(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return unexpected(SessionStoreError::io(errno));
    if (const int error = support::write_all(out.get(), bytes))
        return unexpected(SessionStoreError::io(error));
    if (const int error = support::sync_retrying(out.get()))
        return unexpected(SessionStoreError::io(error));
    return ensure_regular_file(target);
}

}  // namespace

StoreResult<SessionUpdate> JsonlSessionRepository::fork(std::string_view workspace_id,
                                                        std::string_view source_session_id,
                                                        std::string_view through_turn_id,
                                                        std::string_view fork_request_id,
                                                        std::string_view title) {
    if (!protocol::is_valid_durable_identifier(source_session_id) ||
        !protocol::is_valid_message_identifier(through_turn_id) ||
        !protocol::is_valid_durable_identifier(fork_request_id))
        return unexpected(SessionStoreError::invalid_identifier());
    const std::string trimmed(support::trim_unicode_white_space(title));
    if (trimmed.empty() || trimmed.size() > history::kMaxTitleBytes)
        return unexpected(corrupt(history::kTitleLength));

    auto mutex = session_lock(workspace_id, source_session_id);
    std::lock_guard held(*mutex);
    std::lock_guard guard(state_mutex_);
    auto workspace = open_workspace(state_, workspace_id);
    if (!workspace) return unexpected(std::move(workspace).error());
    const fs::path sessions = *workspace / "sessions";
    const fs::path creating = *workspace / "creating";

    // An earlier fork of the same request.
    auto names = detail::directory_names(sessions);
    if (!names) return unexpected(std::move(names).error());
    for (const std::string& name : *names) {
        if (!detail::is_real_directory(sessions / name) || !support::is_valid_utf8(name) ||
            !is_durable_identifier(name))
            continue;
        auto line = first_line(sessions / name / "history.jsonl");
        if (!line) return unexpected(std::move(line).error());
        if (line->empty()) continue;
        auto created = agent_log::parse_event_line(*line, true, 1);
        if (!created) return unexpected(std::move(created).error());
        const nlohmann::json* fork_member = value_member(created->payload, "fork");
        if (fork_member == nullptr) continue;
        nlohmann::json copy = *fork_member;
        auto origin = protocol::read::from_json_value<StoredSessionForkOrigin>(std::move(copy));
        if (!origin) return unexpected(SessionStoreError::json(origin.error()));
        if (origin->request_id != fork_request_id) continue;
        if (auto valid = history::validate_fork_origin(*origin); !valid)
            return unexpected(std::move(valid).error());
        const nlohmann::json* stored_title = value_member(created->payload, "title");
        if (stored_title == nullptr || !stored_title->is_string())
            return unexpected(corrupt("title is missing"));
        if (origin->lineage.parent_session_id != source_session_id ||
            origin->lineage.forked_from_turn_id != through_turn_id ||
            stored_title->get_ref<const std::string&>() != trimmed)
            return unexpected(
                corrupt("fork request identifier was reused with different parameters"));
        auto existing = session_state_locked(state_, workspace_id, name);
        if (!existing) return unexpected(std::move(existing).error());
        return SessionUpdate::unchanged(existing->projection);
    }

    auto source = session_state_locked(state_, workspace_id, source_session_id);
    if (!source) return unexpected(std::move(source).error());
    const SessionProjection* projection = &source->projection;
    const auto& turns = projection->turns;
    std::size_t through = 0;
    while (through < turns.size() && turns[through].id != through_turn_id) ++through;
    if (through == turns.size())
        return unexpected(
            SessionStoreError::with_detail(Kind::MessageNotFound, std::string(through_turn_id)));
    if (turns[through].role != "assistant" || turns[through].state != "complete" ||
        !turns[through].response_kind)
        return unexpected(SessionStoreError::of(Kind::RevisionTargetNotVisible));
    std::vector<StoredMessage> carried(turns.begin(),
                                       turns.begin() + static_cast<long>(through) + 1);
    if (carried.front().role != "user" ||
        std::any_of(carried.begin(), carried.end(), [](const auto& m) { return !m.run_id; }))
        return unexpected(corrupt("fork target does not end a complete visible run sequence"));
    for (StoredMessage& message : carried) {
        message.workspace_write_enabled = false;
        message.workspace_mutations.clear();
    }

    // The source's agent log, with any committed answer it lacks appended first.
    auto source_directory = session_directory_path(workspace_id, source_session_id);
    if (!source_directory) return unexpected(std::move(source_directory).error());
    {
        auto model = agent_read_model_locked(state_, workspace_id, source_session_id);
        if (!model) return unexpected(std::move(model).error());
        const Key source_key{std::string(workspace_id), std::string(source_session_id)};
        if (auto repaired =
                repair_agent_responses(workspace_id, source_session_id, *projection, **model);
            !repaired) {
            state_.agent_models.remove(source_key);
            return unexpected(std::move(repaired).error());
        }
        state_.agent_models.insert(source_key, *model, agent_model_weight(**model));
    }
    source = session_state_locked(state_, workspace_id, source_session_id);
    if (!source) return unexpected(std::move(source).error());
    projection = &source->projection;
    auto baseline = inherited_baseline(*source_directory / "agent-messages.jsonl", *projection,
                                       through_turn_id);
    if (!baseline) return unexpected(std::move(baseline).error());
    if (auto valid = agent_rebase::validate_baseline(*baseline); !valid)
        return unexpected(std::move(valid).error());
    auto sequences = response_sequences(*source_directory / "history.jsonl", through_turn_id);
    if (!sequences) return unexpected(std::move(sequences).error());

    std::uint32_t depth = 1;
    std::string root(source_session_id);
    if (projection->lineage) {
        root = projection->lineage->root_session_id;
        depth = projection->lineage->depth + 1;
        if (depth > history::kMaxForkDepth)
            return unexpected(SessionStoreError::limit_exhausted("forkDepth"));
    }
    const support::UtcTime forked_at = detail::now_utc();
    StoredSessionForkOrigin origin{std::string(fork_request_id),
                                   SessionLineage{root, std::string(source_session_id),
                                                  std::string(through_turn_id), forked_at, depth}};
    if (auto valid = history::validate_fork_origin(origin); !valid)
        return unexpected(std::move(valid).error());

    const std::string session_id = support::uuid_v4();
    const fs::path staging = creating / session_id;
    if (auto prepared = prepare_private_directory(staging); !prepared)
        return unexpected(std::move(prepared).error());
    if (auto synced = sync_path(creating); !synced) return unexpected(std::move(synced).error());

    std::vector<StoredEvent> events;
    const fs::path history_path = staging / "history.jsonl";
    const auto write = [&](std::string_view type, nlohmann::json payload) -> StoreResult<void> {
        if (!events.empty()) {
            if (auto counted = check_event_count(events.size() + 1); !counted) return counted;
        }
        StoredEvent event =
            StoredEvent::make(events.size() + 1, std::string(type), std::move(payload));
        if (auto appended = agent_log::append_lines(history_path, event); !appended)
            return unexpected(std::move(appended).error());
        events.push_back(std::move(event));
        return {};
    };
    nlohmann::json created =
        history::session_created_payload(trimmed, TitleSource::User, std::nullopt, forked_at);
    created["fork"] = protocol::write::to_value(origin);
    if (auto written = write(history::event_type::kSessionCreated, std::move(created)); !written)
        return unexpected(std::move(written).error());

    std::set<std::string> carried_ids;
    for (const StoredMessage& message : carried) carried_ids.insert(message.id);
    std::set<std::string> reviews_written;
    const auto write_reviews = [&](std::optional<std::uint64_t> before) -> StoreResult<void> {
        for (const ReviewChange& change : projection->review.changes) {
            if (reviews_written.contains(change.request_id) ||
                !carried_ids.contains(change.finding.response_id) ||
                (before && change.sequence >= *before))
                continue;
            if (auto written = write(history::event_type::kReviewChanged, change.to_value());
                !written)
                return written;
            reviews_written.insert(change.request_id);
        }
        return {};
    };
    const review::RunInputs& inputs = projection->inputs;
    for (const StoredMessage& message : carried) {
        if (message.role == "user") {
            const auto query = inputs.queries.find(message.id);
            if (query == inputs.queries.end())
                return unexpected(corrupt("fork query identity is missing"));
            QueryCommittedPayload payload{*message.run_id, query->second.response_language, message,
                                          true, std::nullopt};
            if (auto written =
                    write(history::event_type::kQueryCommitted, protocol::write::to_value(payload));
                !written)
                return unexpected(std::move(written).error());
        } else if (message.role == "assistant") {
            const auto input = inputs.run_inputs.find(*message.run_id);
            if (input == inputs.run_inputs.end())
                return unexpected(corrupt("fork run identity is missing"));
            if (const auto continuation = inputs.continuations.find(input->second);
                continuation != inputs.continuations.end()) {
                ContinuationCommittedPayload payload{input->second, continuation->second};
                payload.identity.workspace_write_enabled = false;
                payload.identity.inherited = true;
                payload.identity.workspace_mutations.clear();
                if (auto written = write(history::event_type::kContinuationCommitted,
                                         protocol::write::to_value(payload));
                    !written)
                    return unexpected(std::move(written).error());
            }
            std::string terminal;
            if (message.response_kind == "model") {
                terminal = "completed";
            } else if (message.response_kind == "runtime") {
                if (!message.runtime_notice)
                    return unexpected(corrupt("fork runtime response has no terminal metadata"));
                terminal = message.runtime_notice->terminal;
            } else {
                return unexpected(corrupt("fork response kind is invalid"));
            }
            const auto sequence = sequences->find(message.id);
            if (sequence == sequences->end())
                return unexpected(SessionStoreError::of(Kind::RevisionTargetNotVisible));
            if (auto written = write_reviews(sequence->second); !written)
                return unexpected(std::move(written).error());
            ResponseCommittedPayload payload{*message.run_id, terminal, message};
            if (auto written = write(history::event_type::kResponseCommitted,
                                     protocol::write::to_value(payload));
                !written)
                return unexpected(std::move(written).error());
        } else {
            return unexpected(corrupt("fork turn role is invalid"));
        }
    }
    if (auto written = write_reviews(std::nullopt); !written)
        return unexpected(std::move(written).error());

    auto replayed = history::replay_events(workspace_id, session_id, events);
    if (!replayed) return unexpected(std::move(replayed).error());
    auto imported = agent_reducer::collect_messages(
        *baseline, history::committed_history(replayed->projection));
    if (!imported) return unexpected(std::move(imported).error());
    if (*imported != *baseline)
        return unexpected(corrupt("fork Agent import does not match inherited history"));

    AgentContextRebasedPayload rebase;
    rebase.reason = "sessionFork";
    rebase.source_through_sequence = 0;
    rebase.source_message_id = std::string(through_turn_id);
    rebase.source_digest = identity::sha256_text(*baseline);
    rebase.messages = std::move(*baseline);
    StoredEvent rebase_event =
        StoredEvent::make(1, std::string(agent_event_type::kContextRebased), rebase.to_value());
    if (auto checked = agent_rebase::validate_rebase_payload(rebase_event); !checked)
        return unexpected(std::move(checked).error());
    if (auto boundary = agent_rebase::check_source_boundary(rebase, {}); !boundary)
        return unexpected(std::move(boundary).error());
    if (auto appended = agent_log::append_lines(staging / "agent-messages.jsonl", rebase_event);
        !appended)
        return unexpected(std::move(appended).error());

    const fs::path attachments = staging / "attachments";
    if (auto prepared = prepare_private_directory(attachments); !prepared)
        return unexpected(std::move(prepared).error());
    std::set<std::string> copied;
    for (const StoredMessage& message : carried) {
        for (const AgentImage& image : message.images) {
            if (!copied.insert(image.attachment_id).second) continue;
            if (auto done = copy_attachment(*source_directory / "attachments", attachments, image);
                !done)
                return unexpected(std::move(done).error());
        }
    }
    if (auto synced = sync_path(attachments); !synced) return unexpected(std::move(synced).error());

    if (auto synced = sync_path(staging); !synced) return unexpected(std::move(synced).error());
    const fs::path published = sessions / session_id;
    if (::rename(staging.c_str(), published.c_str()) != 0)
        return unexpected(SessionStoreError::io(errno));
    if (auto synced = sync_path(sessions); !synced) return unexpected(std::move(synced).error());
    if (auto synced = sync_path(creating); !synced) return unexpected(std::move(synced).error());

    SessionState state{std::move(replayed->projection), {}, events.size()};
    for (const StoredEvent& event : events) state.event_ids.insert(event.event_id);
    auto size = detail::file_size(published / "history.jsonl");
    if (!size) return unexpected(std::move(size).error());
    if (auto written = rebuild_view(workspace_id, session_id, state, *size); !written)
        warn("forked session history read model will be rebuilt on demand", session_id,
             written.error());

    AgentReadModel model;
    if (auto applied = agent_reducer::apply_event(model.registry, rebase_event); !applied)
        return unexpected(std::move(applied).error());
    model.active_events = {rebase_event};
    model.last_sequence = 1;
    model.active_start_offset = 0;
    model.active_start_sequence = 1;
    auto agent_bytes = detail::file_size(published / "agent-messages.jsonl");
    if (!agent_bytes) return unexpected(std::move(agent_bytes).error());
    model.agent_bytes = *agent_bytes;

    const Key key{std::string(workspace_id), session_id};
    state_.loaded.insert(key);
    state_.projections.insert(key, state, projection_weight(state.projection));
    AgentModelHandle entry = make_agent_entry(std::move(model));
    state_.agent_models.insert(key, entry, agent_model_weight(*entry));
    SessionUpdate update;
    for (const StoredEvent& event : events)
        update.events.push_back(history_event_record(workspace_id, session_id, event));
    update.projection = std::move(state.projection);
    return update;
}

}  // namespace kesto::store
