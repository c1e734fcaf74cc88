#include "kesto-session-store/repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/tests/support/temp_folder.h"

namespace kesto::store {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_whole;
using testing::TempFolder;
using testing::write_whole;
using Kind = SessionStoreError::Kind;

constexpr std::string_view kRepositoryWorkspace = "ws-1";

std::vector<std::string> repository_lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A user query that starts a run, as the run commits write it.
StoredEvent query_event(std::uint64_t sequence, std::string_view run_id,
                        std::string_view message_id, std::string_view language,
                        bool workspace_write = false) {
    QueryCommittedPayload payload;
    payload.run_id = std::string(run_id);
    payload.response_language = std::string(language);
    payload.message.id = std::string(message_id);
    payload.message.role = "user";
    payload.message.text = "Explain the build";
    payload.message.state = "complete";
    payload.message.run_id = std::string(run_id);
    payload.message.workspace_write_enabled = workspace_write;
    payload.message.created_at = support::UtcTime(std::chrono::seconds(1700000000));
    return StoredEvent::make(sequence, std::string(history::event_type::kQueryCommitted),
                             protocol::write::to_value(payload));
}

class Repository : public ::testing::Test {
  protected:
    fs::path workspace() const {
        return temp_ / "SessionStore/v12/workspaces" / kRepositoryWorkspace;
    }
    fs::path session(std::string_view id) const { return workspace() / "sessions" / id; }

    std::unique_ptr<JsonlSessionRepository> open() {
        return std::make_unique<JsonlSessionRepository>(
            temp_.path(),
            [this](const StoreLogEvent& event) { warnings_.emplace_back(event.message); });
    }

    std::string create(JsonlSessionRepository& repository, std::string_view title = "Build") {
        auto created = repository.create(kRepositoryWorkspace, title);
        EXPECT_TRUE(created) << created.error().message();
        return created ? created->projection.id : std::string();
    }

    // A session whose run "run-1" (query "q-1") belongs to this process: the session is loaded
    // before the query lands on disk, and eight newer sessions push it out of the cache so that
    // the next operation reads the query back without closing the run.
    std::string session_with_own_run(JsonlSessionRepository& repository,
                                     bool workspace_write = false) {
        const std::string id = create(repository);
        EXPECT_TRUE(repository.read(kRepositoryWorkspace, id));
        EXPECT_TRUE(agent_log::append_lines(session(id) / "history.jsonl",
                                            query_event(2, "run-1", "q-1", "en", workspace_write)));
        for (int i = 0; i < 8; ++i) create(repository);
        return id;
    }

