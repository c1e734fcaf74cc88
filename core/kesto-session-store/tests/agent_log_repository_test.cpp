// The agent message log through the repository: appends, the read model restored or rebuilt from
// the log, the reconciliation of committed answers, process pages and context rebases.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kesto-session-store/identity.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/tests/support/agent_log_script.h"
#include "kesto-session-store/tests/support/run_script.h"
#include "kesto-session-store/tests/support/temp_folder.h"

namespace kesto::store {
namespace {

namespace fs = std::filesystem;
using test_support::answer;
using test_support::checkpoint;
using test_support::complete_run;
using test_support::derived_id;
using test_support::model_answer;
using test_support::query_message;
using test_support::tool_calls;
using test_support::tool_result;
using test_support::user_message;
using testing::read_whole;
using testing::TempFolder;
using testing::write_whole;
using Kind = SessionStoreError::Kind;

constexpr std::string_view kWorkspace = "ws-1";
constexpr std::string_view kCorrupt = "session event log is corrupt: ";

class AgentLog : public ::testing::Test {
  protected:
    std::unique_ptr<JsonlSessionRepository> open() {
        return std::make_unique<JsonlSessionRepository>(
            temp_.path(),
            [this](const StoreLogEvent& event) { warnings_.emplace_back(event.message); });
    }
    std::string create(JsonlSessionRepository& repository) {
        auto created = repository.create(kWorkspace, "Agent log");
        EXPECT_TRUE(created) << created.error().message();
        return created ? created->projection.id : std::string();
    }
    fs::path session(std::string_view id) const {
        return temp_ / "SessionStore/v12/workspaces" / kWorkspace / "sessions" / id;
    }
    std::vector<AgentMessage> messages(JsonlSessionRepository& repository, const std::string& id) {
        auto read = repository.read_agent_messages(kWorkspace, id);
        EXPECT_TRUE(read) << read.error().message();
        return read ? read->messages : std::vector<AgentMessage>{};
    }

