// A writing process killed at arbitrary points: whatever it had been told was done survives, and
// nothing half-written is ever read back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/history_view_files.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/tests/support/run_script.h"
#include "kesto-session-store/tests/support/temp_folder.h"

namespace kesto::store {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

constexpr std::string_view kWorkspace = "crash-ws";

// Reports each finished operation on `ack` as one line: "created ID" or "renamed ID TITLE".
[[noreturn]] void write_until_killed(const fs::path& root, int ack) {
    JsonlSessionRepository repository(root);
    std::string current;
    for (int i = 0;; ++i) {
        std::string line;
        if (i % 5 == 0 || current.empty()) {
            auto created = repository.create(kWorkspace, "start");
            if (!created) ::_exit(2);
            current = created->projection.id;
            line = "created " + current + "\n";
        } else {
            const std::string title = "title-" + std::to_string(i);
            if (!repository.rename(kWorkspace, current, title)) ::_exit(3);
            line = "renamed " + current + " " + title + "\n";
        }
        if (::write(ack, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
    }
}

struct Acknowledged {
    std::map<std::string, int> last_title;  // session -> number of its last acknowledged title
};

void read_acks(int fd, Acknowledged& acknowledged, std::string& pending) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::istringstream line(pending.substr(0, end));
            pending.erase(0, end + 1);
            std::string verb, id, title;
            line >> verb >> id >> title;
            acknowledged.last_title[id] =
                verb == "created" ? -1 : std::stoi(title.substr(std::string("title-").size()));
        }
    }
}

TEST(CrashSafety, AKilledWriterLosesNothingItAcknowledgedAndLeavesNothingHalfWritten) {
    TempFolder temp;
    std::mt19937 random(20251217);
    Acknowledged acknowledged;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ack[2];
        ASSERT_EQ(::pipe(ack), 0);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            ::close(ack[0]);
            write_until_killed(temp.path(), ack[1]);
        }
        ::close(ack[1]);
        // Once it works, let it go on for a varying while, then kill it wherever it is.
        char first = 0;
        ASSERT_EQ(::read(ack[0], &first, 1), 1);
        std::string pending(1, first);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
        ASSERT_EQ(::kill(writer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
        read_acks(ack[0], acknowledged, pending);
        ::close(ack[0]);

        JsonlSessionRepository reader(temp.path());
        auto listing = reader.list(kWorkspace);
        ASSERT_TRUE(listing) << listing.error().message();
        EXPECT_TRUE(listing->unreadable.empty());
        const fs::path workspace = temp / "SessionStore/v12/workspaces" / kWorkspace;
        EXPECT_TRUE(fs::is_empty(workspace / "creating"));
        for (const auto& [id, last] : acknowledged.last_title) {
            auto read = reader.read(kWorkspace, id);
            ASSERT_TRUE(read) << id << ": " << read.error().message();
            // The title is the last acknowledged one or a later one that was durable when the
            // writer died.
            if (last < 0) continue;
            const std::string& title = read->title.text;
            ASSERT_EQ(title.rfind("title-", 0), 0U) << title;
            EXPECT_GE(std::stoi(title.substr(6)), last) << id;
        }
    }
    EXPECT_GE(acknowledged.last_title.size(), 8U);
}

