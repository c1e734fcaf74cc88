#include "kesto-session-store/history_view_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/agent_view.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/mutation.h"
#include "kesto-session-store/repository_detail.h"
#include "kesto-support/files.h"
#include "kesto-support/sha256.h"

namespace kesto::store::history_view {

namespace fs = std::filesystem;
namespace cp = history_checkpoint;
using support::unexpected;
using Kind = SessionStoreError::Kind;

namespace {

SessionStoreError corrupt(std::string_view detail) {
    return SessionStoreError::corrupt(detail);
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Appends a record's compact JSON and a line feed; a record over `limit` bytes is refused.
template <class Record>
StoreResult<std::size_t> append_record(std::string& content, const Record& record,
                                       std::size_t limit) {
    std::string json;
    json.reserve(128);
    protocol::write::append_direct(json, record);
    if (json.size() > limit) return unexpected(SessionStoreError::of(Kind::EventTooLarge));
    content += json;
    content += '\n';
    return json.size() + 1;
}

// The bytes of one line of a view file (its line feed dropped); a longer line than `limit` plus
// its line feed is the given fault.
struct LineReader {
    BufferedFile file;
    std::size_t limit;
    std::string_view too_long;

    // False at the end of the file.
    StoreResult<bool> next(std::string& line) {
        line.clear();
        auto read = file.read_until('\n', line);
        if (!read) return unexpected(std::move(read).error());
        if (*read == 0) return false;
        if (line.size() > limit + 1) return unexpected(corrupt(too_long));
        if (line.back() == '\n') line.pop_back();
        return true;
    }
};

// A regular file of exactly `bytes` bytes, opened without following links.
StoreResult<BufferedFile> open_sized(const fs::path& path, std::uint64_t bytes,
                                     std::string_view mismatch) {
    auto metadata = symlink_metadata(path);
    if (!metadata || metadata->type != FileType::Regular ||
        static_cast<std::uint64_t>(metadata->size) != bytes)
        return unexpected(corrupt(mismatch));
    if (auto regular = ensure_regular_file(path); !regular)
        return unexpected(std::move(regular).error());
    return BufferedFile::open(path);
}

StoreResult<std::string> read_bounded_json(const fs::path& path, std::string_view not_bounded) {
    auto metadata = symlink_metadata(path);
    if (!metadata || metadata->type != FileType::Regular ||
        static_cast<std::uint64_t>(metadata->size) > kMaxDerivedJsonBytes)
        return unexpected(corrupt(not_bounded));
    if (auto regular = ensure_regular_file(path); !regular)
        return unexpected(std::move(regular).error());
    auto text = support::read_file(path, kMaxDerivedJsonBytes);
    if (!text) return unexpected(SessionStoreError::io(text.error()));
    return std::move(*text);
}

StoreResult<void> check_pending(const std::vector<WorkspaceMutationPreparation>& pending,
                                std::string_view repeats) {
    std::set<std::string_view> seen;
    for (const WorkspaceMutationPreparation& preparation : pending) {
        if (auto valid = mutation::validate_preparation(preparation); !valid) return valid;
        if (!seen.insert(preparation.mutation_id).second) return unexpected(corrupt(repeats));
    }
    return {};
}

std::vector<WorkspaceMutationPreparation> sorted_pending(const SessionProjection& projection) {
    // The map is ordered by identifier bytes already.
    std::vector<WorkspaceMutationPreparation> pending;
    pending.reserve(projection.pending_workspace_mutations.size());
    for (const auto& [id, preparation] : projection.pending_workspace_mutations)
        pending.push_back(preparation);
    return pending;
}

// The manifest fields that follow the projection alone.
void refresh_from(HistoryViewManifest& m, const SessionProjection& p) {
    m.schema_version = kHistoryViewSchemaVersion;
    m.session = StoredSessionSummary::from(p);
    m.title_source = title_source_text(p.title.source);
    m.title_based_on_message_id = p.title.source_message;
    m.pending_workspace_mutations = sorted_pending(p);
    m.deleted = p.deleted;
    m.review_findings = p.review.findings;
}

// Pages: records are placed in order, a page closed before a record that would bring it past
// 100 records or 32 MiB.
class Paginator {
  public:
    Paginator(const fs::path& directory, std::vector<HistoryViewPageMetadata>& pages)
        : directory_(directory), pages_(pages) {}

    StoreResult<void> add(const StoredMessage& turn) {
        std::string line;
        auto length = append_record(line, HistoryViewRecord{turn}, kMaxViewRecordBytes);
        if (!length) return unexpected(std::move(length).error());
        if (count_ > 0 && (count_ >= kMaxPageRecords ||
                           saturating_add(content_.size(), line.size()) > kMaxPageBytes)) {
            if (auto closed = close(); !closed) return closed;
        }
        content_ += line;
        ++count_;
        return {};
    }
    StoreResult<void> close() {
        if (count_ == 0) return {};
        const std::string name = "turns-" + support::sha256_hex(content_) + ".jsonl";
        if (auto written = write_content_addressed(directory_, name, ".page-next-", content_, true);
            !written)
            return written;
        pages_.push_back(HistoryViewPageMetadata{name, count_, content_.size()});
        content_.clear();
        count_ = 0;
        return {};
    }

  private:
    const fs::path& directory_;
    std::vector<HistoryViewPageMetadata>& pages_;
    std::string content_;
    std::uint64_t count_ = 0;
};

StoreResult<HistoryCursorBucketMetadata> write_bucket(const fs::path& directory,
                                                      std::uint8_t bucket,
                                                      const std::vector<HistoryCursorRecord>& rs) {
    std::string content;
    for (const HistoryCursorRecord& record : rs) {
        auto appended = append_record(content, record, kMaxViewRecordBytes);
        if (!appended) return unexpected(std::move(appended).error());
    }
    if (content.size() > kMaxCursorBucketBytes)
        return unexpected(
            SessionStoreError::limit_exhausted(storage_limit::kCursorIndexBucketBytes));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "cursors-";
    name += kHex[bucket >> 4];
    name += kHex[bucket & 15];
    name += "-" + support::sha256_hex(content) + ".jsonl";
    // An existing bucket file is reused without the regular-file check.
    if (auto written = write_content_addressed(directory, name, ".cursors-next-", content, false);
        !written)
        return unexpected(std::move(written).error());
    return HistoryCursorBucketMetadata{bucket, std::move(name), content.size(), rs.size()};
}

StoreResult<std::vector<HistoryCursorBucketMetadata>> write_cursor_buckets(
    const fs::path& directory, const std::vector<StoredMessage>& turns) {
    std::map<std::uint8_t, std::vector<HistoryCursorRecord>> buckets;
    for (std::size_t i = 0; i < turns.size(); ++i)
        buckets[cursor_bucket(turns[i].id)].push_back(
            HistoryCursorRecord{turns[i].id, i, HistoryCursorKind::Turn});
    std::vector<HistoryCursorBucketMetadata> written;
    for (const auto& [bucket, records] : buckets) {
        auto one = write_bucket(directory, bucket, records);
        if (!one) return unexpected(std::move(one).error());
        written.push_back(std::move(*one));
    }
    return written;
}

// Adds cursor records to their buckets, each bucket read, extended and written anew.
StoreResult<void> add_cursor_entries(const fs::path& directory, HistoryViewManifest& manifest,
                                     const std::vector<HistoryCursorRecord>& records) {
    std::map<std::uint8_t, std::vector<HistoryCursorRecord>> added;
    for (const HistoryCursorRecord& record : records)
        added[cursor_bucket(record.id)].push_back(record);
    for (auto& [bucket, fresh] : added) {
        auto listed = std::find_if(
            manifest.cursor_buckets.begin(), manifest.cursor_buckets.end(),
            [bucket = bucket](const HistoryCursorBucketMetadata& m) { return m.bucket == bucket; });
        std::vector<HistoryCursorRecord> all;
        if (listed != manifest.cursor_buckets.end()) {
            auto existing = read_cursor_bucket(directory, *listed);
            if (!existing) return unexpected(std::move(existing).error());
            all = std::move(*existing);
        }
        for (const HistoryCursorRecord& record : fresh) {
            if (std::any_of(all.begin(), all.end(),
                            [&](const HistoryCursorRecord& r) { return r.id == record.id; }))
                return unexpected(corrupt("history cursor identity is duplicated"));
            all.push_back(record);
        }
        auto written = write_bucket(directory, bucket, all);
        if (!written) return unexpected(std::move(written).error());
        if (listed != manifest.cursor_buckets.end()) {
            *listed = std::move(*written);
        } else {
            manifest.cursor_buckets.push_back(std::move(*written));
            std::sort(manifest.cursor_buckets.begin(), manifest.cursor_buckets.end(),
                      [](const auto& a, const auto& b) { return a.bucket < b.bucket; });
        }
    }
    return {};
}

StoreResult<WrittenFile> write_identities(const fs::path& directory, const SessionProjection& p) {
    std::vector<HistoryIdentityRecord> records;
    records.reserve(p.inputs.queries.size() + p.inputs.continuations.size());
    for (const auto& [id, identity] : p.inputs.queries)
        records.push_back(HistoryIdentityRecord{id, QueryRunInput{identity}});
    for (const auto& [id, identity] : p.inputs.continuations)
        records.push_back(HistoryIdentityRecord{id, ContinuationRunInput{identity}});
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return std::string_view(a.input_id) < std::string_view(b.input_id);
    });
    std::string content;
    for (const HistoryIdentityRecord& record : records) {
        auto appended = append_record(content, record, kMaxViewRecordBytes);
        if (!appended) return unexpected(std::move(appended).error());
    }
    std::string name = "identities-" + support::sha256_hex(content) + ".jsonl";
    if (auto written = write_content_addressed(directory, name, ".identities-next-", content, true);
        !written)
        return unexpected(std::move(written).error());
    return WrittenFile{std::move(name), content.size(), records.size()};
}

bool removable(std::string_view name, const HistoryViewManifest& m) {
    if (!name.ends_with(".jsonl")) return false;
    if (name.starts_with("turns-"))
        return std::none_of(m.pages.begin(), m.pages.end(),
                            [&](const auto& page) { return page.file_name == name; });
    if (name.starts_with("identities-")) return name != m.identity_file_name;
    if (name.starts_with("checkpoint-")) return name != m.checkpoint_file_name;
    if (name.starts_with("cursors-"))
        return std::none_of(m.cursor_buckets.begin(), m.cursor_buckets.end(),
                            [&](const auto& bucket) { return bucket.file_name == name; });
    return false;
}

// The manifest, then the summary, then the files no longer named, then the folder synced.
StoreResult<void> publish(const fs::path& session_directory, const HistoryViewManifest& manifest) {
    const fs::path view = session_directory / "view";
    if (auto written =
            write_json_atomic(view / kManifestName, protocol::write::to_direct(manifest));
        !written)
        return written;
    if (auto written = write_json_atomic(session_directory / kSummaryName,
                                         protocol::write::to_direct(summary_of(manifest)));
        !written)
        return written;
    auto names = detail::directory_names(view);
    if (!names) return unexpected(std::move(names).error());
    for (const std::string& name : *names) {
        if (!removable(name, manifest)) continue;
        auto metadata = symlink_metadata(view / name);
        if (!metadata || metadata->type != FileType::Regular) continue;
        if (::unlink((view / name).c_str()) != 0) return unexpected(SessionStoreError::io(errno));
    }
    return sync_path(view);
}

StoreResult<void> set_checkpoint(const fs::path& view, HistoryViewManifest& manifest,
                                 const SessionProjection& projection,
                                 const std::unordered_set<std::string>& event_ids) {
    auto checkpoint = write_checkpoint(view, projection, event_ids);
    if (!checkpoint) return unexpected(std::move(checkpoint).error());
    manifest.checkpoint_file_name = std::move(checkpoint->file_name);
    manifest.checkpoint_bytes = checkpoint->bytes;
    manifest.checkpoint_sequence = manifest.history_sequence;
    manifest.checkpoint_history_bytes = manifest.history_bytes;
    return {};
}

}  // namespace