    TempFolder temp_;
    std::vector<std::string> warnings_;
};

TEST_F(AgentLog, AppendsAreIdempotentAndReadBackAfterARestart) {
    std::string id;
    std::vector<AgentMessage> expected;
    {
        auto repository = open();
        id = create(*repository);
        auto empty = repository->read_agent_messages(kWorkspace, id);
        ASSERT_TRUE(empty) << empty.error().message();
        EXPECT_TRUE(empty->messages.empty());
        EXPECT_EQ(empty->last_sequence, 0u);
        EXPECT_TRUE(fs::exists(session(id) / "agent-view" / "manifest.json"));

        complete_run(*repository, kWorkspace, id, "run-1", "q-1");
        auto again = repository->append_agent_message(kWorkspace, id,
                                                      user_message("q-1", "Explain the build"));
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_TRUE(again->events.empty());
        auto conflict =
            repository->append_agent_message(kWorkspace, id, user_message("q-1", "other"));
        EXPECT_EQ(
            conflict.error().message(),
            std::string(kCorrupt) + "agent message identifier was reused with different content");
        auto refused =
            repository->append_agent_message(kWorkspace, id, checkpoint(derived_id(9), {}));
        EXPECT_EQ(
            refused.error().message(),
            std::string(kCorrupt) + "context checkpoints may only be written by context.rebased");
        expected = messages(*repository, id);
        ASSERT_EQ(expected.size(), 2u);
    }
    // A new process restores from the view written at the first load and reads the rest as tail;
    // without the view it rebuilds from the log; both give the same conversation.
    auto repository = open();
    EXPECT_EQ(messages(*repository, id), expected);
    repository.reset();
    fs::remove_all(session(id) / "agent-view");
    auto rebuilt = open();
    EXPECT_EQ(messages(*rebuilt, id), expected);
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(AgentLog, AnUnusableCheckpointIsReportedAndRebuilt) {
    std::string id;
    std::vector<AgentMessage> expected;
    {
        auto repository = open();
        id = create(*repository);
        complete_run(*repository, kWorkspace, id, "run-1", "q-1");
        expected = messages(*repository, id);
    }
    fs::path checkpoint_file;
    for (const auto& entry : fs::directory_iterator(session(id) / "agent-view"))
        if (entry.path().filename().string().starts_with("identities-"))
            checkpoint_file = entry.path();
    ASSERT_FALSE(checkpoint_file.empty());
    std::string bytes = read_whole(checkpoint_file);
    bytes.pop_back();
    write_whole(checkpoint_file, bytes);

    auto repository = open();
    EXPECT_EQ(messages(*repository, id), expected);
    EXPECT_EQ(warnings_, std::vector<std::string>{
                             "agent checkpoint is unusable; rebuilding from authoritative JSONL"});
}

TEST_F(AgentLog, ACommittedAnswerMissingFromTheLogIsAppendedBeforeTheNextRead) {
    auto repository = open();
    const std::string id = create(*repository);
    ASSERT_TRUE(repository->append_agent_message(kWorkspace, id, user_message("q-1")));
    ASSERT_TRUE(
        repository->start_run(kWorkspace, id, "run-1", query_message("q-1", "run-1", "question")));
    // The process ends between the answer's commit and its agent message.
    ASSERT_TRUE(repository->finish_run(kWorkspace, id, "run-1", "completed",
                                       model_answer("run-1", "Done.")));
    auto read = repository->read_agent_messages(kWorkspace, id);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->messages.size(), 2u);
    EXPECT_EQ(read->messages[1], answer(identity::run_response_message_id("run-1"), "Done."));
    EXPECT_EQ(read->last_sequence, 2u);

    // Once a later message of the history is in the log, a missing answer has no place.
    const std::string other = create(*repository);
    ASSERT_TRUE(repository->append_agent_message(kWorkspace, other, user_message("q-2")));
    ASSERT_TRUE(repository->start_run(kWorkspace, other, "run-2", query_message("q-2", "run-2")));
    ASSERT_TRUE(
        repository->finish_run(kWorkspace, other, "run-2", "completed", model_answer("run-2")));
    // Another process wrote the next question's intent without repairing the answer.
    ASSERT_TRUE(agent_log::append_lines(
        session(other) / "agent-messages.jsonl",
        StoredEvent::make(2, "message.appended", user_message("q-3").to_json_value())));
    repository.reset();
    auto restarted = open();
    ASSERT_TRUE(restarted->start_run(kWorkspace, other, "run-3", query_message("q-3", "run-3")));
    auto stuck = restarted->read_agent_messages(kWorkspace, other);
    EXPECT_EQ(
        stuck.error().message(),
        std::string(kCorrupt) + "a committed response is missing before later agent messages");
}

TEST_F(AgentLog, ProcessPagesWalkTheRawLog) {
    auto repository = open();
    const std::string id = create(*repository);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(repository->append_agent_message(kWorkspace, id,
                                                     user_message("u-" + std::to_string(i))));
    for (std::uint64_t limit : {0u, 513u})
        EXPECT_EQ(
            repository->read_agent_process_page(kWorkspace, id, std::nullopt, limit).error().kind,
            Kind::AgentProcessPageLimit);
    std::vector<std::uint64_t> sequences;
    std::optional<AgentProcessCursor> cursor;
    do {
        auto page = repository->read_agent_process_page(kWorkspace, id, cursor, 2);
        ASSERT_TRUE(page) << page.error().message();
        for (const auto& event : page->events) sequences.push_back(event.sequence);
        cursor = page->next_cursor;
    } while (cursor);
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

    const auto size = fs::file_size(session(id) / "agent-messages.jsonl");
    auto end = repository->read_agent_process_page(kWorkspace, id, AgentProcessCursor{size, 6}, 10);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->events.empty());
    EXPECT_FALSE(end->next_cursor);
    for (AgentProcessCursor bad : {AgentProcessCursor{0, 0}, AgentProcessCursor{size + 1, 6}})
        EXPECT_EQ(repository->read_agent_process_page(kWorkspace, id, bad, 10).error().message(),
                  std::string(kCorrupt) + "agent process cursor is invalid");
}

TEST_F(AgentLog, RecordedAppendsAfterATornTailKeepTheModelAtTheFileLength) {
    std::string id;
    {
        auto repository = open();
        id = create(*repository);
        for (const AgentMessage& message :
             {user_message("u-1"), tool_calls(derived_id(1), {"c-1"}), tool_result("c-1")})
            ASSERT_TRUE(repository->record_agent_message(kWorkspace, id, message));
    }
    const fs::path log = session(id) / "agent-messages.jsonl";
    const std::string whole = read_whole(log);
    std::ofstream(log, std::ios::binary | std::ios::app) << "{\"storageVersion\":12,\"seq";

    auto repository = open();
    for (const AgentMessage& message : {tool_calls(derived_id(2), {"c-2"}), tool_result("c-2")}) {
        auto recorded = repository->record_agent_message(kWorkspace, id, message);
        ASSERT_TRUE(recorded) << recorded.error().message();
    }
    // The torn line is gone and the new lines follow the last whole one; the model's length is
    // the file's, so a cursor at the end reads nothing and one beyond it is refused.
    const std::string after = read_whole(log);
    EXPECT_EQ(after.substr(0, whole.size()), whole);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 5);
    const std::uint64_t size = after.size();
    auto end = repository->read_agent_process_page(kWorkspace, id, AgentProcessCursor{size, 6}, 10);
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_TRUE(end->events.empty());
    EXPECT_FALSE(end->next_cursor);
    EXPECT_FALSE(
        repository->read_agent_process_page(kWorkspace, id, AgentProcessCursor{size + 1, 6}, 10));