    TempFolder temp_;
    std::vector<std::string> warnings_;
};

TEST_F(Repository, IdentifiersAreCheckedBeforeAnyFileIsTouched) {
    auto repository = open();
    struct Case {
        std::string id;
        bool valid;
    };
    const std::vector<Case> cases = {
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {".", false},
        {"..", false},
        {"...", true},
        {".a", true},
        {"a b", false},
        {"a/b", false},
        {"", false},
        {"caf\xC3\xA9", false},
        {"A-z_0.9", true},
    };
    for (const Case& c : cases) {
        auto path = repository->session_directory_path(kRepositoryWorkspace, c.id);
        EXPECT_EQ(path.has_value(), c.valid) << c.id;
        if (!c.valid) {
            EXPECT_EQ(path.error().kind, Kind::InvalidIdentifier);
            EXPECT_EQ(repository->list(c.id).error().kind, Kind::InvalidIdentifier) << c.id;
        }
    }
    auto both = repository->read("bad workspace", "bad session");
    EXPECT_EQ(both.error().kind, Kind::InvalidIdentifier);
    EXPECT_FALSE(fs::exists(temp_ / "SessionStore"));
}

TEST_F(Repository, OpeningAWorkspacePreparesPrivateFoldersAndEmptiesStaging) {
    auto repository = open();
    ASSERT_TRUE(repository->open(kRepositoryWorkspace));
    for (const char* name : {"sessions", "quarantine", "deleting", "creating"})
        EXPECT_EQ(mode_of(workspace() / name), 0700) << name;
    EXPECT_EQ(mode_of(workspace() / ".writer.lock"), 0600);

    fs::create_directories(workspace() / "creating" / "half" / "view");
    write_whole(workspace() / "deleting" / "stray", "x");
    fs::permissions(workspace() / "sessions", fs::perms(0755));
    ASSERT_TRUE(repository->open(kRepositoryWorkspace));
    EXPECT_TRUE(fs::is_empty(workspace() / "creating"));
    EXPECT_TRUE(fs::is_empty(workspace() / "deleting"));
    EXPECT_EQ(mode_of(workspace() / "sessions"), 0700);

    const fs::path other = temp_ / "SessionStore/v12/workspaces/ws-2";
    fs::create_directories(other);
    fs::create_directory_symlink(temp_.path(), other / "quarantine");
    auto refused = repository->open("ws-2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "session event log is corrupt: private storage path is not a real directory");
}

TEST_F(Repository, EveryAgentLogOperationOpensItsWorkspaceAgain) {
    auto repository = open();
    auto created = repository->create(kRepositoryWorkspace, "Agent");
    ASSERT_TRUE(created) << created.error().message();
    const std::string id = created->projection.id;
    for (int round = 0; round < 2; ++round) {
        write_whole(workspace() / "deleting" / "stray", "x");
        const models::AgentMessage message{
            models::AgentMessage::User{"u" + std::to_string(round), "question", {}}};
        auto appended = repository->append_agent_message(kRepositoryWorkspace, id, message);
        ASSERT_TRUE(appended) << appended.error().message();
        EXPECT_TRUE(fs::is_empty(workspace() / "deleting"));
        write_whole(workspace() / "creating" / "stray", "x");
        auto read = repository->read_agent_messages(kRepositoryWorkspace, id);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_TRUE(fs::is_empty(workspace() / "creating"));
    }
}

TEST_F(Repository, CreationPublishesACompleteSessionDirectory) {
    auto repository = open();
    auto created = repository->create(kRepositoryWorkspace, "  New conversation \n");
    ASSERT_TRUE(created) << created.error().message();
    const std::string id = created->projection.id;
    EXPECT_EQ(created->projection.title.text, "New conversation");
    EXPECT_EQ(created->projection.title.source, TitleSource::Placeholder);
    ASSERT_EQ(created->events.size(), 1U);
    EXPECT_EQ(created->events[0].type, "session.created");
    EXPECT_EQ(created->events[0].sequence, 1U);

    EXPECT_EQ(names_in(session(id)),
              (std::vector<std::string>{"agent-messages.jsonl", "attachments", "history.jsonl",
                                        "summary.json", "view"}));
    EXPECT_EQ(mode_of(session(id) / "view"), 0700);
    EXPECT_EQ(repository_lines_of(session(id) / "history.jsonl").size(), 1U);
    EXPECT_EQ(read_whole(session(id) / "agent-messages.jsonl"), "");
    EXPECT_EQ(mode_of(session(id) / "history.jsonl"), 0600);
    EXPECT_EQ(mode_of(session(id) / "attachments"), 0700);
    EXPECT_TRUE(fs::is_empty(workspace() / "creating"));

    auto user = repository->create(kRepositoryWorkspace, "New Conversation");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->projection.title.source, TitleSource::User);
}

TEST_F(Repository, TitlesAreTrimmedAndBoundedInBytes) {
    auto repository = open();
    const std::string two_byte = "\xC3\xA9";  // é
    struct Case {
        std::string title;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {std::string(240, 'a'), true},
        {std::string(241, 'a'), false},
        {"   \t ", false},
        {" " + std::string(240, 'b') + " ", true},
        {[&] {
             std::string t;
             for (int i = 0; i < 120; ++i) t += two_byte;
             return t;
         }(),
         true},
        {[&] {
             std::string t = "a";
             for (int i = 0; i < 120; ++i) t += two_byte;
             return t;
         }(),
         false},
    };
    const std::string id = create(*repository);
    for (const Case& c : cases) {
        auto created = repository->create(kRepositoryWorkspace, c.title);
        auto renamed = repository->rename(kRepositoryWorkspace, id, c.title);
        EXPECT_EQ(created.has_value(), c.accepted) << c.title;
        EXPECT_EQ(renamed.has_value(), c.accepted) << c.title;
        if (!c.accepted) {
            EXPECT_EQ(renamed.error().message(),
                      "session event log is corrupt: session title must contain 1 to 240 bytes");
        }
    }
}

TEST_F(Repository, TheListingIsNewestFirstAndReportsUnreadableSessionsApart) {
    auto repository = open();
    const std::string first = create(*repository, "first");
    const std::string second = create(*repository, "second");
    const std::string third = create(*repository, "third");
    ASSERT_TRUE(repository->rename(kRepositoryWorkspace, first, "renamed"));
    ASSERT_TRUE(repository->set_pinned(kRepositoryWorkspace, second, true));
    // Entries that are not sessions are ignored.
    write_whole(workspace() / "sessions" / "stray-file", "x");
    fs::create_directories(workspace() / "sessions" / "not an id");
    fs::create_directory_symlink(session(third), workspace() / "sessions" / "link");
    const std::string broken = create(*repository, "broken");
    fs::remove(session(broken) / "history.jsonl");

    auto listed = repository->list(kRepositoryWorkspace);
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> order;
    for (const auto& summary : listed->sessions) order.push_back(summary.title);
    EXPECT_EQ(order, (std::vector<std::string>{"renamed", "third", "second"}));
    EXPECT_EQ(listed->unreadable, std::vector<std::string>{broken});

    // A missing or stale summary is rebuilt from the log.
    fs::remove(session(first) / "summary.json");
    write_whole(session(second) / "summary.json", "{}");
    auto again = open();
    repository.reset();
    auto relisted = again->list(kRepositoryWorkspace);
    ASSERT_TRUE(relisted) << relisted.error().message();
    ASSERT_EQ(relisted->sessions.size(), 3U);
    EXPECT_EQ(relisted->sessions[0].title, "renamed");
    EXPECT_TRUE(relisted->sessions[2].pinned_at.has_value());
    EXPECT_TRUE(fs::exists(session(first) / "summary.json"));
}

TEST_F(Repository, ChangesSurviveANewRepositoryOverTheSameStore) {
    std::string id;
    {
        auto repository = open();
        id = create(*repository);
        ASSERT_TRUE(repository->rename(kRepositoryWorkspace, id, "Kept title"));
        ASSERT_TRUE(repository->set_archived(kRepositoryWorkspace, id, true));
        ASSERT_TRUE(repository->set_pinned(kRepositoryWorkspace, id, true));
    }
    auto repository = open();
    auto read = repository->read(kRepositoryWorkspace, id);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->title.text, "Kept title");
    EXPECT_TRUE(read->pinned_at.has_value());
    EXPECT_FALSE(read->archived_at.has_value());
    const auto lines = repository_lines_of(session(id) / "history.jsonl");
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[3].rfind("{\"storageVersion\":12,\"sequence\":4,\"eventId\":\"", 0), 0U);
    EXPECT_NE(lines[3].find("\"type\":\"session.metadata.updated\",\"payload\":{\"operation\":"
                            "\"setPinned\",\"pinnedAt\":\""),
              std::string::npos)
        << lines[3];
}

