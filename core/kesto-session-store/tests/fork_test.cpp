// Forking a session through the repository: what the new session carries, its lineage, its
// agent context, repeated requests, refused targets, images and the source's repair.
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
using test_support::complete_run;
using test_support::model_answer;
using test_support::query_message;
using test_support::user_message;
using testing::read_whole;
using testing::TempFolder;
using testing::write_whole;
using Kind = SessionStoreError::Kind;

constexpr std::string_view kForkWorkspace = "ws-1";
constexpr std::string_view kForkCorrupt = "session event log is corrupt: ";

std::vector<std::string> types_of(const SessionUpdate& update) {
    std::vector<std::string> types;
    for (const auto& event : update.events) types.push_back(event.type);
    return types;
}

class Fork : public ::testing::Test {
  protected:
    void SetUp() override {
        repository_ = std::make_unique<JsonlSessionRepository>(temp_.path());
        auto created = repository_->create(kForkWorkspace, "Source");
        ASSERT_TRUE(created) << created.error().message();
        source_ = created->projection.id;
    }
    fs::path session(std::string_view id) const {
        return temp_ / "SessionStore/v12/workspaces" / kForkWorkspace / "sessions" / id;
    }
    static std::string answer_id(std::string_view run) {
        return identity::run_response_message_id(run);
    }

    TempFolder temp_;
    std::unique_ptr<JsonlSessionRepository> repository_;
    std::string source_;
};

TEST_F(Fork, TheNewSessionCarriesTheTurnsAndTheContextUpToTheAnswer) {
    complete_run(*repository_, kForkWorkspace, source_, "run-1", "q-1", "First", "One.");
    complete_run(*repository_, kForkWorkspace, source_, "run-2", "q-2", "Second", "Two.");
    ASSERT_TRUE(repository_->rename(kForkWorkspace, source_, "Renamed source"));

    auto forked =
        repository_->fork(kForkWorkspace, source_, answer_id("run-1"), "fork-1", "  Branch ");
    ASSERT_TRUE(forked) << forked.error().message();
    EXPECT_EQ(types_of(*forked), (std::vector<std::string>{"session.created", "query.committed",
                                                           "response.committed"}));
    const SessionProjection& fork = forked->projection;
    EXPECT_EQ(fork.title.text, "Branch");
    EXPECT_EQ(fork.title.source, TitleSource::User);
    ASSERT_EQ(fork.turns.size(), 2u);
    EXPECT_EQ(fork.turns[1].id, answer_id("run-1"));
    ASSERT_TRUE(fork.lineage);
    EXPECT_EQ(fork.lineage->root_session_id, source_);
    EXPECT_EQ(fork.lineage->depth, 1u);
    EXPECT_TRUE(forked->events[1].payload["inherited"].get<bool>());

    auto context = repository_->read_agent_messages(kForkWorkspace, fork.id);
    ASSERT_TRUE(context) << context.error().message();
    EXPECT_EQ(context->messages, (std::vector<AgentMessage>{user_message("q-1", "First"),
                                                            answer(answer_id("run-1"), "One.")}));
    EXPECT_EQ(context->active_start_sequence, 1u);

    // The fork continues on its own; the same identifiers stay usable in it.
    complete_run(*repository_, kForkWorkspace, fork.id, "run-3", "q-3", "Third", "Three.");

    // A fork of the fork keeps the root and goes one deeper.
    auto deeper =
        repository_->fork(kForkWorkspace, fork.id, answer_id("run-3"), "fork-2", "Deeper");
    ASSERT_TRUE(deeper) << deeper.error().message();
    EXPECT_EQ(deeper->projection.lineage->root_session_id, source_);
    EXPECT_EQ(deeper->projection.lineage->parent_session_id, fork.id);
    EXPECT_EQ(deeper->projection.lineage->depth, 2u);
    EXPECT_EQ(deeper->projection.turns.size(), 4u);

    // Everything survives a restart.
    const std::string fork_id = fork.id;
    repository_.reset();
    repository_ = std::make_unique<JsonlSessionRepository>(temp_.path());
    auto reread = repository_->read(kForkWorkspace, fork_id);
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_EQ(reread->turns.size(), 4u);
    auto again = repository_->read_agent_messages(kForkWorkspace, fork_id);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->messages.size(), 4u);
}

