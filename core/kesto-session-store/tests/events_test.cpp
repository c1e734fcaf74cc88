#include "kesto-session-store/events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kesto-models/tests/support/agent_message_samples.h"
#include "kesto-session-store/tests/support/store_records.h"
#include "kesto-session-store/tests/support/temp_folder.h"

namespace kesto::store {
namespace {

using namespace std::chrono;
using testing::read_whole;
using testing::TempFolder;
using Kind = SessionStoreError::Kind;

support::UtcTime at(int year, unsigned month, unsigned day, int h, int m, int s,
                    nanoseconds fraction = {}) {
    return sys_days{std::chrono::year{year} / month / day} + hours{h} + minutes{m} + seconds{s} +
           fraction;
}

std::string line_of(const StoredEvent& event) {
    auto line = encode_event_line(event);
    EXPECT_TRUE(line);
    return line ? *line : std::string();
}

std::string events_corrupt(std::string_view detail) {
    return "session event log is corrupt: " + std::string(detail);
}

TEST(EventEnvelope, NewEventsHaveVersionIdentifierAndSortedPayload) {
    const auto event = StoredEvent::make_at(
        at(2025, 1, 2, 3, 4, 5), 1, "session.created",
        nlohmann::json::object(
            {{"title", "T"}, {"createdAt", "2025-01-02T03:04:05Z"}, {"titleSource", "fallback"}}));
    EXPECT_EQ(event.storage_version, 12u);
    ASSERT_EQ(event.event_id.size(), 36u);
    EXPECT_EQ(event.event_id[14], '4');
    EXPECT_NE(std::string("89ab").find(event.event_id[19]), std::string::npos);
    EXPECT_EQ(line_of(event),
              R"({"storageVersion":12,"sequence":1,"eventId":")" + event.event_id +
                  R"(","timestamp":"2025-01-02T03:04:05Z","type":"session.created","payload":)"
                  R"({"createdAt":"2025-01-02T03:04:05Z","title":"T","titleSource":"fallback"}})"
                  "\n");
    EXPECT_NE(StoredEvent::make(1, "x", {}).event_id, event.event_id);
}

TEST(EventEnvelope, TimestampsUseTheFewestExactFractionDigits) {
    struct Case {
        support::UtcTime time;
        std::string text;
    };
    const std::vector<Case> cases = {
        {at(2025, 1, 2, 3, 4, 5, microseconds{120000}), "2025-01-02T03:04:05.120Z"},
        {at(2025, 1, 2, 3, 4, 5, microseconds{123456}), "2025-01-02T03:04:05.123456Z"},
        {at(2025, 1, 2, 3, 4, 5, nanoseconds{7}), "2025-01-02T03:04:05.000000007Z"},
        {at(2025, 1, 2, 3, 4, 5), "2025-01-02T03:04:05Z"},
    };
    for (const auto& c : cases) {
        const std::string line = line_of(StoredEvent::make_at(c.time, 1, "t", {}));
        EXPECT_NE(line.find("\"timestamp\":\"" + c.text + "\""), std::string::npos) << line;
    }
}

constexpr std::string_view kValid =
    R"({"storageVersion":12,"sequence":3,"eventId":"e","timestamp":"2025-01-02T03:04:05Z","type":"t","payload":{}})";

std::string with(std::string_view from, std::string_view to) {
    std::string line(kValid);
    line.replace(line.find(from), from.size(), to);
    return line;
}

TEST(EventLineCodec, LinesAreCheckedInOrder) {
    struct Case {
        std::string line;
        bool check;
        std::uint64_t expected;
        std::string error;  // empty: decodes
    };
    const std::vector<Case> cases = {
        {"\n", true, 1, events_corrupt("agent event line is empty or oversized")},
        {"", false, 0, events_corrupt("agent event line is empty or oversized")},
        {std::string(kValid) + "\n", true, 3, ""},
        {std::string(kValid) + "\r\n", true, 3, ""},
        {std::string(kValid) + "\n\n", true, 3, ""},
        {with(R"("payload":{})", R"("payload":{},"note":1)"), true, 3,
         events_corrupt(
             "agent event JSON: unknown field `note`, expected one of `storageVersion`, "
             "`sequence`, `eventId`, `timestamp`, `type`, `payload` at line 1 column 115")},
        {with(R"(,"payload":{})", ""), true, 3,
         events_corrupt("agent event JSON: missing field `payload` at line 1 column 94")},
        {with(R"("storageVersion":12,"sequence":3)", R"("storageVersion":11,"sequence":5)"), false,
         0, events_corrupt("invalid v2 event envelope at sequence 5")},
        {with(R"("storageVersion":12,"sequence":3)", R"("storageVersion":11,"sequence":5)"), true,
         5, events_corrupt("invalid v2 event envelope at sequence 5")},
        {with(R"("sequence":3)", R"("sequence":4)"), true, 3,
         events_corrupt("invalid v2 event envelope at sequence 4")},
        {with(R"("sequence":3)", R"("sequence":4)"), false, 3, ""},
        {with(R"("eventId":"e")", R"("eventId":"   ")"), false, 0,
         events_corrupt("invalid v2 event envelope at sequence 3")},
        {with(R"("eventId":"e")", R"("eventId":"\u3000\n")"), false, 0,
         events_corrupt("invalid v2 event envelope at sequence 3")},
        {with(R"("payload":{})", R"("payload":null)"), true, 3, ""},
        {with("03:04:05Z", "03:04"), true, 3,
         events_corrupt("agent event JSON: premature end of input at line 1 column 78")},
        {with("03:04:05Z", "04:04:05+01:00"), true, 3, ""},
        {R"([12,3,"e","2025-01-02T03:04:05Z","t",{}])", true, 3, ""},
        {R"([12,3,"e","2025-01-02T03:04:05Z","t"])", false, 0,
         events_corrupt(
             "agent event JSON: invalid length 5, expected struct StoredEvent with 6 elements "
             "at line 1 column 37")},
        {with(R"("sequence":3)", R"("sequence":-1)"), false, 0,
         events_corrupt(
             "agent event JSON: invalid value: integer `-1`, expected u64 at line 1 column 34")},
        {with(R"("storageVersion":12)", R"("storageVersion":4294967296)"), false, 0,
         events_corrupt(
             "agent event JSON: invalid value: integer `4294967296`, expected u32 at line 1 "
             "column 28")},
    };
    for (const auto& c : cases) {
        auto event = agent_log::parse_event_line(c.line, c.check, c.expected);
        if (c.error.empty()) {
            ASSERT_TRUE(event) << c.line << ": " << event.error().message();
            EXPECT_EQ(event->event_id, "e");
            EXPECT_EQ(event->timestamp, at(2025, 1, 2, 3, 4, 5));
        } else {
            ASSERT_FALSE(event) << c.line;
            EXPECT_EQ(event.error().message(), c.error) << c.line;
        }
    }
}