TEST_F(Repository, ATornLastLineIsCutIntoQuarantineBeforeTheLogIsRead) {
    std::string id;
    {
        auto repository = open();
        id = create(*repository);
        ASSERT_TRUE(repository->rename(kRepositoryWorkspace, id, "Before the crash"));
    }
    const fs::path history = session(id) / "history.jsonl";
    const std::string whole = read_whole(history);
    const std::string torn = "{\"storageVersion\":12,\"sequence\":3,\"eventId\":\"ab";
    std::ofstream(history, std::ios::app) << torn;

    auto repository = open();
    auto read = repository->read(kRepositoryWorkspace, id);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->title.text, "Before the crash");
    EXPECT_EQ(read_whole(history), whole);
    const auto kept = names_in(workspace() / "quarantine" / id);
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].rfind("history-", 0), 0U);
    EXPECT_EQ(kept[0].size(), std::string("history-").size() + 36 + std::string(".tail").size());
    EXPECT_EQ(read_whole(workspace() / "quarantine" / id / kept[0]), torn);
    // The next append continues the repaired log.
    auto renamed = repository->rename(kRepositoryWorkspace, id, "After");
    ASSERT_TRUE(renamed) << renamed.error().message();
    EXPECT_EQ(renamed->events[0].sequence, 3U);
}

