// Explorer subagent logs through the repository: writes bound to the active parent run and this
// process, idempotent records, the finish, paging, torn tails and checked identifiers.
#include <gtest/gtest.h>

#include <filesystem>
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
using test_support::derived_id;
using test_support::model_answer;
using test_support::query_message;
using test_support::tool_result;
using test_support::user_message;
using testing::read_whole;
using testing::TempFolder;
using testing::write_whole;
using Kind = SessionStoreError::Kind;

constexpr std::string_view kLogWorkspace = "ws-1";
constexpr std::string_view kLogCorrupt = "session event log is corrupt: ";

SubagentStart start_of(std::string_view child) {
    SubagentStart start;
    start.parent_run_id = "run-1";
    start.child_id = std::string(child);
    start.tool_call_id = "call-1";
    start.question = "Where is the parser?";
    start.starting_paths = {"src"};
    start.provider_id = "provider";
    start.model_id = "model";
    start.prompt_version = "1";
    start.tool_schema_version = "1";
    return start;
}

class SubagentLogs : public ::testing::Test {
  protected:
    void SetUp() override {
        repository_ = open();
        auto created = repository_->create(kLogWorkspace, "Subagents");
        ASSERT_TRUE(created) << created.error().message();
        id_ = created->projection.id;
        ASSERT_TRUE(repository_->append_agent_message(kLogWorkspace, id_, user_message("q-1")));
        ASSERT_TRUE(
            repository_->start_run(kLogWorkspace, id_, "run-1", query_message("q-1", "run-1")));
    }
    std::unique_ptr<JsonlSessionRepository> open() {
        return std::make_unique<JsonlSessionRepository>(temp_.path());
    }
    fs::path log(std::string_view child) const {
        return temp_ / "SessionStore/v12/workspaces" / kLogWorkspace / "sessions" / id_ /
               "subagents" / "run-1" / (std::string(child) + ".jsonl");
    }
    SubagentLogPage page(std::string_view child, std::optional<SubagentLogCursor> cursor = {},
                         std::uint64_t limit = 10) {
        auto read =
            repository_->read_subagent_page(kLogWorkspace, id_, "run-1", child, cursor, limit);
        EXPECT_TRUE(read) << read.error().message();
        return read ? std::move(*read) : SubagentLogPage{};
    }

    TempFolder temp_;
    std::unique_ptr<JsonlSessionRepository> repository_;
    std::string id_;
};

TEST_F(SubagentLogs, RecordsAreWrittenOnceAndTheFinishClosesTheLog) {
    auto identity = repository_->begin_subagent(kLogWorkspace, id_, start_of("child-1"));
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(repository_->begin_subagent(kLogWorkspace, id_, start_of("child-1")).error().kind,
              Kind::Io);

    const AgentMessage reply = answer(derived_id(1), "Found it.");
    auto written = repository_->append_subagent_message(*identity, reply);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_GT(*written, 0u);
    EXPECT_EQ(*repository_->append_subagent_message(*identity, reply), 0u);
    EXPECT_EQ(repository_->append_subagent_message(*identity, answer(derived_id(1), "Other"))
                  .error()
                  .message(),
              std::string(kLogCorrupt) + "subagent event identity conflict");
    EXPECT_EQ(
        repository_->append_subagent_message(*identity, user_message("u-1")).error().message(),
        std::string(kLogCorrupt) +
            "subagent archive accepts only public assistant and tool messages");
    ASSERT_TRUE(repository_->append_subagent_message(*identity, tool_result("c-1")));

    const nlohmann::json outcome = {{"status", "completed"}};
    ASSERT_TRUE(repository_->finish_subagent(*identity, outcome));
    EXPECT_EQ(*repository_->finish_subagent(*identity, outcome), 0u);
    EXPECT_EQ(
        repository_->append_subagent_message(*identity, answer(derived_id(2))).error().message(),
        std::string(kLogCorrupt) + "subagent is already finished");

    SubagentLogPage first = page("child-1", std::nullopt, 2);
    ASSERT_EQ(first.events.size(), 2u);
    EXPECT_EQ(first.events[0].type, "subagent.started");
    EXPECT_FALSE(first.unfinished);
    ASSERT_TRUE(first.next_cursor);
    SubagentLogPage rest = page("child-1", first.next_cursor);
    ASSERT_EQ(rest.events.size(), 2u);
    EXPECT_EQ(rest.events[1].type, "subagent.finished");
    EXPECT_EQ(rest.events[1].payload, outcome);
    EXPECT_FALSE(rest.next_cursor);
    SubagentLogCursor wrong = *first.next_cursor;
    wrong.sequence += 1;
    EXPECT_EQ(repository_->read_subagent_page(kLogWorkspace, id_, "run-1", "child-1", wrong, 5)
                  .error()
                  .message(),
              std::string(kLogCorrupt) + "invalid subagent cursor");
}

