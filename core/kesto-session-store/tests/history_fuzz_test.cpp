// Damaged lines of the history's records: a reader either refuses one with a message or returns a
// record that writes and reads back equal. Never a crash, never a half-read record.

#include <gtest/gtest.h>

#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/history.h"
#include "kesto-session-store/history_view.h"
#include "kesto-session-store/tests/support/store_records.h"

namespace kesto::store {
namespace {

std::string damage(std::string text, test_support::RecordGenerator& generate) {
    static constexpr std::string_view kAlphabet = "{}[]\":,0123456789-.eE \\ntrufalsnul\x01\xc3";
    for (auto n = 1 + generate.below(3); n > 0 && !text.empty(); --n) {
        const auto at = generate.below(text.size());
        switch (generate.below(3)) {
            case 0:
                text[at] = kAlphabet[generate.below(kAlphabet.size())];
                break;
            case 1:
                text.erase(at, 1 + generate.below(8));
                break;
            default:
                text.insert(at, 1, kAlphabet[generate.below(kAlphabet.size())]);
        }
    }
    return text;
}

TEST(HistoryRecordFuzz, DamagedCheckpointLinesNeverBreakTheReader) {
    test_support::RecordGenerator generate(2026);
    int read_back = 0;
    for (int i = 0; i < 6000; ++i) {
        HistoryCheckpointRecord record;
        if (i % 2 == 0) {
            record = history_checkpoint::Turn{{generate.message()}};
        } else {
            history_checkpoint::Header header;
            header.session = generate.summary();
            header.title_source = generate.text();
            header.pending_workspace_mutations.push_back(generate.preparation());
            record = header;
        }
        std::string line;
        write_history_checkpoint_record(record, line);
        line = damage(std::move(line), generate);
        auto read = read_history_checkpoint_line(line);
        if (!read) {
            EXPECT_FALSE(read.error().message.empty()) << line;
            continue;
        }
        ++read_back;
        std::string again;
        write_history_checkpoint_record(*read, again);
        auto reread = read_history_checkpoint_line(again);
        ASSERT_TRUE(reread) << again;
        EXPECT_EQ(*reread, *read) << line;
    }
    // Some damage leaves a line readable (a changed letter inside a text).
    EXPECT_GT(read_back, 0);
}

TEST(HistoryRecordFuzz, DamagedPayloadsNeverBreakTheValueReaders) {
    test_support::RecordGenerator generate(410);
    for (int i = 0; i < 4000; ++i) {
        const ResponseCommittedPayload payload{generate.text(), generate.text(),
                                               generate.message()};
        const std::string text = damage(protocol::write::to_direct(payload), generate);
        auto value = support::parse_json(text);
        if (!value) continue;
        auto read = protocol::read::from_json_value<ResponseCommittedPayload>(std::move(*value));
        if (!read) {
            EXPECT_FALSE(read.error().message.empty()) << text;
            continue;
        }
        auto again = protocol::read::from_json_value<ResponseCommittedPayload>(
            protocol::write::to_value(*read));
        ASSERT_TRUE(again) << text;
        EXPECT_EQ(*again, *read);
    }
}

}  // namespace
}  // namespace kesto::store