TEST_F(Repository, OtherDamageIsReportedNotRepaired) {
    auto repository = open();
    const std::string id = create(*repository);
    const fs::path history = session(id) / "history.jsonl";
    const std::string original = read_whole(history);
    write_whole(history, original + "{\"not\":\"an event\"}\n");
    auto reopened = open();
    repository.reset();
    auto read = reopened->read(kRepositoryWorkspace, id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, Kind::CorruptEventLog);
    EXPECT_EQ(read_whole(history), original + "{\"not\":\"an event\"}\n");
}

TEST_F(Repository, ARunLeftActiveByAnEndedProcessIsClosedOnItsFirstLoad) {
    struct Case {
        std::string language;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"en", "No final answer is available for this run. You can retry or ask me to continue."},
        {"zh-Hans",
         "\xE6\x9C\xAC\xE6\xAC\xA1\xE8\xBF\x90\xE8\xA1\x8C\xE6\xB2\xA1\xE6\x9C\x89\xE5\x8F\xAF"
         "\xE7\x94\xA8\xE7\x9A\x84\xE6\x9C\x80\xE7\xBB\x88\xE7\xAD\x94\xE5\xA4\x8D\xE3\x80\x82"
         "\xE4\xBD\xA0\xE5\x8F\xAF\xE4\xBB\xA5\xE9\x87\x8D\xE8\xAF\x95\xEF\xBC\x8C\xE6\x88\x96"
         "\xE8\xAE\xA9\xE6\x88\x91\xE7\xBB\xA7\xE7\xBB\xAD\xE3\x80\x82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        std::string id;
        {
            auto repository = open();
            id = create(*repository);
        }
        ASSERT_TRUE(agent_log::append_lines(session(id) / "history.jsonl",
                                            query_event(2, "run-1", "q-1", c.language)));
        {
            auto repository = open();
            auto read = repository->read(kRepositoryWorkspace, id);
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_FALSE(read->active_run_id.has_value());
            EXPECT_EQ(read->state, "interrupted");
            ASSERT_EQ(read->turns.size(), 2U);
            const StoredMessage& answer = read->turns[1];
            EXPECT_EQ(answer.id, identity::run_response_message_id("run-1"));
            EXPECT_EQ(answer.text, c.text);
            EXPECT_EQ(answer.response_kind, "runtime");
            ASSERT_TRUE(answer.runtime_notice.has_value());
            EXPECT_EQ(answer.runtime_notice->reason, "processInterrupted");

            auto page = repository->read_page(kRepositoryWorkspace, id, std::nullopt, 1);
            ASSERT_TRUE(page);
            ASSERT_EQ(page->projection.turns.size(), 1U);
            EXPECT_EQ(page->projection.turns[0].id, answer.id);
            EXPECT_TRUE(page->has_earlier_turns);
            auto earlier = repository->read_page(kRepositoryWorkspace, id, answer.id, 5);
            ASSERT_TRUE(earlier);
            ASSERT_EQ(earlier->projection.turns.size(), 1U);
            EXPECT_EQ(earlier->projection.turns[0].id, "q-1");
            EXPECT_FALSE(earlier->has_earlier_turns);
            EXPECT_EQ(repository->read_page(kRepositoryWorkspace, id, "nope", 5).error().kind,
                      Kind::TurnPageCursor);
            EXPECT_EQ(repository->read_page(kRepositoryWorkspace, id, std::nullopt, 0).error().kind,
                      Kind::TurnPageLimit);
            EXPECT_EQ(
                repository->read_page(kRepositoryWorkspace, id, std::nullopt, 201).error().kind,
                Kind::TurnPageLimit);
        }
        const auto lines = repository_lines_of(session(id) / "history.jsonl");
        ASSERT_EQ(lines.size(), 3U);
        EXPECT_NE(lines[2].find("\"type\":\"response.committed\""), std::string::npos);
        EXPECT_NE(lines[2].find("\"terminal\":\"interrupted\""), std::string::npos);
        // A later process finds the run closed and writes nothing.
        auto repository = open();
        ASSERT_TRUE(repository->read(kRepositoryWorkspace, id));
        EXPECT_EQ(repository_lines_of(session(id) / "history.jsonl").size(), 3U);
    }
}