TEST_F(SubagentLogs, WritesNeedTheActiveParentRunAndThisProcessReadsStayOpen) {
    auto identity = repository_->begin_subagent(kLogWorkspace, id_, start_of("child-1"));
    ASSERT_TRUE(identity) << identity.error().message();
    SubagentStart other_run = start_of("child-2");
    other_run.parent_run_id = "run-0";
    EXPECT_EQ(repository_->begin_subagent(kLogWorkspace, id_, other_run).error().kind,
              Kind::RunMismatch);

    repository_.reset();
    // A new process has no writer for the log (and closes the run the old one left).
    repository_ = open();
    EXPECT_EQ(repository_->append_subagent_message(*identity, answer(derived_id(1))).error().kind,
              Kind::RunMismatch);
    SubagentLogPage read = page("child-1");
    EXPECT_EQ(read.events.size(), 1u);
    EXPECT_TRUE(read.unfinished);
}

TEST_F(SubagentLogs, ATornLastLineIsCutAndDamageIsNamed) {
    auto identity = repository_->begin_subagent(kLogWorkspace, id_, start_of("child-1"));
    ASSERT_TRUE(identity);
    ASSERT_TRUE(repository_->append_subagent_message(*identity, answer(derived_id(1))));
    const std::string whole = read_whole(log("child-1"));
    write_whole(log("child-1"), whole + R"({"schemaVersion":1,"seq)");
    EXPECT_EQ(page("child-1").events.size(), 2u);
    EXPECT_EQ(read_whole(log("child-1")), whole);

    const std::string first_line = whole.substr(0, whole.find('\n') + 1);
    const std::string second_line = whole.substr(first_line.size());
    struct Case {
        std::string bytes;
        std::string error;
    };
    std::string skipped = second_line;
    skipped.replace(skipped.find("\"sequence\":2"), 12, "\"sequence\":3");
    std::string other_child = first_line;
    other_child.replace(other_child.find("child-1"), 7, "child-9");
    for (const Case& c : std::vector<Case>{
             {first_line + skipped, "invalid subagent event sequence"},
             {second_line, "invalid subagent event sequence"},
             {other_child, "subagent identity mismatch"},
         }) {
        write_whole(log("child-1"), c.bytes);
        auto read = repository_->read_subagent_page(kLogWorkspace, id_, "run-1", "child-1", {}, 5);
        ASSERT_FALSE(read) << c.error;
        EXPECT_EQ(read.error().message(), std::string(kLogCorrupt) + c.error);
    }
}

TEST_F(SubagentLogs, IdentifiersFromRequestsNeverLeaveTheStore) {
    for (std::string_view child : {"../x", "", "a/b", ".."}) {
        EXPECT_EQ(repository_->begin_subagent(kLogWorkspace, id_, start_of(child)).error().kind,
                  Kind::InvalidIdentifier)
            << child;
        EXPECT_EQ(
            repository_->read_subagent_page(kLogWorkspace, id_, "run-1", child, {}, 5).error().kind,
            Kind::InvalidIdentifier)
            << child;
    }
    EXPECT_FALSE(fs::exists(temp_ / "SessionStore/v12/workspaces" / kLogWorkspace / "sessions" /
                            id_ / "x.jsonl"));
    for (std::uint64_t limit : {0u, 513u})
        EXPECT_EQ(repository_->read_subagent_page(kLogWorkspace, id_, "run-1", "child-1", {}, limit)
                      .error()
                      .message(),
                  "agent process page limit must be between 1 and 512");
}

}  // namespace
}  // namespace kesto::store
