// Run inputs through the repository: workspace-wide identities, the agent-log intent they need,
// revisions and continuations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kesto-session-store/admission.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/tests/support/agent_log_script.h"
#include "kesto-session-store/tests/support/run_script.h"
#include "kesto-session-store/tests/support/temp_folder.h"

namespace kesto::store {
namespace {

namespace fs = std::filesystem;
using test_support::complete_run;
using test_support::model_answer;
using test_support::query_message;
using test_support::user_message;
using testing::TempFolder;
using Kind = SessionStoreError::Kind;

constexpr std::string_view kCommitWorkspace = "ws-1";

std::size_t line_count(const fs::path& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

class RunCommits : public ::testing::Test {
  protected:
    std::unique_ptr<JsonlSessionRepository> open() {
        return std::make_unique<JsonlSessionRepository>(temp_.path());
    }
    std::string create(JsonlSessionRepository& repository) {
        auto created = repository.create(kCommitWorkspace, "New conversation");
        EXPECT_TRUE(created) << created.error().message();
        return created ? created->projection.id : std::string();
    }
    fs::path history(std::string_view id) const {
        return temp_ / "SessionStore/v12/workspaces" / kCommitWorkspace / "sessions" / id /
               "history.jsonl";
    }
    void intend(JsonlSessionRepository& repository, const std::string& id,
                std::string_view message_id) {
        auto appended =
            repository.append_agent_message(kCommitWorkspace, id, user_message(message_id));
        ASSERT_TRUE(appended) << appended.error().message();
    }

    TempFolder temp_;
};

TEST_F(RunCommits, AQueryIsCommittedOnceAndItsFirstTitleIsAFallback) {
    auto repository = open();
    const std::string id = create(*repository);
    intend(*repository, id, "q-1");
    auto first =
        repository->start_run(kCommitWorkspace, id, "run-1", query_message("q-1", "run-1"));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->events.size(), 1u);
    EXPECT_EQ(first->events[0].payload["fallbackTitle"], "Explain the build");
    EXPECT_EQ(first->projection.active_run_id, "run-1");

    // The index is consulted before the active run: a repetition is no new event.
    auto again =
        repository->start_run(kCommitWorkspace, id, "run-1", query_message("q-1", "run-1"));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->events.empty());
    EXPECT_EQ(line_count(history(id)), 2u);

