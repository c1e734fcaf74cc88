// The logs of explorer subagents: one append-only log per child under its parent run, written
// only by the process that began it while the parent run is active, bounded per log and per
// session, and read back whole in pages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kesto-protocol/record_reading.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/repository_detail.h"

namespace kesto::store {

namespace fs = std::filesystem;
using support::unexpected;
using Kind = SessionStoreError::Kind;
using M = AgentMessage;

namespace {

constexpr std::uint64_t kMaxSubagentLogs = 4096;
constexpr std::uint64_t kMaxSubagentLogBytes = 33554432;
constexpr std::uint64_t kMaxSubagentSessionBytes = 536870912;
// Every unfinished log keeps this much of its session's charge for its finish record.
constexpr std::uint64_t kFinishReserve = 132096;
constexpr std::string_view kSubagentsLimit = "subagents";

SessionStoreError corrupt(std::string_view detail) {
    return SessionStoreError::corrupt(detail);
}
SessionStoreError exhausted() {
    return SessionStoreError::limit_exhausted(kSubagentsLimit);
}

StoreResult<std::string> event_line(std::uint64_t sequence, std::string_view type,
                                    nlohmann::json payload) {
    SubagentEventV1 event;
    event.sequence = sequence;
    event.timestamp = detail::now_utc();
    event.type = std::string(type);
    event.payload = std::move(payload);
    return event.serialize();
}

StoreResult<void> sync_all(std::initializer_list<fs::path> paths) {
    for (const fs::path& path : paths)
        if (auto synced = sync_path(path); !synced) return synced;
    return {};
}

}  // namespace

void JsonlSessionRepository::SubagentRegistry::remove_session(std::string_view workspace_id,
                                                              std::string_view session_id) {
    quotas.erase({std::string(workspace_id), std::string(session_id)});
    std::erase_if(writers, [&](const auto& entry) {
        return entry.first.workspace_id == workspace_id && entry.first.session_id == session_id;
    });
}

// Every folder from the store's version folder down to the parent run's must be a real one.
StoreResult<fs::path> JsonlSessionRepository::subagent_directory_path(
    std::string_view workspace_id, std::string_view session_id, std::string_view parent_run_id) {
    auto session = session_directory_path(workspace_id, session_id);
    if (!session) return session;
    if (auto valid = is_durable_identifier(parent_run_id); !valid)
        return unexpected(std::move(valid).error());
    const fs::path version = root_ / "SessionStore" / "v12";
    for (const fs::path& directory :
         {version, version / "workspaces", version / "workspaces" / std::string(workspace_id),
          session->parent_path(), *session}) {
        if (auto real = check_subagent_directory(directory); !real)
            return unexpected(std::move(real).error());
    }
    return *session / "subagents" / std::string(parent_run_id);
}

namespace {

// The log of `child_id` in the parent run's folder, whose two own folders are checked too.
StoreResult<fs::path> checked_log_path(const fs::path& parent_directory,
                                       std::string_view child_id) {
    if (auto valid = is_durable_identifier(child_id); !valid)
        return unexpected(std::move(valid).error());
    for (const fs::path& directory : {parent_directory.parent_path(), parent_directory}) {
        if (auto real = check_subagent_directory(directory); !real)
            return unexpected(std::move(real).error());
    }
    return subagent_log_path(parent_directory, child_id);
}

}  // namespace

StoreResult<SubagentLogIdentity> JsonlSessionRepository::begin_subagent(
    std::string_view workspace_id, std::string_view session_id, const SubagentStart& start) {
    SubagentLogIdentity identity{std::string(workspace_id), std::string(session_id),
                                 start.parent_run_id, start.child_id};
    if (auto valid = is_durable_identifier(start.child_id); !valid)
        return unexpected(std::move(valid).error());
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    auto parent = subagent_directory_path(workspace_id, session_id, start.parent_run_id);
    if (!parent) return unexpected(std::move(parent).error());
    auto state = session_state(workspace_id, session_id);
    if (!state) return unexpected(std::move(state).error());
    if (state->projection.active_run_id != start.parent_run_id)
        return unexpected(SessionStoreError::of(Kind::RunMismatch));
    const fs::path subagents = parent->parent_path();
    if (auto prepared = prepare_private_directory(subagents); !prepared)
        return unexpected(std::move(prepared).error());

    std::lock_guard registry(subagent_mutex_);
    const Key key{identity.workspace_id, identity.session_id};
    auto quota = subagents_.quotas.find(key);
    if (quota == subagents_.quotas.end()) {
        SubagentQuota scanned;
        auto runs = detail::directory_names(subagents);
        if (!runs) return unexpected(std::move(runs).error());
        if (runs->size() > kMaxSubagentLogs) return unexpected(exhausted());
        for (const std::string& run : *runs) {
            if (auto real = check_subagent_directory(subagents / run); !real)
                return unexpected(std::move(real).error());
            auto logs = detail::directory_names(subagents / run);
            if (!logs) return unexpected(std::move(logs).error());
            for (const std::string& log : *logs) {
                struct stat info {};
                if (::stat((subagents / run / log).c_str(), &info) != 0)
                    return unexpected(SessionStoreError::io(errno));
                if (!S_ISREG(info.st_mode)) return unexpected(corrupt("invalid subagent archive"));
                if (++scanned.logs > kMaxSubagentLogs) return unexpected(exhausted());
                scanned.bytes += static_cast<std::uint64_t>(info.st_size) + kFinishReserve;
                if (scanned.bytes > kMaxSubagentSessionBytes) return unexpected(exhausted());
            }
        }
        quota = subagents_.quotas.emplace(key, scanned).first;
    }
    auto line = event_line(1, kSubagentStarted, start.to_value());
    if (!line) return unexpected(std::move(line).error());
    if (quota->second.logs >= kMaxSubagentLogs ||
        quota->second.bytes + line->size() + kFinishReserve > kMaxSubagentSessionBytes)
        return unexpected(exhausted());
    if (auto prepared = prepare_private_directory(*parent); !prepared)
        return unexpected(std::move(prepared).error());
    auto path = checked_log_path(*parent, start.child_id);
    if (!path) return unexpected(std::move(path).error());
    support::UniqueFd fd(
        support::open_retrying(*path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    quota->second.logs += 1;
    quota->second.bytes += line->size() + kFinishReserve;
    int error = support::write_all(fd.get(), *line);
    if (error == 0) error = support::sync_retrying(fd.get());
    if (error == 0) {
        if (auto synced = sync_all({*parent, subagents, parent->parent_path().parent_path()});
            !synced)
            return unexpected(std::move(synced).error());
        subagents_.writers[identity] = SubagentWriter{1, line->size(), false, false, {}};
        return identity;
    }
    fd.close();
    if (::unlink(path->c_str()) == 0) {
        quota->second.logs -= 1;
        quota->second.bytes -= line->size() + kFinishReserve;
        (void)sync_path(*parent);
    }
    return unexpected(SessionStoreError::io(error));
}

StoreResult<std::uint64_t> JsonlSessionRepository::append_subagent_message(
    const SubagentLogIdentity& identity, const AgentMessage& message) {
    std::string event_identity;
    if (const auto* a = std::get_if<M::Assistant>(&message.value))
        event_identity = "assistant:" + a->message_id;
    else if (const auto* t = std::get_if<M::Tool>(&message.value))
        event_identity = "tool:" + t->call_id;
    else
        return unexpected(
            corrupt("subagent archive accepts only public assistant and tool messages"));
    return append_subagent_record(identity, agent_event_type::kMessageAppended,
                                  std::move(event_identity), message.to_json_value());
}

StoreResult<std::uint64_t> JsonlSessionRepository::finish_subagent(
    const SubagentLogIdentity& identity, const nlohmann::json& payload) {
    return append_subagent_record(identity, kSubagentFinished, "finish", payload);
}

StoreResult<std::uint64_t> JsonlSessionRepository::append_subagent_record(
    const SubagentLogIdentity& identity, std::string_view type, std::string event_identity,
    nlohmann::json payload) {
    const bool finish = type == kSubagentFinished;
    if (auto valid = is_durable_identifier(identity.child_id); !valid)
        return unexpected(std::move(valid).error());
    auto mutex = session_lock(identity.workspace_id, identity.session_id);
    std::lock_guard held(*mutex);
    auto parent =
        subagent_directory_path(identity.workspace_id, identity.session_id, identity.parent_run_id);
    if (!parent) return unexpected(std::move(parent).error());
    auto path = checked_log_path(*parent, identity.child_id);
    if (!path) return unexpected(std::move(path).error());
    auto state = session_state(identity.workspace_id, identity.session_id);
    if (!state) return unexpected(std::move(state).error());
    if (state->projection.active_run_id != identity.parent_run_id)
        return unexpected(SessionStoreError::of(Kind::RunMismatch));

    std::lock_guard registry(subagent_mutex_);
    auto writer = subagents_.writers.find(identity);
    if (writer == subagents_.writers.end())
        return unexpected(SessionStoreError::of(Kind::RunMismatch));
    SubagentWriter& w = writer->second;
    const support::Sha256Digest digest = support::sha256(payload.dump());
    if (auto known = w.records.find(event_identity); known != w.records.end()) {
        if (known->second == digest) return std::uint64_t{0};
        return unexpected(corrupt("subagent event identity conflict"));
    }
    if (w.needs_inspection)
        return unexpected(corrupt("subagent writer requires archive inspection after I/O failure"));
    if (w.finished) return unexpected(corrupt("subagent is already finished"));
    auto line = event_line(w.sequence + 1, type, std::move(payload));
    if (!line) return unexpected(std::move(line).error());
    if (finish && line->size() > kFinishReserve)
        return unexpected(SessionStoreError::of(Kind::EventTooLarge));
    SubagentQuota& quota = subagents_.quotas[Key{identity.workspace_id, identity.session_id}];
    const bool fits = finish ? w.bytes + line->size() <= kMaxSubagentLogBytes
                             : w.bytes + line->size() + kFinishReserve <= kMaxSubagentLogBytes &&
                                   quota.bytes + line->size() <= kMaxSubagentSessionBytes;
    if (!fits) return unexpected(exhausted());

    support::UniqueFd fd(support::open_retrying(*path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return unexpected(SessionStoreError::io(errno));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != w.bytes)
        return unexpected(corrupt("subagent archive changed during run"));
    if (::lseek(fd.get(), 0, SEEK_END) < 0) return unexpected(SessionStoreError::io(errno));
    if (finish)
        quota.bytes = quota.bytes + line->size() > kFinishReserve
                          ? quota.bytes + line->size() - kFinishReserve
                          : 0;
    else
        quota.bytes += line->size();
    int error = support::write_all(fd.get(), *line);
    if (error == 0) error = support::sync_retrying(fd.get());
    if (error != 0) {
        w.needs_inspection = true;
        return unexpected(SessionStoreError::io(error));
    }
    w.sequence += 1;
    w.bytes += line->size();
    w.finished = w.finished || finish;
    w.records.emplace(std::move(event_identity), digest);
    return static_cast<std::uint64_t>(line->size());
}

StoreResult<SubagentLogPage> JsonlSessionRepository::read_subagent_page(
    std::string_view workspace_id, std::string_view session_id, std::string_view parent_run_id,
    std::string_view child_id, std::optional<SubagentLogCursor> cursor, std::uint64_t limit) {
    if (limit == 0 || limit > kMaxAgentProcessPageLimit)
        return unexpected(SessionStoreError::of(Kind::AgentProcessPageLimit));
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    {
        std::lock_guard guard(state_mutex_);
        if (auto opened = open_workspace(state_, workspace_id); !opened)
            return unexpected(std::move(opened).error());
    }
    if (auto valid = is_durable_identifier(child_id); !valid)
        return unexpected(std::move(valid).error());
    auto parent = subagent_directory_path(workspace_id, session_id, parent_run_id);
    if (!parent) return unexpected(std::move(parent).error());
    auto path = checked_log_path(*parent, child_id);
    if (!path) return unexpected(std::move(path).error());
    support::UniqueFd fd(support::open_retrying(*path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return unexpected(SessionStoreError::io(errno));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxSubagentLogBytes)
        return unexpected(corrupt("invalid subagent file"));

    struct Accepted {
        std::uint64_t offset;
        SubagentEventV1 event;
    };
    std::vector<Accepted> accepted;
    bool finished = false;
    std::uint64_t offset = 0;
    BufferedFile file{std::move(fd)};
    std::string line;
    for (;;) {
        line.clear();
        auto read = file.read_until('\n', line);
        if (!read) return unexpected(std::move(read).error());
        if (*read == 0) break;
        if (line.size() > kMaxEventBytes)
            return unexpected(SessionStoreError::of(Kind::EventTooLarge));
        if (line.back() != '\n') {
            // A torn write: cut back to the last complete line.
            support::UniqueFd writer(
                support::open_retrying(*path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!writer) return unexpected(SessionStoreError::io(errno));
            if (::ftruncate(writer.get(), static_cast<off_t>(offset)) != 0)
                return unexpected(SessionStoreError::io(errno));
            if (const int error = support::sync_retrying(writer.get()))
                return unexpected(SessionStoreError::io(error));
            break;
        }
        auto event = protocol::read::from_json_text<SubagentEventV1>(
            std::string_view(line).substr(0, line.size() - 1));
        if (!event) return unexpected(SessionStoreError::json(event.error()));
        if (event->schema_version != kSubagentSchemaVersion ||
            event->sequence != accepted.size() + 1 || finished)
            return unexpected(corrupt("invalid subagent event sequence"));
        const bool first = accepted.empty();
        if (event->type == kSubagentStarted && first) {
            nlohmann::json copy = event->payload;
            auto start = protocol::read::from_json_value<SubagentStart>(std::move(copy));
            if (!start) return unexpected(SessionStoreError::json(start.error()));
            if (start->parent_run_id != parent_run_id || start->child_id != child_id)
                return unexpected(corrupt("subagent identity mismatch"));
        } else if (event->type == agent_event_type::kMessageAppended && !first) {
            nlohmann::json copy = event->payload;
            auto message = agent_message_from_value(std::move(copy));
            if (!message) return unexpected(SessionStoreError::json(message.error()));
            if (!std::holds_alternative<M::Assistant>(message->value) &&
                !std::holds_alternative<M::Tool>(message->value))
                return unexpected(corrupt("invalid subagent public message"));
        } else if (event->type == kSubagentFinished && !first) {
            finished = true;
        } else {
            return unexpected(corrupt("invalid subagent event type"));
        }
        accepted.push_back({offset, std::move(*event)});
        offset += *read;
    }

    const SubagentLogCursor at = cursor.value_or(SubagentLogCursor{0, 1});
    std::size_t start = 0;
    while (start < accepted.size() &&
           (accepted[start].offset != at.offset || accepted[start].event.sequence != at.sequence))
        ++start;
    if (start == accepted.size()) return unexpected(corrupt("invalid subagent cursor"));
    SubagentLogPage page;
    page.unfinished = !finished;
    const std::size_t end = std::min<std::size_t>(accepted.size(), start + limit);
    for (std::size_t i = start; i < end; ++i) page.events.push_back(std::move(accepted[i].event));
    if (end < accepted.size())
        page.next_cursor = SubagentLogCursor{accepted[end].offset, accepted[end].event.sequence};
    return page;
}

}  // namespace kesto::store