std::string title_source_text(TitleSource source) {
    return std::string(
        protocol::read::EnumTraits<TitleSource>::names[static_cast<std::size_t>(source)]);
}

std::uint8_t cursor_bucket(std::string_view turn_id) {
    return support::sha256(turn_id)[0];
}

StoreResult<void> write_content_addressed(const fs::path& directory, const std::string& name,
                                          std::string_view temp_prefix, std::string_view content,
                                          bool check_existing) {
    const fs::path target = directory / name;
    if (detail::exists_following_links(target)) {
        if (check_existing) return ensure_regular_file(target);
        return {};
    }
    const fs::path temporary = directory / (std::string(temp_prefix) + new_event_identifier());
    support::UniqueFd fd(support::open_retrying(
        temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    if (const int error = support::write_all(fd.get(), content))
        return unexpected(SessionStoreError::io(error));
    if (const int error = support::sync_retrying(fd.get()))
        return unexpected(SessionStoreError::io(error));
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return unexpected(SessionStoreError::io(errno));
    if (auto synced = sync_path(directory); !synced) return synced;
    if (const int error = fd.close()) return unexpected(SessionStoreError::io(error));
    return {};
}

StoreResult<HistoryViewManifest> read_manifest(const fs::path& view_directory,
                                               std::string_view session_id) {
    auto text = read_bounded_json(view_directory / kManifestName,
                                  "history view manifest is not a bounded regular file");
    if (!text) return unexpected(std::move(text).error());
    auto manifest = protocol::read::from_json_text<HistoryViewManifest>(*text);
    if (!manifest) return unexpected(SessionStoreError::json(manifest.error()));
    bool ascending = true;
    for (std::size_t i = 1; i < manifest->cursor_buckets.size(); ++i)
        ascending = ascending &&
                    manifest->cursor_buckets[i - 1].bucket < manifest->cursor_buckets[i].bucket;
    if (manifest->schema_version != kHistoryViewSchemaVersion ||
        manifest->session.id != session_id || manifest->history_sequence == 0 || !ascending)
        return unexpected(corrupt("history view manifest has an invalid identity or version"));
    if (auto checked = check_pending(manifest->pending_workspace_mutations,
                                     "history view manifest repeats a pending workspace mutation");
        !checked)
        return unexpected(std::move(checked).error());
    return std::move(*manifest);
}

StoreResult<std::vector<HistoryViewRecord>> read_page_file(const fs::path& view_directory,
                                                           const HistoryViewPageMetadata& page) {
    if (page.file_name.find_first_of("/\\") != std::string::npos)
        return unexpected(corrupt("history view page has an invalid file name"));
    auto file = open_sized(view_directory / page.file_name, page.bytes,
                           "history view page identity does not match its manifest");
    if (!file) return unexpected(std::move(file).error());
    LineReader lines{std::move(*file), kMaxViewRecordBytes,
                     "history view record exceeds its size limit"};
    std::vector<HistoryViewRecord> records;
    std::string line;
    for (;;) {
        auto more = lines.next(line);
        if (!more) return unexpected(std::move(more).error());
        if (!*more) break;
        auto record = protocol::read::from_json_text<HistoryViewRecord>(line);
        if (!record) return unexpected(SessionStoreError::json(record.error()));
        records.push_back(std::move(*record));
    }
    if (records.size() != page.turn_count)
        return unexpected(corrupt("history view page does not match its manifest"));
    return records;
}

StoreResult<std::vector<HistoryCursorRecord>> read_cursor_bucket(
    const fs::path& view_directory, const HistoryCursorBucketMetadata& bucket) {
    if (auto valid = validate_file_name(bucket.file_name, "history cursor bucket"); !valid)
        return unexpected(std::move(valid).error());
    if (bucket.bytes > kMaxCursorBucketBytes)
        return unexpected(corrupt("history cursor bucket does not match its manifest"));
    auto file = open_sized(view_directory / bucket.file_name, bucket.bytes,
                           "history cursor bucket does not match its manifest");
    if (!file) return unexpected(std::move(file).error());
    LineReader lines{std::move(*file), kMaxViewRecordBytes,
                     "history cursor record exceeds its size limit"};
    std::vector<HistoryCursorRecord> records;
    records.reserve(std::min<std::uint64_t>(bucket.record_count, 65536));
    std::string line;
    for (;;) {
        auto more = lines.next(line);
        if (!more) return unexpected(std::move(more).error());
        if (!*more) break;
        auto record = protocol::read::from_json_text<HistoryCursorRecord>(line);
        if (!record) return unexpected(SessionStoreError::json(record.error()));
        records.push_back(std::move(*record));
    }
    if (records.size() != bucket.record_count ||
        std::any_of(records.begin(), records.end(), [&](const HistoryCursorRecord& r) {
            return cursor_bucket(r.id) != bucket.bucket;
        }))
        return unexpected(corrupt("history cursor bucket content is invalid"));
    return records;
}

StoreResult<std::vector<HistoryIdentityRecord>> read_identities(
    const fs::path& view_directory, const HistoryViewManifest& manifest) {
    if (auto valid = validate_file_name(manifest.identity_file_name, "history identity view");
        !valid)
        return unexpected(std::move(valid).error());
    auto file = open_sized(view_directory / manifest.identity_file_name, manifest.identity_bytes,
                           "history identity view does not match its manifest");
    if (!file) return unexpected(std::move(file).error());
    LineReader lines{std::move(*file), kMaxViewRecordBytes,
                     "history identity record exceeds its size limit"};
    std::vector<HistoryIdentityRecord> records;
    std::string line;
    for (;;) {
        auto more = lines.next(line);
        if (!more) return unexpected(std::move(more).error());
        if (!*more) break;
        auto record = read_history_identity_record(line);
        if (!record) return unexpected(SessionStoreError::json(record.error()));
        records.push_back(std::move(*record));
    }
    return records;
}

// ---- The checkpoint

StoreResult<std::string> checkpoint_content(const SessionProjection& p,
                                            const std::unordered_set<std::string>& event_ids) {
    std::string content;
    const auto add = [&](HistoryCheckpointRecord record) -> StoreResult<void> {
        std::string json;
        json.reserve(128);
        write_history_checkpoint_record(record, json);
        if (json.size() > kMaxCheckpointRecordBytes)
            return unexpected(SessionStoreError::of(Kind::EventTooLarge));
        content += json;
        content += '\n';
        return {};
    };
    cp::Header header{StoredSessionSummary::from(p),
                      title_source_text(p.title.source),
                      p.title.source_message,
                      sorted_pending(p),
                      p.deleted,
                      p.review};
    if (auto added = add(std::move(header)); !added) return unexpected(std::move(added).error());
    for (const StoredMessage& turn : p.turns) {
        if (auto added = add(cp::Turn{HistoryViewRecord{turn}}); !added)
            return unexpected(std::move(added).error());
    }
    for (auto entry : entries_by_key(p.inputs.queries)) {
        if (auto added = add(cp::Query{entry->first, entry->second}); !added)
            return unexpected(std::move(added).error());
    }
    for (auto entry : entries_by_key(p.inputs.continuations)) {
        if (auto added = add(cp::Continuation{entry->first, entry->second}); !added)
            return unexpected(std::move(added).error());
    }
    std::vector<std::string_view> answers(p.committed_answers.begin(), p.committed_answers.end());
    std::sort(answers.begin(), answers.end());
    for (std::string_view id : answers) {
        const bool complete = p.committed_model_responses.contains(std::string(id));
        if (auto added = add(cp::Answer{std::string(id), complete}); !added)
            return unexpected(std::move(added).error());
    }
    for (auto entry : entries_by_key(p.run_terminals)) {
        if (auto added = add(cp::Terminal{entry->first, entry->second}); !added)
            return unexpected(std::move(added).error());
    }
    std::vector<std::string_view> ids(event_ids.begin(), event_ids.end());
    std::sort(ids.begin(), ids.end());
    for (std::string_view id : ids) {
        if (auto added = add(cp::Event{std::string(id)}); !added)
            return unexpected(std::move(added).error());
    }
    return content;
}

StoreResult<WrittenFile> write_checkpoint(const fs::path& view_directory,
                                          const SessionProjection& projection,
                                          const std::unordered_set<std::string>& event_ids) {
    auto content = checkpoint_content(projection, event_ids);
    if (!content) return unexpected(std::move(content).error());
    std::string name = "checkpoint-" + support::sha256_hex(*content) + ".jsonl";
    if (auto written =
            write_content_addressed(view_directory, name, ".checkpoint-next-", *content, true);
        !written)
        return unexpected(std::move(written).error());
    return WrittenFile{std::move(name), content->size(), 0};
}

StoreResult<RestoredCheckpoint> read_checkpoint(const fs::path& view_directory,
                                                const HistoryViewManifest& m,
                                                std::string_view workspace_id,
                                                std::string_view session_id) {
    if (m.checkpoint_sequence < 1 || m.checkpoint_sequence > m.history_sequence ||
        m.checkpoint_history_bytes > m.history_bytes)
        return unexpected(corrupt("history checkpoint cursor is invalid"));
    if (auto valid = validate_file_name(m.checkpoint_file_name, "history checkpoint"); !valid)
        return unexpected(std::move(valid).error());
    auto file = open_sized(view_directory / m.checkpoint_file_name, m.checkpoint_bytes,
                           "history checkpoint does not match its manifest");
    if (!file) return unexpected(std::move(file).error());
    LineReader lines{std::move(*file), kMaxCheckpointRecordBytes,
                     "history checkpoint record exceeds its size limit"};

    RestoredCheckpoint restored;
    SessionProjection& p = restored.projection;
    bool header = false;
    std::string line;
    for (;;) {
        auto more = lines.next(line);
        if (!more) return unexpected(std::move(more).error());
        if (!*more) break;
        auto record = read_history_checkpoint_line(line);
        if (!record) return unexpected(SessionStoreError::json(record.error()));
        if (auto* h = std::get_if<cp::Header>(&*record)) {
            if (header || h->session.id != session_id)
                return unexpected(corrupt("history checkpoint has an invalid header"));
            auto source = history::parse_title_source(h->title_source);
            if (!source) return unexpected(corrupt(history::kTitleSourceInvalid));
            header = true;
            p.id = h->session.id;
            p.workspace_id = std::string(workspace_id);
            p.title = SessionTitle{h->session.title, *source, h->title_based_on_message_id};
            p.state = h->session.state;
            p.active_run_id = h->session.active_run_id;
            p.lineage = h->session.lineage;
            p.created_at = h->session.created_at;
            p.updated_at = h->session.updated_at;
            p.pinned_at = h->session.pinned_at;
            p.archived_at = h->session.archived_at;
            p.deleted = h->deleted;
            p.review = std::move(h->review);
            for (WorkspaceMutationPreparation& preparation : h->pending_workspace_mutations) {
                std::string id = preparation.mutation_id;
                p.pending_workspace_mutations.insert_or_assign(std::move(id),
                                                               std::move(preparation));
            }
            continue;
        }
        if (auto* e = std::get_if<cp::Event>(&*record)) {
            if (!restored.event_ids.insert(std::move(e->event_id)).second)
                return unexpected(corrupt("history checkpoint repeats an event identity"));
            continue;
        }
        if (!header) return unexpected(corrupt("history checkpoint header is missing"));
        if (auto* t = std::get_if<cp::Turn>(&*record)) {
            p.turns.push_back(std::move(t->record.turn));
        } else if (auto* q = std::get_if<cp::Query>(&*record)) {
            if (q->identity.revision_target &&
                !p.revisions.emplace(q->query_id, *q->identity.revision_target).second)
                return unexpected(corrupt("history checkpoint repeats a query revision"));
            if (!p.inputs.run_inputs.emplace(q->identity.run_id, q->query_id).second ||
                !p.inputs.queries.emplace(q->query_id, std::move(q->identity)).second)
                return unexpected(corrupt("history checkpoint repeats a query identity"));
        } else if (auto* c = std::get_if<cp::Continuation>(&*record)) {
            if (!p.inputs.run_inputs.emplace(c->identity.run_id, c->control_id).second ||
                !p.inputs.continuations.emplace(c->control_id, std::move(c->identity)).second)
                return unexpected(corrupt("history checkpoint repeats a continuation identity"));
        } else if (auto* a = std::get_if<cp::Answer>(&*record)) {
            if (!p.committed_answers.insert(a->answer_id).second)
                return unexpected(corrupt("history checkpoint repeats an answer identity"));
            if (a->complete) p.committed_model_responses.insert(a->answer_id);
        } else if (auto* r = std::get_if<cp::Terminal>(&*record)) {
            if (!p.run_terminals.emplace(r->run_id, r->digest).second)
                return unexpected(corrupt("history checkpoint repeats a terminal identity"));
        }
    }
    if (!header) return unexpected(corrupt("history checkpoint header is missing"));
    // A runtime answer's notice stays known after a revision removed the answer from the turns;
    // the checkpoint keeps only the visible ones, so such a session is replayed instead.
    for (const std::string& answer : p.committed_answers) {
        if (p.committed_model_responses.contains(answer)) continue;
        const StoredMessage* turn = p.find_turn(answer);
        if (turn == nullptr || !turn->runtime_notice)
            return unexpected(corrupt("history checkpoint lacks a superseded runtime notice"));
        p.committed_notices.insert_or_assign(
            answer, models::AgentMessage{models::AgentMessage::RuntimeNotice{
                        turn->id, turn->text, *turn->runtime_notice}});
    }
    return restored;
}

// ---- Writing the view

HistorySummaryView summary_of(const HistoryViewManifest& m) {
    HistorySummaryView summary;
    summary.schema_version = kHistoryViewSchemaVersion;
    summary.history_sequence = m.history_sequence;
    summary.history_bytes = m.history_bytes;
    summary.session = m.session;
    summary.pending_workspace_mutations = m.pending_workspace_mutations;
    summary.deleted = m.deleted;
    return summary;
}

StoreResult<void> rebuild(const fs::path& session_directory, const SessionProjection& projection,
                          std::uint64_t history_sequence, std::uint64_t history_bytes,
                          const std::unordered_set<std::string>& event_ids) {
    const fs::path view = session_directory / "view";
    if (auto prepared = prepare_private_directory(view); !prepared) return prepared;
    HistoryViewManifest manifest;
    manifest.history_sequence = history_sequence;
    manifest.history_bytes = history_bytes;
    Paginator pages(view, manifest.pages);
    for (const StoredMessage& turn : projection.turns) {
        if (auto added = pages.add(turn); !added) return added;
    }
    if (auto closed = pages.close(); !closed) return closed;
    auto identities = write_identities(view, projection);
    if (!identities) return unexpected(std::move(identities).error());
    manifest.identity_file_name = std::move(identities->file_name);
    manifest.identity_bytes = identities->bytes;
    if (auto checkpoint = set_checkpoint(view, manifest, projection, event_ids); !checkpoint)
        return checkpoint;
    auto buckets = write_cursor_buckets(view, projection.turns);
    if (!buckets) return unexpected(std::move(buckets).error());
    manifest.cursor_buckets = std::move(*buckets);
    refresh_from(manifest, projection);
    return publish(session_directory, manifest);
}

StoreResult<void> apply_appended_event(const fs::path& session_directory,
                                       const std::vector<StoredMessage>& turns_before,
                                       const SessionProjection& projection,
                                       const StoredEvent& event, std::uint64_t history_bytes,
                                       const std::unordered_set<std::string>& event_ids) {
    namespace type = history::event_type;
    const fs::path view = session_directory / "view";
    const auto full = [&] {
        return rebuild(session_directory, projection, event.sequence, history_bytes, event_ids);
    };
    auto read = read_manifest(view, projection.id);
    if (!read || read->history_sequence == std::numeric_limits<std::uint64_t>::max() ||
        read->history_sequence + 1 != event.sequence)
        return full();
    HistoryViewManifest manifest = std::move(*read);
    if (auto prepared = prepare_private_directory(view); !prepared) return prepared;

    const std::string& t = event.type;
    if (t == type::kQueryCommitted || t == type::kResponseCommitted) {
        if (projection.turns.empty())
            return unexpected(corrupt("history append did not produce a visible turn"));
        const StoredMessage& turn = projection.turns.back();
        std::string line;
        auto length = append_record(line, HistoryViewRecord{turn}, kMaxViewRecordBytes);
        if (!length) return unexpected(std::move(length).error());
        if (!manifest.pages.empty() && manifest.pages.back().turn_count < kMaxPageRecords &&
            saturating_add(manifest.pages.back().bytes, line.size()) <= kMaxPageBytes) {
            HistoryViewPageMetadata last = manifest.pages.back();
            auto records = read_page_file(view, last);
            if (!records) return unexpected(std::move(records).error());
            std::string content;
            for (const HistoryViewRecord& record : *records) {
                if (auto appended = append_record(content, record, kMaxViewRecordBytes); !appended)
                    return unexpected(std::move(appended).error());
            }
            content += line;
            std::string name = "turns-" + support::sha256_hex(content) + ".jsonl";
            if (auto written = write_content_addressed(view, name, ".page-next-", content, true);
                !written)
                return written;
            manifest.pages.back() =
                HistoryViewPageMetadata{std::move(name), last.turn_count + 1, content.size()};
        } else {
            std::string name = "turns-" + support::sha256_hex(line) + ".jsonl";
            if (auto written = write_content_addressed(view, name, ".page-next-", line, true);
                !written)
                return written;
            manifest.pages.push_back(HistoryViewPageMetadata{std::move(name), 1, line.size()});
        }
        if (auto added =
                add_cursor_entries(view, manifest,
                                   {HistoryCursorRecord{turn.id, projection.turns.size() - 1,
                                                        HistoryCursorKind::Turn}});
            !added)
            return added;
        if (t == type::kQueryCommitted) {
            auto identities = write_identities(view, projection);
            if (!identities) return unexpected(std::move(identities).error());
            manifest.identity_file_name = std::move(identities->file_name);
            manifest.identity_bytes = identities->bytes;
        }
    } else if (t == type::kQueryRevised) {
        nlohmann::json copy = event.payload;
        auto payload = protocol::read::from_json_value<QueryRevisedPayload>(std::move(copy));
        if (!payload) return unexpected(SessionStoreError::json(payload.error()));
        const auto target = std::find_if(
            turns_before.begin(), turns_before.end(),
            [&](const StoredMessage& m) { return m.id == payload->target_message_id; });
        if (target == turns_before.end())
            return unexpected(SessionStoreError::of(Kind::RevisionTargetNotVisible));
        const std::uint64_t k = static_cast<std::uint64_t>(target - turns_before.begin());
        std::uint64_t start = 0;
        std::size_t page_index = 0;
        for (; page_index < manifest.pages.size(); ++page_index) {
            if (start + manifest.pages[page_index].turn_count > k) break;
            start += manifest.pages[page_index].turn_count;
        }
        if (page_index == manifest.pages.size())
            return unexpected(SessionStoreError::of(Kind::RevisionTargetNotVisible));
        auto records = read_page_file(view, manifest.pages[page_index]);
        if (!records) return unexpected(std::move(records).error());
        manifest.pages.resize(page_index);
        Paginator pages(view, manifest.pages);
        for (std::uint64_t i = 0; start + i < k; ++i) {
            if (auto added = pages.add((*records)[i].turn); !added) return added;
        }
        for (std::size_t i = k; i < projection.turns.size(); ++i) {
            if (auto added = pages.add(projection.turns[i]); !added) return added;
        }
        if (auto closed = pages.close(); !closed) return closed;
        auto buckets = write_cursor_buckets(view, projection.turns);
        if (!buckets) return unexpected(std::move(buckets).error());
        manifest.cursor_buckets = std::move(*buckets);
        auto identities = write_identities(view, projection);
        if (!identities) return unexpected(std::move(identities).error());
        manifest.identity_file_name = std::move(identities->file_name);
        manifest.identity_bytes = identities->bytes;
    } else if (t != type::kReviewChanged && t != type::kSessionMetadataUpdated &&
               t != type::kSessionDeleted) {
        return full();
    }

    manifest.history_sequence = event.sequence;
    manifest.history_bytes = history_bytes;
    refresh_from(manifest, projection);
    if (saturating_sub(manifest.history_sequence, manifest.checkpoint_sequence) >
            kCheckpointEventInterval ||
        saturating_sub(manifest.history_bytes, manifest.checkpoint_history_bytes) >
            kCheckpointByteInterval) {
        if (auto checkpoint = set_checkpoint(view, manifest, projection, event_ids); !checkpoint)
            return checkpoint;
    }
    return publish(session_directory, manifest);
}

StoreResult<void> discard_file(const fs::path& view_directory, std::string_view name) {
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return {};
    const fs::path path = view_directory / std::string(name);
    auto metadata = symlink_metadata(path);
    if (!metadata || metadata->type != FileType::Regular) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return unexpected(SessionStoreError::io(errno));
    return {};
}

StoreResult<void> discard(const fs::path& session_directory) {
    const fs::path summary = session_directory / kSummaryName;
    if (detail::exists_following_links(summary) && ::unlink(summary.c_str()) != 0)
        return unexpected(SessionStoreError::io(errno));
    const fs::path view = session_directory / "view";
    if (!detail::is_real_directory(view)) return {};
    auto names = detail::directory_names(view);
    if (!names) return unexpected(std::move(names).error());
    for (const std::string& name : *names) {
        if (!name.ends_with(".jsonl") ||
            !(name.starts_with("turns-") || name.starts_with("cursors-") ||
              name.starts_with("identities-") || name.starts_with("checkpoint-")))
            continue;
        if (auto removed = discard_file(view, name); !removed) return removed;
    }
    return {};
}

// ---- Reading a page

StoreResult<TurnWindow> read_turn_page(const fs::path& view_directory,
                                       const HistoryViewManifest& manifest,
                                       std::optional<std::string_view> before_turn_id,
                                       std::uint64_t limit) {
    if (limit == 0 || limit > 200) return unexpected(SessionStoreError::of(Kind::TurnPageLimit));
    std::uint64_t total = 0;
    for (const HistoryViewPageMetadata& page : manifest.pages)
        total = saturating_add(total, page.turn_count);
    std::uint64_t end = total;
    if (before_turn_id) {
        const std::uint8_t b = cursor_bucket(*before_turn_id);
        auto bucket = std::find_if(manifest.cursor_buckets.begin(), manifest.cursor_buckets.end(),
                                   [&](const auto& m) { return m.bucket == b; });
        if (bucket == manifest.cursor_buckets.end())
            return unexpected(SessionStoreError::of(Kind::TurnPageCursor));
        auto records = read_cursor_bucket(view_directory, *bucket);
        if (!records) return unexpected(std::move(records).error());
        const HistoryCursorRecord* found = nullptr;
        for (const HistoryCursorRecord& record : *records) {
            if (record.id != *before_turn_id) continue;
            if (found != nullptr)
                return unexpected(corrupt("history cursor identity is ambiguous"));
            found = &record;
        }
        if (found == nullptr) return unexpected(SessionStoreError::of(Kind::TurnPageCursor));
        end = found->turn_index;
    }
    const std::uint64_t start = end > limit ? end - limit : 0;
    TurnWindow window;
    window.has_earlier_turns = start > 0;
    std::uint64_t page_start = 0;
    for (const HistoryViewPageMetadata& page : manifest.pages) {
        if (page_start >= end) break;
        const std::uint64_t page_end = saturating_add(page_start, page.turn_count);
        if (page_end > start) {
            auto records = read_page_file(view_directory, page);
            if (!records) return unexpected(std::move(records).error());
            for (std::uint64_t i = 0; i < records->size(); ++i) {
                const std::uint64_t index = page_start + i;
                if (index >= start && index < end)
                    window.turns.push_back(std::move((*records)[i].turn));
            }
        }
        page_start = page_end;
    }
    return window;
}

}  // namespace kesto::store::history_view
