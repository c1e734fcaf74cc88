#include "kesto-session-store/history_view.h"

#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::protocol::read {
template struct Reading<store::HistoryViewRecord>;
template struct TextReading<store::HistoryViewRecord>;
template struct Reading<store::HistoryCursorRecord>;
template struct TextReading<store::HistoryCursorRecord>;
template struct Reading<store::HistoryViewPageMetadata>;
template struct Reading<store::HistoryCursorBucketMetadata>;
template struct Reading<store::HistoryIdentityRecord>;
template struct TextReading<store::HistoryIdentityRecord>;
template struct Reading<store::HistorySummaryView>;
template struct TextReading<store::HistorySummaryView>;
template struct Reading<store::HistoryViewManifest>;
template struct TextReading<store::HistoryViewManifest>;
template struct TextReading<store::HistoryCheckpointRecord>;
}  // namespace kesto::protocol::read

namespace kesto::store {

protocol::read::ReadResult<HistoryCheckpointRecord> read_history_checkpoint_line(
    std::string_view line) {
    return protocol::read::from_json_text<HistoryCheckpointRecord>(
        line, protocol::read::kUnitValueDialect);
}

void write_history_checkpoint_record(const HistoryCheckpointRecord& record, std::string& out) {
    protocol::write::append_direct(out, record);
}

protocol::read::ReadResult<HistoryIdentityRecord> read_history_identity_record(
    std::string_view line) {
    return protocol::read::from_json_text<HistoryIdentityRecord>(line);
}

}  // namespace kesto::store
