// Writers and readers agree: random valid histories and agent logs, written as JSON lines, read
// back as the same events, replay to the same models, and every event the writers made passes
// the readers' rules.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kesto-session-store/agent_log.h"
#include "kesto-session-store/agent_rebase.h"
#include "kesto-session-store/agent_view.h"
#include "kesto-session-store/session_projection.h"
#include "kesto-session-store/tests/support/agent_log_script.h"
#include "kesto-session-store/tests/support/history_script.h"
#include "kesto-session-store/tests/support/store_records.h"
#include "kesto-session-store/tests/support/temp_folder.h"

namespace kesto::store {
namespace {

using namespace test_support;

// The events of a JSON Lines text, read with the sequence check.
std::vector<StoredEvent> read_back(const std::string& jsonl) {
    std::vector<StoredEvent> events;
    std::size_t at = 0;
    for (std::size_t end = jsonl.find('\n'); end != std::string::npos;
         at = end + 1, end = jsonl.find('\n', at)) {
        auto event =
            agent_log::parse_event_line(jsonl.substr(at, end - at + 1), true, events.size() + 1);
        EXPECT_TRUE(event) << event.error().message();
        if (!event) break;
        events.push_back(std::move(*event));
    }
    return events;
}

TEST(LogPropertyTest, RandomHistoriesReadBackAndReplayEqual) {
    RecordGenerator g(4711);
    for (int i = 0; i < 150; ++i) {
        const HistoryScript s = random_history(g);
        const std::vector<StoredEvent> events = read_back(s.jsonl());
        ASSERT_EQ(events, s.events()) << i;
        auto written = history::replay_events("w", "s", s.events());
        ASSERT_TRUE(written) << i << ": " << written.error().message() << "\n" << s.jsonl();
        auto read = history::replay_events("w", "s", events);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->projection, written->projection) << i;
        EXPECT_EQ(read->projection.turns, s.turns()) << i;
    }
}

TEST(LogPropertyTest, RandomAgentLogsReadBackReplayAndRestoreEqual) {
    RecordGenerator g(1234);
    testing::TempFolder folder;
    const auto path = folder / "agent-messages.jsonl";
    const SessionProjection unused;
    for (int i = 0; i < 60; ++i) {
        const RandomAgentLog r = random_agent_log(g);
        const std::string jsonl = r.log.jsonl();
        const std::vector<StoredEvent> events = read_back(jsonl);
        ASSERT_EQ(events, r.log.events()) << i;

        AgentIdentityRegistry registry;
        for (const StoredEvent& e : events) {
            ASSERT_TRUE(agent_rebase::validate_rebase_payload(e)) << i;
            ASSERT_TRUE(agent_reducer::apply_event(registry, e)) << i;
        }
        auto branch = agent_reducer::apply_rebase(events, r.committed, events.size());
        ASSERT_TRUE(branch) << branch.error().message();
        EXPECT_EQ(branch->messages, r.branch) << i;

        testing::write_whole(path, jsonl);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto prefix = agent_log::replay_prefix(fd, jsonl.size());
        ::close(fd);
        ASSERT_TRUE(prefix) << prefix.error().message();
        EXPECT_EQ(prefix->registry, registry) << i;
        EXPECT_EQ(prefix->next_sequence, events.size() + 1);

        agent_view::AgentViewState state{registry, events, jsonl.size(), events.size(), 0, 1};
        ASSERT_TRUE(agent_view::write(folder.path(), state, true));
        auto manifest = agent_view::read_manifest(folder / "agent-view");
        ASSERT_TRUE(manifest);
        auto restored = agent_view::read_checkpoint(folder / "agent-view", *manifest);
        ASSERT_TRUE(restored) << restored.error().message();
        EXPECT_EQ(restored->registry, registry) << i;
        EXPECT_EQ(restored->active_events, events) << i;
    }
}

}  // namespace
}  // namespace kesto::store