TEST_F(Repository, ARunOfThisProcessStaysActiveAfterEvictionAndBlocksArchiveAndDelete) {
    auto repository = open();
    const std::string id = session_with_own_run(*repository);
    auto read = repository->read(kRepositoryWorkspace, id);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->active_run_id, "run-1");
    EXPECT_EQ(read->state, "running");

    const std::string before = read_whole(session(id) / "history.jsonl");
    EXPECT_EQ(repository->set_archived(kRepositoryWorkspace, id, true).error().kind,
              Kind::SessionHasActiveRun);
    EXPECT_EQ(repository->delete_session(kRepositoryWorkspace, id).error().kind,
              Kind::SessionHasActiveRun);
    EXPECT_EQ(read_whole(session(id) / "history.jsonl"), before);
    ASSERT_TRUE(repository->set_pinned(kRepositoryWorkspace, id, true));
}

TEST_F(Repository, DeletionIsDurableAndRemovesTheSessionAndItsQuarantine) {
    auto repository = open();
    const std::string id = create(*repository);
    fs::create_directories(workspace() / "quarantine" / id);
    write_whole(workspace() / "quarantine" / id / "history-x.tail", "torn");
    auto deleted = repository->delete_session(kRepositoryWorkspace, id);
    ASSERT_TRUE(deleted) << deleted.error().message();
    ASSERT_EQ(deleted->events.size(), 1U);
    EXPECT_EQ(deleted->events[0].type, "session.deleted");
    EXPECT_EQ(deleted->events[0].sequence, 2U);
    EXPECT_EQ(deleted->events[0].payload, nlohmann::json::object());
    EXPECT_FALSE(fs::exists(session(id)));
    EXPECT_FALSE(fs::exists(workspace() / "quarantine" / id));
    EXPECT_TRUE(fs::is_empty(workspace() / "deleting"));
    EXPECT_EQ(repository->delete_session(kRepositoryWorkspace, id).error().kind,
              Kind::SessionNotFound);
    EXPECT_EQ(repository->read(kRepositoryWorkspace, id).error().kind, Kind::SessionNotFound);

    // A damaged history is still deleted, with a record that was never written.
    const std::string damaged = create(*repository);
    write_whole(session(damaged) / "history.jsonl", "{}\n");
    auto reopened = open();
    repository.reset();
    auto removed = reopened->delete_session(kRepositoryWorkspace, damaged);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->events[0].sequence, 1U);
    EXPECT_FALSE(fs::exists(session(damaged)));
}

TEST_F(Repository, ADurablyDeletedSessionLeftOnDiskIsFinishedByTheNextReader) {
    std::string read_id, listed_id;
    {
        auto repository = open();
        read_id = create(*repository);
        listed_id = create(*repository);
    }
    for (const auto& id : {read_id, listed_id}) {
        ASSERT_TRUE(agent_log::append_lines(
            session(id) / "history.jsonl",
            StoredEvent::make(2, "session.deleted", nlohmann::json::object())));
    }
    auto repository = open();
    EXPECT_EQ(repository->read(kRepositoryWorkspace, read_id).error().kind, Kind::SessionNotFound);
    EXPECT_FALSE(fs::exists(session(read_id)));
    auto listed = repository->list(kRepositoryWorkspace);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->sessions.empty());
    EXPECT_FALSE(fs::exists(session(listed_id)));
}

TEST_F(Repository, ClearingDeletesEverySessionInIdentifierOrder) {
    auto repository = open();
    std::vector<std::string> ids = {create(*repository), create(*repository)};
    std::sort(ids.begin(), ids.end());
    write_whole(workspace() / "sessions" / "file", "x");
    auto cleared = repository->clear(kRepositoryWorkspace);
    ASSERT_TRUE(cleared) << cleared.error().message();
    ASSERT_EQ(cleared->size(), 2U);
    EXPECT_EQ((*cleared)[0].session_id, ids[0]);
    EXPECT_EQ((*cleared)[1].session_id, ids[1]);
    EXPECT_EQ(names_in(workspace() / "sessions"), std::vector<std::string>{"file"});

    const std::string kept = create(*repository);
    fs::create_directories(workspace() / "sessions" / "bad name");
    EXPECT_EQ(repository->clear(kRepositoryWorkspace).error().kind, Kind::InvalidIdentifier);
    EXPECT_TRUE(fs::exists(session(kept)));
}