    // A reopened store reads the same conversation from the view and from the log alone.
    const std::vector<AgentMessage> expected = messages(*repository, id);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.back(), tool_result("c-2"));
    repository.reset();
    EXPECT_EQ(messages(*open(), id), expected);
    fs::remove_all(session(id) / "agent-view");
    EXPECT_EQ(messages(*open(), id), expected);
}

TEST_F(AgentLog, RebasesCompareAndSwapTheTailAndRepeatHarmlessly) {
    auto repository = open();
    const std::string id = create(*repository);
    complete_run(*repository, kWorkspace, id, "run-1", "q-1");
    const AgentMessage calls = tool_calls(derived_id(1), {"c-1"});
    ASSERT_TRUE(repository->append_agent_message(kWorkspace, id, user_message("q-2")));
    ASSERT_TRUE(repository->start_run(kWorkspace, id, "run-2", query_message("q-2", "run-2")));
    ASSERT_TRUE(repository->append_agent_message(kWorkspace, id, calls));
    ASSERT_TRUE(repository->append_agent_message(kWorkspace, id, tool_result("c-1")));
    auto before = repository->read_agent_messages(kWorkspace, id);
    ASSERT_TRUE(before) << before.error().message();
    const std::uint64_t tail = before->last_sequence;
    const std::vector<AgentMessage> context = before->messages;  // q-1, answer, q-2, calls, result
    ASSERT_EQ(context.size(), 5u);

    const std::string swap = std::string(kCorrupt) +
                             "agent context rebase did not compare-and-swap the exact process tail";
    for (std::optional<std::uint64_t> through :
         {std::optional<std::uint64_t>(tail - 1), std::optional<std::uint64_t>()}) {
        auto stale = repository->rebase_agent_context(
            kWorkspace, id, "toolsetCompatibility", through, derived_id(1), std::nullopt, context);
        EXPECT_EQ(stale.error().message(), swap);
    }
    auto applied = repository->rebase_agent_context(kWorkspace, id, "toolsetCompatibility", tail,
                                                    derived_id(1), std::nullopt, context);
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_EQ(applied->events.size(), 1u);
    EXPECT_EQ(applied->context.active_start_sequence, tail + 1);
    ASSERT_TRUE(repository->append_agent_message(kWorkspace, id, user_message("q-3")));
    auto repeated = repository->rebase_agent_context(kWorkspace, id, "toolsetCompatibility", tail,
                                                     derived_id(1), std::nullopt, context);
    ASSERT_TRUE(repeated) << repeated.error().message();
    EXPECT_TRUE(repeated->events.empty());

    // Compaction: a checkpoint for the prefix, the recent tail kept byte for byte.
    auto now = repository->read_agent_messages(kWorkspace, id);
    ASSERT_TRUE(now);
    const std::vector<AgentMessage> prefix(now->messages.begin(), now->messages.begin() + 2);
    std::vector<AgentMessage> compacted{checkpoint(derived_id(7), prefix)};
    compacted.insert(compacted.end(), now->messages.begin() + 2, now->messages.end());
    std::vector<AgentMessage> altered = compacted;
    altered.back() = tool_result("c-1", "result!");
    std::vector<AgentMessage> everything{checkpoint(derived_id(6), {})};
    everything.insert(everything.end(), now->messages.begin(), now->messages.end());
    std::vector<AgentMessage> doubled = compacted;
    doubled.insert(doubled.begin() + 1, checkpoint(derived_id(8), prefix));
    struct Case {
        std::vector<AgentMessage> list;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {altered, "context compaction recent tail is not byte-identical"},
             {everything, "context compaction recent tail is not byte-identical"},
             {doubled, "context checkpoint must be the first active baseline message"},
         }) {
        auto refused = repository->rebase_agent_context(
            kWorkspace, id, "contextCompaction", now->last_sequence,
            identity::run_response_message_id("run-1"), std::nullopt, c.list);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), std::string(kCorrupt) + c.error);
    }
    auto compaction = repository->rebase_agent_context(
        kWorkspace, id, "contextCompaction", now->last_sequence,
        identity::run_response_message_id("run-1"), std::nullopt, compacted);
    ASSERT_TRUE(compaction) << compaction.error().message();
    EXPECT_EQ(compaction->context.messages, compacted);
    const auto& payload = compaction->events.at(0).payload;
    EXPECT_EQ(payload["compactionRecord"]["messagesCovered"], 2);
    EXPECT_EQ(payload["compactionRecord"]["messagesRetained"], 3);

    auto fork = repository->rebase_agent_context(kWorkspace, id, "sessionFork", 1, derived_id(2),
                                                 std::nullopt, compacted);
    EXPECT_EQ(fork.error().message(),
              std::string(kCorrupt) +
                  "session fork rebase requires an empty target and source response ID");
}

}  // namespace
}  // namespace kesto::store