// An event whose JSON text is exactly `size` bytes.
StoredEvent event_of_size(std::size_t size) {
    StoredEvent event = StoredEvent::make_at(at(2025, 1, 1, 0, 0, 0), 1, "t", "");
    const std::size_t bare = line_of(event).size() - 1;
    event.payload = std::string(size - bare, 'p');
    return event;
}

TEST(EventLineCodec, SixteenMebibytesIsTheLargestLine) {
    const StoredEvent largest = event_of_size(kMaxEventBytes);
    const std::string line = line_of(largest);
    ASSERT_EQ(line.size(), kMaxEventBytes + 1);
    auto decoded = agent_log::parse_event_line(line, true, 1);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, largest);

    auto refused = encode_event_line(event_of_size(kMaxEventBytes + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "session event exceeds the 16777216 byte limit");

    std::string over = line;
    over.insert(over.size() - 3, "p");  // one more byte inside the payload string
    EXPECT_EQ(agent_log::parse_event_line(over, true, 1).error().message(),
              events_corrupt("agent event line is empty or oversized"));
}

TEST(EventLog, EventCountEndsAt999999) {
    EXPECT_TRUE(check_event_count(999999));
    EXPECT_EQ(check_event_count(1000000).error().message(),
              "session event count storage limit is exhausted");
}

TEST(EventLog, EventLogsEndAt512Mebibytes) {
    TempFolder temp;
    const auto event = StoredEvent::make(1, "t", nlohmann::json::object());
    const std::string line = line_of(event);
    for (const char* name : {"history.jsonl", "agent-messages.jsonl", "child.jsonl"}) {
        // A sparse file stands in for a nearly full log.
        const auto path = temp / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxLogBytes - line.size())), 0);
        ::close(fd);
        ASSERT_TRUE(agent_log::append_lines(path, event)) << name;
        EXPECT_EQ(std::filesystem::file_size(path), kMaxLogBytes);
        auto full = agent_log::append_lines(path, event);
        if (std::string(name) == "child.jsonl") {
            EXPECT_TRUE(full);
        } else {
            ASSERT_FALSE(full) << name;
            EXPECT_EQ(full.error().message(), "session log bytes storage limit is exhausted");
            EXPECT_EQ(std::filesystem::file_size(path), kMaxLogBytes);
        }
    }
}

TEST(EventLog, RandomEventsReadBackAsWritten) {
    TempFolder temp;
    test_support::RecordGenerator random(20250102);
    std::vector<StoredEvent> written;
    for (std::uint64_t sequence = 1; sequence <= 300; ++sequence) {
        StoredEvent event =
            StoredEvent::make_at(random.time(), sequence, random.text(), random.json_value());
        if (random.chance()) event.event_id = random.text() + "x";
        ASSERT_TRUE(agent_log::append_lines(temp / "history.jsonl", event));
        written.push_back(std::move(event));
    }
    auto file = BufferedFile::open(temp / "history.jsonl");
    ASSERT_TRUE(file);
    std::vector<StoredEvent> read;
    for (std::string line; file->read_until('\n', line).value_or(0) != 0; line.clear()) {
        auto event = agent_log::parse_event_line(line, true, read.size() + 1);
        ASSERT_TRUE(event) << event.error().message();
        read.push_back(std::move(*event));
    }
    EXPECT_EQ(read, written);
}

// Mutated lines decode or fail as a corrupt log; nothing else.
TEST(EventLog, MutatedLinesAreDecodedOrRefused) {
    const std::string base =
        line_of(StoredEvent::make(9, "t", nlohmann::json{{"a", {1, "b", nullptr}}, {"c", 2.5}}));
    models::testing::AgentMessageSamples samples(7);
    std::size_t decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string line = samples.damaged(base);
        auto event = agent_log::parse_event_line(line, false, 0);
        if (event) {
            ++decoded;
            EXPECT_EQ(event->storage_version, kStorageVersion);
        } else {
            EXPECT_EQ(event.error().kind, Kind::CorruptEventLog) << line;
        }
    }
    EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace kesto::store