    intend(*repository, id, "q-2");
    EXPECT_EQ(repository->start_run(kCommitWorkspace, id, "run-2", query_message("q-2", "run-2"))
                  .error()
                  .kind,
              Kind::SessionHasActiveRun);
    ASSERT_TRUE(
        repository->finish_run(kCommitWorkspace, id, "run-1", "completed", model_answer("run-1")));
    auto second =
        repository->start_run(kCommitWorkspace, id, "run-2", query_message("q-2", "run-2"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->events[0].payload.contains("fallbackTitle"));
}

TEST_F(RunCommits, IdentitiesAreOwnedAcrossTheWorkspaceAndSurviveARestart) {
    std::string a;
    std::string b;
    {
        auto repository = open();
        a = create(*repository);
        b = create(*repository);
        complete_run(*repository, kCommitWorkspace, a, "run-1", "q-1");
    }
    auto repository = open();  // the index is rebuilt from the histories
    intend(*repository, b, "q-1");
    auto reused =
        repository->start_run(kCommitWorkspace, b, "run-9", query_message("q-1", "run-9"));
    EXPECT_EQ(reused.error().message(),
              "session event log is corrupt: query message identifier was reused with different "
              "ownership or content");
    intend(*repository, b, "q-2");
    EXPECT_EQ(repository->start_run(kCommitWorkspace, b, "run-1", query_message("q-2", "run-1"))
                  .error()
                  .kind,
              Kind::RunMismatch);
    // A refused submission leaves nothing behind: the corrected one passes.
    ASSERT_TRUE(repository->start_run(kCommitWorkspace, b, "run-2", query_message("q-2", "run-2")));
}

TEST_F(RunCommits, AnInputNeedsItsAgentIntentInOrder) {
    auto repository = open();
    const std::string id = create(*repository);
    auto missing =
        repository->start_run(kCommitWorkspace, id, "run-1", query_message("q-1", "run-1"));
    EXPECT_EQ(missing.error().message(),
              "session event log is corrupt: history query commit has no matching prior agent "
              "intent");
    intend(*repository, id, "q-a");
    intend(*repository, id, "q-b");
    ASSERT_TRUE(
        repository->start_run(kCommitWorkspace, id, "run-b", query_message("q-b", "run-b")));
    ASSERT_TRUE(
        repository->finish_run(kCommitWorkspace, id, "run-b", "completed", model_answer("run-b")));
    auto older =
        repository->start_run(kCommitWorkspace, id, "run-a", query_message("q-a", "run-a"));
    EXPECT_EQ(older.error().message(),
              "session event log is corrupt: agent query intent was superseded by a later durable "
              "history commit");
}

TEST_F(RunCommits, ARevisionKeepsItsTargetsImagesAndSupersedesTheRest) {
    auto repository = open();
    const std::string id = create(*repository);
    complete_run(*repository, kCommitWorkspace, id, "run-1", "q-1", "First question");
    complete_run(*repository, kCommitWorkspace, id, "run-2", "q-2", "Second question");
    auto context = repository->read_agent_messages(kCommitWorkspace, id);
    ASSERT_TRUE(context) << context.error().message();
    ASSERT_EQ(context->messages.size(), 4u);

    // The intent of a revision is a query-revision rebase naming the new message.
    std::vector<AgentMessage> revised(context->messages.begin(), context->messages.begin() + 2);
    revised.push_back(user_message("q-2b", "Second question, better"));
    auto rebased = repository->rebase_agent_context(kCommitWorkspace, id, "queryRevision",
                                                    context->last_sequence, "q-2", "q-2b", revised);
    ASSERT_TRUE(rebased) << rebased.error().message();
    // Until the history commits the revision, readers keep the old context.
    EXPECT_EQ(rebased->context.messages, context->messages);

    NewMessage replacement = query_message("q-2b", "run-3", "Second question, better");
    replacement.images.push_back(AgentImage{});  // ignored: the target's images hold
    auto committed =
        repository->start_revised_run(kCommitWorkspace, id, "q-2", "run-3", std::move(replacement));
    ASSERT_TRUE(committed) << committed.error().message();
    const auto& payload = committed->events.at(0).payload;
    EXPECT_EQ(payload["baseMessageId"], identity::run_response_message_id("run-1"));
    EXPECT_EQ(payload["supersededMessageCount"], 2);
    EXPECT_EQ(payload["supersededThroughMessageId"], identity::run_response_message_id("run-2"));
    EXPECT_FALSE(payload["replacement"].contains("images"));
    ASSERT_EQ(committed->projection.turns.size(), 3u);
    EXPECT_EQ(committed->projection.turns.back().id, "q-2b");

    auto after = repository->read_agent_messages(kCommitWorkspace, id);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->messages, revised);

    ASSERT_TRUE(
        repository->finish_run(kCommitWorkspace, id, "run-3", "completed", model_answer("run-3")));
    auto refused = repository->start_revised_run(kCommitWorkspace, id, "q-unknown", "run-9",
                                                 query_message("q-x", "run-9"));
    EXPECT_EQ(refused.error().kind, Kind::MessageNotFound);
}

TEST_F(RunCommits, AContinuationFollowsAnInterruptedRun) {
    auto repository = open();
    const std::string id = create(*repository);
    intend(*repository, id, "q-1");
    ASSERT_TRUE(
        repository->start_run(kCommitWorkspace, id, "run-1", query_message("q-1", "run-1")));
    NewMessage notice = NewMessage::runtime_notice_message(
        identity::run_response_message_id("run-1"), "run-1", "Stopped.", "interrupted", "recovery",
        "processInterrupted");
    ASSERT_TRUE(repository->finish_run(kCommitWorkspace, id, "run-1", "interrupted", notice));

    ContinuationCommitIdentity continuation;
    continuation.run_id = "run-2";
    continuation.interrupted_run_id = "run-1";
    continuation.source_query_message_id = "q-1";
    continuation.response_language = "en";
    ContinuationCommitIdentity inherited = continuation;
    inherited.inherited = true;
    EXPECT_EQ(
        repository->start_continuation(kCommitWorkspace, id, "c-1", inherited).error().message(),
        "session event log is corrupt: a new continuation submission cannot be inherited");

    AgentMessage control{AgentMessage::ContinuationControl{
        "c-1", "run-1", "q-1", continuation_control_content("run-1", "q-1")}};
    ASSERT_TRUE(repository->append_agent_message(kCommitWorkspace, id, control));
    auto committed = repository->start_continuation(kCommitWorkspace, id, "c-1", continuation);
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(committed->projection.active_run_id, "run-2");
    auto repeated = repository->start_continuation(kCommitWorkspace, id, "c-1", continuation);
    ASSERT_TRUE(repeated);
    EXPECT_TRUE(repeated->events.empty());
}

}  // namespace
}  // namespace kesto::store
