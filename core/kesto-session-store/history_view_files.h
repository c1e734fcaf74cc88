#pragma once

// The files of a session's history read model: the content-addressed pages, cursor buckets,
// identities file and checkpoint in `view/`, the view's manifest and `summary.json`. The log is
// the authority: whatever here is missing, stale or damaged is rebuilt from it, never repaired.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kesto-session-store/events.h"
#include "kesto-session-store/history_view.h"
#include "kesto-session-store/io.h"
#include "kesto-session-store/session_projection.h"

namespace kesto::store::history_view {

inline constexpr std::uint64_t kMaxPageRecords = 100;
inline constexpr std::uint64_t kMaxPageBytes = 33554432;
inline constexpr std::size_t kMaxViewRecordBytes = 16777216;
inline constexpr std::size_t kMaxCheckpointRecordBytes = 33554432;
inline constexpr std::uint64_t kMaxCursorBucketBytes = 16777216;
inline constexpr std::uint64_t kCheckpointEventInterval = 255;
inline constexpr std::uint64_t kCheckpointByteInterval = 67108863;
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kSummaryName = "summary.json";

// A content-addressed file as written (or found already written).
struct WrittenFile {
    std::string file_name;
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
};

// "placeholder", "fallback", "generated" or "user".
std::string title_source_text(TitleSource source);

// The cursor bucket of a turn identifier: the first byte of its SHA-256.
std::uint8_t cursor_bucket(std::string_view turn_id);

// Writes `content` under `name` in `directory` unless a file of that name already exists (then
// reused as it is, after the regular-file check when `check_existing`), through a temporary file
// "{temp_prefix}{uuid}", synced and renamed, the folder synced after.
StoreResult<void> write_content_addressed(const std::filesystem::path& directory,
                                          const std::string& name, std::string_view temp_prefix,
                                          std::string_view content, bool check_existing);

// Reads and checks `view/manifest.json` of `session_id`.
StoreResult<HistoryViewManifest> read_manifest(const std::filesystem::path& view_directory,
                                               std::string_view session_id);
// The records of one page, checked against its metadata.
StoreResult<std::vector<HistoryViewRecord>> read_page_file(
    const std::filesystem::path& view_directory, const HistoryViewPageMetadata& page);
// The records of one cursor bucket, checked against its metadata.
StoreResult<std::vector<HistoryCursorRecord>> read_cursor_bucket(
    const std::filesystem::path& view_directory, const HistoryCursorBucketMetadata& bucket);
// The identities file the manifest names, read line by line.
StoreResult<std::vector<HistoryIdentityRecord>> read_identities(
    const std::filesystem::path& view_directory, const HistoryViewManifest& manifest);

// The checkpoint file of a projection: its records in their fixed order, then written.
StoreResult<std::string> checkpoint_content(const SessionProjection& projection,
                                            const std::unordered_set<std::string>& event_ids);
StoreResult<WrittenFile> write_checkpoint(const std::filesystem::path& view_directory,
                                          const SessionProjection& projection,
                                          const std::unordered_set<std::string>& event_ids);

// The projection and event identifiers a checkpoint file holds. Fails (the caller then replays
// the whole log) when the file is damaged, or when it cannot carry everything a replay gives: a
// runtime notice of an answer a revision removed from the turns.
struct RestoredCheckpoint {
    SessionProjection projection;
    std::unordered_set<std::string> event_ids;
};
StoreResult<RestoredCheckpoint> read_checkpoint(const std::filesystem::path& view_directory,
                                                const HistoryViewManifest& manifest,
                                                std::string_view workspace_id,
                                                std::string_view session_id);

// Writes the whole view of `projection`, which reflects the log up to `history_sequence` and
// `history_bytes`, and publishes it.
StoreResult<void> rebuild(const std::filesystem::path& session_directory,
                          const SessionProjection& projection, std::uint64_t history_sequence,
                          std::uint64_t history_bytes,
                          const std::unordered_set<std::string>& event_ids);

// Brings the view up to date after `event` was appended durably: incrementally for commits of
// queries and answers, revisions and the events that change only the manifest, by a rebuild
// otherwise or when the view does not end just before the event.
StoreResult<void> apply_appended_event(const std::filesystem::path& session_directory,
                                       const std::vector<StoredMessage>& turns_before,
                                       const SessionProjection& projection,
                                       const StoredEvent& event, std::uint64_t history_bytes,
                                       const std::unordered_set<std::string>& event_ids);

// The summary file that goes with a manifest.
HistorySummaryView summary_of(const HistoryViewManifest& manifest);

// Removes `summary.json` and every page, bucket, identities and checkpoint file of the view, so
// the next rebuild writes them all anew instead of reusing a damaged file under its old name.
StoreResult<void> discard(const std::filesystem::path& session_directory);
// Removes one content file of the view when its name is plain and it is a regular file.
StoreResult<void> discard_file(const std::filesystem::path& view_directory, std::string_view name);

// A page of visible turns ending before `before_turn_id` (or with the newest turn).
struct TurnWindow {
    std::vector<StoredMessage> turns;
    bool has_earlier_turns = false;
};
StoreResult<TurnWindow> read_turn_page(const std::filesystem::path& view_directory,
                                       const HistoryViewManifest& manifest,
                                       std::optional<std::string_view> before_turn_id,
                                       std::uint64_t limit);

}  // namespace kesto::store::history_view