// The largest event a run writes, killed while its line is going to disk: the log afterwards
// holds either the whole event or none of it, and a torn rest is kept in quarantine.
TEST(CrashSafety, AnAppendCutShortIsNeverReadBack) {
    TempFolder temp;
    std::string id;
    {
        JsonlSessionRepository repository(temp.path());
        auto created = repository.create(kWorkspace, "big");
        ASSERT_TRUE(created);
        id = created->projection.id;
    }
    const fs::path workspace = temp / "SessionStore/v12/workspaces" / kWorkspace;
    const fs::path history = workspace / "sessions" / id / "history.jsonl";
    const auto before = fs::file_size(history);

    QueryCommittedPayload payload;
    payload.run_id = "run-big";
    payload.response_language = "en";
    payload.message.id = "q-big";
    payload.message.role = "user";
    payload.message.text = std::string(12 * 1024 * 1024, 'x');
    payload.message.state = "complete";
    payload.message.run_id = "run-big";
    const StoredEvent event = StoredEvent::make(
        2, std::string(history::event_type::kQueryCommitted), protocol::write::to_value(payload));

    bool saw_torn = false;
    for (int attempt = 0; attempt < 20 && !saw_torn; ++attempt) {
        fs::resize_file(history, before);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            (void)agent_log::append_lines(history, event);
            for (;;) ::pause();
        }
        // Kill as soon as the line has started to reach the file.
        while (fs::file_size(history) == before) std::this_thread::yield();
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        const auto after = fs::file_size(history);

        JsonlSessionRepository reader(temp.path());
        auto read = reader.read(kWorkspace, id);
        ASSERT_TRUE(read) << read.error().message();
        if (read->turns.empty()) {
            saw_torn = true;
            EXPECT_EQ(fs::file_size(history), before);
            std::uintmax_t kept = 0;
            for (const auto& entry : fs::directory_iterator(workspace / "quarantine" / id))
                kept = std::max(kept, fs::file_size(entry.path()));
            EXPECT_EQ(kept, after - before);
        } else {
            // The whole event landed: its run, left active by the dead writer, is closed.
            ASSERT_EQ(read->turns.size(), 2U);
            EXPECT_EQ(read->turns[0].text.size(), payload.message.text.size());
            EXPECT_EQ(read->state, "interrupted");
            // Back to the one-event log for the next attempt.
            fs::remove_all(workspace / "sessions" / id / "summary.json");
        }
    }
    EXPECT_TRUE(saw_torn) << "no attempt was cut short";
}