TEST_F(Repository, PendingMutationsSkipStrayFoldersAndDamagedSessions) {
    auto repository = open();
    const std::string good = create(*repository);
    const std::string damaged = create(*repository);
    write_whole(session(damaged) / "history.jsonl", "garbage\n");
    fs::create_directories(workspace() / "sessions" / "not an identifier");
    auto pending = repository->pending_workspace_mutations(kRepositoryWorkspace);
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_TRUE(pending->empty());
    EXPECT_EQ(std::count(warnings_.begin(), warnings_.end(),
                         "unreadable session skipped while listing pending workspace mutations"),
              1);
    EXPECT_TRUE(fs::exists(session(good) / "summary.json"));
}

TEST_F(Repository, AMutationIsPreparedPendingAndThenCommittedOrFailed) {
    auto repository = open();
    const std::string id = session_with_own_run(*repository, true);

    const auto preparation = [](std::string mutation_id) {
        WorkspaceMutationPreparation p;
        p.mutation_id = std::move(mutation_id);
        p.run_id = "run-1";
        p.run_input_id = "q-1";
        p.tool_call_id = "call-1";
        p.operation = WorkspaceMutationOperation::Create;
        p.path = "src/new.txt";
        p.after_revision = "sha256:" + std::string(64, 'a');
        p.after_byte_size = 5;
        return p;
    };
    auto prepared =
        repository->prepare_workspace_mutation(kRepositoryWorkspace, id, preparation("mut-1"));
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->type, "mutation.prepared");
    ASSERT_TRUE(
        repository->prepare_workspace_mutation(kRepositoryWorkspace, id, preparation("mut-2")));

    auto pending = repository->pending_workspace_mutations(kRepositoryWorkspace);
    ASSERT_TRUE(pending) << pending.error().message();
    ASSERT_EQ(pending->size(), 2U);
    EXPECT_EQ((*pending)[0].session_id, id);
    EXPECT_EQ((*pending)[0].preparation, preparation("mut-1"));

    auto committed = repository->commit_workspace_mutation(kRepositoryWorkspace, id, "mut-1",
                                                           WorkspaceMutationCommitSource::Normal);
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(committed->type, "mutation.committed");
    auto failed = repository->fail_workspace_mutation(kRepositoryWorkspace, id, "mut-2", false);
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ(failed->type, "mutation.failed");
    auto settled = repository->pending_workspace_mutations(kRepositoryWorkspace);
    ASSERT_TRUE(settled);
    EXPECT_TRUE(settled->empty());

    EXPECT_EQ(repository
                  ->commit_workspace_mutation(kRepositoryWorkspace, id, "mut-2",
                                              WorkspaceMutationCommitSource::Recovered)
                  .error()
                  .message(),
              "session event log is corrupt: workspace mutation preparation was not found");
    EXPECT_EQ(
        repository->fail_workspace_mutation(kRepositoryWorkspace, id, "bad id", true).error().kind,
        Kind::InvalidIdentifier);
    auto read = repository->read(kRepositoryWorkspace, id);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->turns.size(), 1U);
    ASSERT_EQ(read->turns[0].workspace_mutations.size(), 1U);
    EXPECT_EQ(read->turns[0].workspace_mutations[0].preparation.mutation_id, "mut-1");
}