TEST_F(Fork, ARepeatedRequestAnswersTheFirstForkAndAChangedOneIsRefused) {
    complete_run(*repository_, kForkWorkspace, source_, "run-1", "q-1");
    auto first = repository_->fork(kForkWorkspace, source_, answer_id("run-1"), "fork-1", "Branch");
    ASSERT_TRUE(first) << first.error().message();
    auto repeated =
        repository_->fork(kForkWorkspace, source_, answer_id("run-1"), "fork-1", " Branch\n");
    ASSERT_TRUE(repeated) << repeated.error().message();
    EXPECT_TRUE(repeated->events.empty());
    EXPECT_EQ(repeated->projection.id, first->projection.id);
    EXPECT_EQ(
        repository_->fork(kForkWorkspace, source_, answer_id("run-1"), "fork-1", "Other")
            .error()
            .message(),
        std::string(kForkCorrupt) + "fork request identifier was reused with different parameters");
    auto listed = repository_->list(kForkWorkspace);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->sessions.size(), 2u);
}

TEST_F(Fork, OnlyACompletedAnswerCanBeForked) {
    complete_run(*repository_, kForkWorkspace, source_, "run-1", "q-1");
    struct Case {
        std::string turn;
        Kind kind;
    };
    for (const Case& c : std::vector<Case>{{"q-1", Kind::RevisionTargetNotVisible},
                                           {answer_id("run-9"), Kind::MessageNotFound},
                                           {"../x", Kind::InvalidIdentifier}}) {
        auto refused = repository_->fork(kForkWorkspace, source_, c.turn, "fork-1", "Branch");
        ASSERT_FALSE(refused) << c.turn;
        EXPECT_EQ(refused.error().kind, c.kind) << c.turn;
    }
    EXPECT_EQ(repository_->fork(kForkWorkspace, "../x", answer_id("run-1"), "f", "B").error().kind,
              Kind::InvalidIdentifier);
}

TEST_F(Fork, AnAnswerMissingFromTheSourceLogIsRepairedFirst) {
    ASSERT_TRUE(repository_->append_agent_message(kForkWorkspace, source_, user_message("q-1")));
    ASSERT_TRUE(
        repository_->start_run(kForkWorkspace, source_, "run-1", query_message("q-1", "run-1")));
    ASSERT_TRUE(repository_->finish_run(kForkWorkspace, source_, "run-1", "completed",
                                        model_answer("run-1", "Done.")));
    auto forked =
        repository_->fork(kForkWorkspace, source_, answer_id("run-1"), "fork-1", "Branch");
    ASSERT_TRUE(forked) << forked.error().message();
    EXPECT_NE(read_whole(session(source_) / "agent-messages.jsonl").find(answer_id("run-1")),
              std::string::npos);
}

TEST_F(Fork, ImagesAreCopiedOnceAndAChangedImageStopsTheFork) {
    const std::string bytes = "\x89PNG image bytes";
    AgentImage image;
    image.attachment_id = "img-1";
    image.media_type = "image/png";
    image.width = 2;
    image.height = 2;
    image.byte_size = bytes.size();
    image.sha256 = identity::hex_digest(bytes);
    AgentImage stored = image;
    stored.image_bytes = bytes;
    ASSERT_TRUE(repository_->store_image_asset(kForkWorkspace, source_, stored));
    ASSERT_TRUE(repository_->append_agent_message(
        kForkWorkspace, source_, AgentMessage{AgentMessage::User{"q-1", "Look", {image}}}));
    ASSERT_TRUE(repository_->start_run(
        kForkWorkspace, source_, "run-1",
        std::move(query_message("q-1", "run-1", "Look")).with_images({image})));
    ASSERT_TRUE(repository_->finish_run(kForkWorkspace, source_, "run-1", "completed",
                                        model_answer("run-1")));

    auto forked =
        repository_->fork(kForkWorkspace, source_, answer_id("run-1"), "fork-1", "Branch");
    ASSERT_TRUE(forked) << forked.error().message();
    EXPECT_EQ(read_whole(session(forked->projection.id) / "attachments" / "img-1.png"), bytes);

    write_whole(session(source_) / "attachments" / "img-1.png", "\x89PNG image bytez");
    auto refused =
        repository_->fork(kForkWorkspace, source_, answer_id("run-1"), "fork-2", "Branch");
    EXPECT_EQ(refused.error().message(),
              std::string(kForkCorrupt) + "fork source image attachment digest is invalid");
    const fs::path creating = temp_ / "SessionStore/v12/workspaces" / kForkWorkspace / "creating";
    EXPECT_FALSE(fs::is_empty(creating));
    ASSERT_TRUE(repository_->open(kForkWorkspace));
    EXPECT_TRUE(fs::is_empty(creating));
}

}  // namespace
}  // namespace kesto::store