// Whole runs, each step durable on its own (intent, query, answer, answer in the agent log),
// killed between or inside any of them: afterwards the two logs agree again, every acknowledged
// run's answer is in the agent context, and a run the writer left open is closed as interrupted.
[[noreturn]] void run_until_killed(const fs::path& root, const std::string& session, int round,
                                   int ack) {
    JsonlSessionRepository repository(root);
    for (int i = 0;; ++i) {
        const std::string run = "run-" + std::to_string(round) + "-" + std::to_string(i);
        const std::string query = "q-" + std::to_string(round) + "-" + std::to_string(i);
        const AgentMessage intent{AgentMessage::User{query, "Explain " + run, {}}};
        if (!repository.append_agent_message(kWorkspace, session, intent)) ::_exit(2);
        if (!repository.start_run(kWorkspace, session, run,
                                  test_support::query_message(query, run, "Explain " + run)))
            ::_exit(3);
        if (!repository.finish_run(kWorkspace, session, run, "completed",
                                   test_support::model_answer(run, "Answer " + run)))
            ::_exit(4);
        const AgentMessage answer{
            AgentMessage::Assistant{identity::run_response_message_id(run), "Answer " + run, {}}};
        if (!repository.append_agent_message(kWorkspace, session, answer)) ::_exit(5);
        const std::string line = run + "\n";
        if (::write(ack, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(6);
    }
}

TEST(CrashSafety, RunsKilledBetweenTheirStepsLeaveBothLogsInAgreement) {
    TempFolder temp;
    std::string session;
    {
        JsonlSessionRepository repository(temp.path());
        auto created = repository.create(kWorkspace, "runs");
        ASSERT_TRUE(created);
        session = created->projection.id;
    }
    std::mt19937 random(20261217);
    std::vector<std::string> acknowledged;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ack[2];
        ASSERT_EQ(::pipe(ack), 0);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            ::close(ack[0]);
            run_until_killed(temp.path(), session, round, ack[1]);
        }
        ::close(ack[1]);
        char first = 0;
        ASSERT_EQ(::read(ack[0], &first, 1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200000));
        ASSERT_EQ(::kill(writer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
        std::string text(1, first);
        char buffer[4096];
        for (ssize_t n; (n = ::read(ack[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(ack[0]);
        std::istringstream lines(text);
        for (std::string run; std::getline(lines, run);) acknowledged.push_back(run);

        JsonlSessionRepository reader(temp.path());
        auto projection = reader.read(kWorkspace, session);
        ASSERT_TRUE(projection) << projection.error().message();
        EXPECT_FALSE(projection->active_run_id);
        auto context = reader.read_agent_messages(kWorkspace, session);
        ASSERT_TRUE(context) << context.error().message();
        std::set<std::string> in_context;
        for (const AgentMessage& message : context->messages) {
            if (const auto* a = std::get_if<AgentMessage::Assistant>(&message.value))
                in_context.insert(a->message_id);
            if (const auto* n = std::get_if<AgentMessage::RuntimeNotice>(&message.value))
                in_context.insert(n->message_id);
        }
        for (const std::string& run : acknowledged)
            EXPECT_TRUE(in_context.contains(identity::run_response_message_id(run))) << run;
        // Every committed answer, the recovered ones included, reached the agent log.
        for (const StoredMessage& turn : projection->turns) {
            if (turn.role == "assistant") {
                EXPECT_TRUE(in_context.contains(turn.id)) << turn.id;
            }
        }
    }
    EXPECT_GE(acknowledged.size(), 6U);
}

// Runs killed anywhere, between the log append and the view's files included: a new process
// pages through the session exactly as its log reads, and the view describes the log again.
TEST(CrashSafety, AViewLeftBehindByAKilledWriterIsRebuiltFromTheLog) {
    TempFolder temp;
    std::string session;
    {
        JsonlSessionRepository repository(temp.path());
        auto created = repository.create(kWorkspace, "paged");
        ASSERT_TRUE(created);
        session = created->projection.id;
    }
    const fs::path directory =
        temp / "SessionStore/v12/workspaces" / kWorkspace / "sessions" / session;
    std::mt19937 random(20261218);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ack[2];
        ASSERT_EQ(::pipe(ack), 0);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            ::close(ack[0]);
            run_until_killed(temp.path(), session, 100 + round, ack[1]);
        }
        ::close(ack[1]);
        char first = 0;
        ASSERT_EQ(::read(ack[0], &first, 1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200000));
        ASSERT_EQ(::kill(writer, SIGKILL), 0);
        ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
        ::close(ack[0]);

        JsonlSessionRepository reader(temp.path());
        auto newest = reader.read_page(kWorkspace, session, std::nullopt, 7);
        ASSERT_TRUE(newest) << newest.error().message();
        auto projection = reader.read(kWorkspace, session);
        ASSERT_TRUE(projection) << projection.error().message();
        const std::vector<StoredMessage>& turns = projection->turns;
        // The first page may have been read before a run the writer left open was closed.
        auto again = reader.read_page(kWorkspace, session, std::nullopt, 7);
        ASSERT_TRUE(again) << again.error().message();
        const std::size_t n = turns.size(), k = std::min<std::size_t>(7, n);
        EXPECT_EQ(again->projection.turns,
                  std::vector<StoredMessage>(turns.end() - k, turns.end()));
        if (k < n) {
            auto older =
                reader.read_page(kWorkspace, session, std::string_view(turns[n - k].id), 5);
            ASSERT_TRUE(older) << older.error().message();
            EXPECT_EQ(older->projection.turns,
                      std::vector<StoredMessage>(turns.begin() + (n - k > 5 ? n - k - 5 : 0),
                                                 turns.begin() + (n - k)));
        }
        auto manifest = history_view::read_manifest(directory / "view", session);
        ASSERT_TRUE(manifest) << manifest.error().message();
        EXPECT_EQ(manifest->history_bytes, fs::file_size(directory / "history.jsonl"));
        EXPECT_EQ(manifest->session, StoredSessionSummary::from(*projection));
    }
}

}  // namespace
}  // namespace kesto::store