TEST_F(Repository, ARunIsFinishedOnceWithItsAnswer) {
    auto repository = open();
    const std::string id = session_with_own_run(*repository);

    const auto answer = [](std::string text, std::string run = "run-1") {
        NewMessage message;
        message.id = identity::run_response_message_id(run);
        message.role = "assistant";
        message.text = std::move(text);
        message.state = "complete";
        message.response_kind = "model";
        message.run_id = run;
        return message;
    };
    struct Refusal {
        std::string run;
        std::string terminal;
        std::optional<NewMessage> answer;
        std::string message;
    };
    NewMessage wrong_id = answer("x");
    wrong_id.id = "answer-1";
    NewMessage runtime_kind = answer("x");
    runtime_kind.response_kind = "runtime";
    const std::vector<Refusal> refusals = {
        {"bad run id!", "completed", answer("x"), "invalid session store identifier"},
        {"run-1", "done", answer("x"), ""},
        {"run-1", "completed", std::nullopt,
         "session event log is corrupt: every run terminal requires a visible response"},
        {"run-1", "completed", wrong_id, "invalid session store identifier"},
        {"run-1", "completed", runtime_kind, ""},
        {"run-2", "completed", answer("x", "run-2"), "run does not match the active session run"},
    };
    for (const Refusal& r : refusals) {
        auto finished =
            repository->finish_run(kRepositoryWorkspace, id, r.run, r.terminal, r.answer);
        ASSERT_FALSE(finished) << r.run << " " << r.terminal;
        if (!r.message.empty()) {
            EXPECT_EQ(finished.error().message(), r.message);
        }
    }

    auto finished =
        repository->finish_run(kRepositoryWorkspace, id, "run-1", "completed", answer("Done."));
    ASSERT_TRUE(finished) << finished.error().message();
    ASSERT_EQ(finished->events.size(), 1U);
    EXPECT_EQ(finished->events[0].type, "response.committed");
    EXPECT_FALSE(finished->projection.active_run_id.has_value());
    EXPECT_EQ(finished->projection.state, "idle");

    // The same answer again changes nothing; another one for the finished run is refused.
    auto repeated =
        repository->finish_run(kRepositoryWorkspace, id, "run-1", "completed", answer("Done."));
    ASSERT_TRUE(repeated) << repeated.error().message();
    EXPECT_TRUE(repeated->events.empty());
    EXPECT_EQ(
        repository->finish_run(kRepositoryWorkspace, id, "run-1", "completed", answer("Other"))
            .error()
            .kind,
        Kind::RunMismatch);
    EXPECT_EQ(repository_lines_of(session(id) / "history.jsonl").size(), 3U);
}

TEST_F(Repository, AnImageIsStoredOnceAndReadBackOnlyWhileItsBytesMatch) {
    auto repository = open();
    const std::string id = create(*repository);
    models::AgentImage image;
    image.attachment_id = "img-1";
    image.media_type = "image/png";
    image.width = 2;
    image.height = 3;
    image.image_bytes = "\x89PNG not really";
    image.byte_size = image.image_bytes.size();
    image.sha256 = identity::hex_digest(image.image_bytes);

    ASSERT_TRUE(repository->store_image_asset(kRepositoryWorkspace, id, image));
    ASSERT_TRUE(repository->store_image_asset(kRepositoryWorkspace, id, image));  // already there
    const fs::path file = session(id) / "attachments" / "img-1.png";
    EXPECT_EQ(read_whole(file), image.image_bytes);
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(names_in(session(id) / "attachments"), std::vector<std::string>{"img-1.png"});

    models::AgentImage loaded = image;
    loaded.image_bytes.clear();
    ASSERT_TRUE(repository->load_image_asset(kRepositoryWorkspace, id, loaded));
    EXPECT_EQ(loaded.image_bytes, image.image_bytes);

    models::AgentImage lying = image;
    lying.image_bytes[0] = 'X';
    EXPECT_EQ(repository->store_image_asset(kRepositoryWorkspace, id, lying).error().message(),
              "session event log is corrupt: image attachment bytes do not match their metadata");
    models::AgentImage other = lying;
    other.sha256 = identity::hex_digest(lying.image_bytes);
    EXPECT_EQ(repository->store_image_asset(kRepositoryWorkspace, id, other).error().message(),
              "session event log is corrupt: existing image attachment digest is invalid");

    write_whole(file, std::string(image.image_bytes.size(), 'z'));
    models::AgentImage tampered = image;
    tampered.image_bytes = "kept";
    EXPECT_EQ(repository->load_image_asset(kRepositoryWorkspace, id, tampered).error().message(),
              "session event log is corrupt: image attachment digest does not match its reference");
    EXPECT_EQ(tampered.image_bytes, "kept");
    fs::remove(file);
    EXPECT_EQ(repository->load_image_asset(kRepositoryWorkspace, id, tampered).error().message(),
              "session event log is corrupt: image attachment is missing");
}

