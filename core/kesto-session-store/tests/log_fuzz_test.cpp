// Bounded fuzzing of the log readers: valid histories and agent logs with one line damaged. A
// reader refuses the log with a store error or reads it; what it reads writes back and reads
// again the same. Never a crash, an escaped exception or a half-applied model.

#include <gtest/gtest.h>

#include "kesto-models/tests/support/agent_message_samples.h"
#include "kesto-session-store/agent_rebase.h"
#include "kesto-session-store/agent_view.h"
#include "kesto-session-store/session_projection.h"
#include "kesto-session-store/tests/support/agent_log_script.h"
#include "kesto-session-store/tests/support/history_script.h"
#include "kesto-session-store/tests/support/store_records.h"

namespace kesto::store {
namespace {

using namespace test_support;

std::vector<std::string> fuzz_lines_of(const std::string& jsonl) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end = jsonl.find('\n'); end != std::string::npos;
         at = end + 1, end = jsonl.find('\n', at)) {
        lines.push_back(jsonl.substr(at, end - at));
    }
    return lines;
}

// Decodes every line; the first refusal ends the read.
StoreResult<std::vector<StoredEvent>> decode(const std::vector<std::string>& lines) {
    std::vector<StoredEvent> events;
    for (const std::string& line : lines) {
        auto event = agent_log::parse_event_line(line, true, events.size() + 1);
        if (!event) return support::unexpected(std::move(event).error());
        events.push_back(std::move(*event));
    }
    return events;
}

std::string encode(const std::vector<StoredEvent>& events) {
    std::string out;
    for (const StoredEvent& e : events) out += encode_event_line(e).value();
    return out;
}

TEST(LogFuzzTest, DamagedHistoriesAreRefusedOrReadConsistently) {
    RecordGenerator g(99);
    models::testing::AgentMessageSamples samples(99);
    int loaded = 0;
    for (int i = 0; i < 700; ++i) {
        const HistoryScript s = random_history(g);
        std::vector<std::string> lines = fuzz_lines_of(s.jsonl());
        const std::size_t at = samples.below(lines.size());
        lines[at] = samples.damaged(lines[at]);
        auto events = decode(lines);
        if (!events) continue;
        auto replayed = history::replay_events("w", "s", *events);
        if (!replayed) continue;
        ++loaded;
        // What loads writes back to lines that load to the same projection.
        auto again = decode(fuzz_lines_of(encode(*events)));
        ASSERT_TRUE(again) << again.error().message();
        auto second = history::replay_events("w", "s", *again);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(second->projection, replayed->projection);
    }
    EXPECT_GT(loaded, 0);
}

TEST(LogFuzzTest, DamagedAgentLogsAreRefusedOrReadConsistently) {
    RecordGenerator g(7);
    models::testing::AgentMessageSamples samples(7);
    int loaded = 0;
    for (int i = 0; i < 700; ++i) {
        const RandomAgentLog r = random_agent_log(g);
        std::vector<std::string> lines = fuzz_lines_of(r.log.jsonl());
        const std::size_t at = samples.below(lines.size());
        lines[at] = samples.damaged(lines[at]);
        auto events = decode(lines);
        if (!events) continue;
        AgentIdentityRegistry registry;
        bool ok = true;
        for (const StoredEvent& e : *events) {
            ok =
                agent_rebase::validate_rebase_payload(e) && agent_reducer::apply_event(registry, e);
            if (!ok) break;
        }
        auto branch = agent_reducer::apply_rebase(*events, r.committed, events->size());
        if (!ok || !branch) continue;
        ++loaded;
        auto again = decode(fuzz_lines_of(encode(*events)));
        ASSERT_TRUE(again);
        auto second = agent_reducer::apply_rebase(*again, r.committed, again->size());
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(second->messages, branch->messages);
    }
    EXPECT_GT(loaded, 0);
}

TEST(LogFuzzTest, DamagedCheckpointLinesAreRefusedOrReadConsistently) {
    RecordGenerator g(5);
    models::testing::AgentMessageSamples samples(5);
    for (int i = 0; i < 300; ++i) {
        const RandomAgentLog r = random_agent_log(g);
        AgentIdentityRegistry registry;
        for (const StoredEvent& e : r.log.events())
            ASSERT_TRUE(agent_reducer::apply_event(registry, e));
        const std::string text = agent_view::build_checkpoint(registry, r.log.events()).value();
        for (const std::string& line : fuzz_lines_of(text)) {
            auto read = agent_view::read_checkpoint_line(samples.damaged(line));
            if (!read) continue;
            std::string written;
            agent_view::write_checkpoint_record(*read, written);
            auto back = agent_view::read_checkpoint_line(written);
            ASSERT_TRUE(back) << written;
            EXPECT_EQ(*back, *read);
        }
    }
}

}  // namespace
}  // namespace kesto::store