TEST_F(Repository, ReviewFindingsAreRecordedUpdatedAgainstTheirRevisionAndPaged) {
    auto repository = open();
    const std::string id = session_with_own_run(*repository);
    NewMessage answer;
    answer.id = identity::run_response_message_id("run-1");
    answer.role = "assistant";
    answer.text = "The build uses Ninja.";
    answer.state = "complete";
    answer.response_kind = "model";
    answer.run_id = "run-1";
    ASSERT_TRUE(repository->finish_run(kRepositoryWorkspace, id, "run-1", "completed", answer));

    protocol::ReviewRecordParams record;
    record.workspace_id = std::string(kRepositoryWorkspace);
    record.session_id = id;
    record.request_id = "req-1";
    record.response_id = answer.id;
    record.title = "  Check the generator  ";
    record.excerpt = "uses Ninja";
    auto recorded = repository->record_review_finding(record);
    ASSERT_TRUE(recorded) << recorded.error().message();
    EXPECT_EQ(recorded->title, "Check the generator");
    EXPECT_EQ(recorded->run_id, "run-1");
    EXPECT_EQ(recorded->revision, 1U);
    const auto lines = repository_lines_of(session(id) / "history.jsonl").size();
    auto again = repository->record_review_finding(record);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *recorded);
    EXPECT_EQ(repository_lines_of(session(id) / "history.jsonl").size(), lines);
    protocol::ReviewRecordParams changed = record;
    changed.title = "Other";
    EXPECT_EQ(repository->record_review_finding(changed).error().kind, Kind::InvalidReviewRecord);
    protocol::ReviewRecordParams second = record;
    second.request_id = "req-2";
    second.excerpt = "the build";
    ASSERT_TRUE(repository->record_review_finding(second));

    protocol::ReviewUpdateParams update;
    update.workspace_id = std::string(kRepositoryWorkspace);
    update.session_id = id;
    update.request_id = "req-3";
    update.finding_id = recorded->id;
    update.expected_revision = 2;
    update.disposition = protocol::ReviewDisposition::Confirmed;
    EXPECT_EQ(repository->update_review_finding(update).error().kind, Kind::ReviewRecordChanged);
    update.request_id = "req-4";
    update.expected_revision = 1;
    auto updated = repository->update_review_finding(update);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(updated->revision, 2U);
    EXPECT_EQ(updated->disposition, protocol::ReviewDisposition::Confirmed);

    auto first_page = repository->review_findings(kRepositoryWorkspace, id, 0, 1);
    ASSERT_TRUE(first_page);
    EXPECT_EQ(first_page->total, 2U);
    ASSERT_EQ(first_page->findings.size(), 1U);
    EXPECT_EQ(first_page->findings[0], *updated);
    EXPECT_EQ(first_page->next_offset, 1U);
    auto last_page = repository->review_findings(kRepositoryWorkspace, id, 1, 50);
    ASSERT_TRUE(last_page);
    EXPECT_FALSE(last_page->next_offset.has_value());
    EXPECT_EQ(repository->review_findings(kRepositoryWorkspace, id, 0, 0).error().kind,
              Kind::InvalidReviewRecord);
    EXPECT_EQ(repository->review_findings(kRepositoryWorkspace, id, 3, 1).error().kind,
              Kind::InvalidReviewRecord);
}

TEST(ProjectionCache, KeepsTheEightMostRecentlyUsedAndRefusesHeavyEntries) {
    ProjectionCache cache;
    for (int i = 0; i < 9; ++i) {
        if (i == 8) {
            ASSERT_TRUE(cache.lookup({"w", "s0"}));  // s0 becomes the most recent
        }
        cache.insert({"w", "s" + std::to_string(i)}, SessionState{}, 10);
    }
    EXPECT_TRUE(cache.contains({"w", "s0"}));
    EXPECT_FALSE(cache.contains({"w", "s1"}));
    EXPECT_TRUE(cache.contains({"w", "s8"}));
    EXPECT_EQ(cache.total_bytes(), 80U);

    cache.insert({"w", "heavy"}, SessionState{}, kProjectionCacheBytes + 1);
    EXPECT_FALSE(cache.contains({"w", "heavy"}));
    cache.insert({"w", "s0"}, SessionState{}, kProjectionCacheBytes);
    EXPECT_EQ(cache.total_bytes(), kProjectionCacheBytes);
    EXPECT_TRUE(cache.contains({"w", "s0"}));
    EXPECT_FALSE(cache.contains({"w", "s8"}));
}

}  // namespace
}  // namespace kesto::store
