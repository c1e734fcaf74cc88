// The history read model on disk: pages, cursor buckets, the identities file, the checkpoint and
// the manifest, kept up to date by every append, walked backwards by cursors, rebuilt from the log
// whenever it is stale or damaged, and a session loaded from its checkpoint and the log's tail
// exactly as a replay of the whole log loads it.

#include "kesto-session-store/history_view_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/tests/support/history_script.h"
#include "kesto-session-store/tests/support/run_script.h"
#include "kesto-session-store/tests/support/store_records.h"
#include "kesto-session-store/tests/support/temp_folder.h"
#include "kesto-support/sha256.h"

namespace kesto::store {
namespace {

namespace fs = std::filesystem;
using test_support::HistoryScript;
using testing::read_whole;
using testing::TempFolder;
using testing::write_whole;
using Kind = SessionStoreError::Kind;

constexpr std::string_view kFilesWorkspace = "view-ws";

std::string files_line_of(const StoredEvent& event) {
    return *encode_event_line(event);
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> ids_of(const std::vector<StoredMessage>& turns, std::size_t from,
                                std::size_t to) {
    std::vector<std::string> ids;
    for (std::size_t i = from; i < to; ++i) ids.push_back(turns[i].id);
    return ids;
}

std::vector<std::string> ids_of(const std::vector<StoredMessage>& turns) {
    return ids_of(turns, 0, turns.size());
}

// A store with one session whose log is replaced by a scripted one.
class ViewStore : public ::testing::Test {
  protected:
    void SetUp() override {
        repository_ = std::make_unique<JsonlSessionRepository>(temp_.path(), logger());
        auto created = repository_->create(kFilesWorkspace, "view");
        ASSERT_TRUE(created) << created.error().message();
        id_ = created->projection.id;
    }

    StoreLogger logger() {
        return [this](const StoreLogEvent& event) {
            std::lock_guard guard(warnings_mutex_);
            warnings_.emplace_back(event.message);
        };
    }

    // A fresh repository, as a new process would open the store.
    void reopen() {
        repository_.reset();
        repository_ = std::make_unique<JsonlSessionRepository>(temp_.path(), logger());
    }

    fs::path session() const {
        return temp_ / "SessionStore/v12/workspaces" / std::string(kFilesWorkspace) / "sessions" /
               id_;
    }
    fs::path view() const { return session() / "view"; }

    // Puts a scripted log in place of the session's own and drops its read model.
    void install(const HistoryScript& script) {
        write_whole(session() / "history.jsonl", script.jsonl());
        fs::remove(session() / "summary.json");
        fs::remove_all(view());
        reopen();
    }

    HistoryViewManifest manifest() const {
        auto read = history_view::read_manifest(view(), id_);
        EXPECT_TRUE(read) << read.error().message();
        return read ? *read : HistoryViewManifest{};
    }

    bool warned(std::string_view message) {
        std::lock_guard guard(warnings_mutex_);
        return std::find(warnings_.begin(), warnings_.end(), message) != warnings_.end();
    }

    TempFolder temp_;
    std::unique_ptr<JsonlSessionRepository> repository_;
    std::string id_;
    std::mutex warnings_mutex_;
    std::vector<std::string> warnings_;
};

HistoryScript conversation(int runs) {
    HistoryScript script("Long conversation");
    for (int i = 0; i < runs; ++i) {
        const std::string run = "run-" + std::to_string(i);
        script.query(run, "q-" + std::to_string(i), "question " + std::to_string(i));
        script.response(run, "answer " + std::to_string(i));
    }
    return script;
}

TEST_F(ViewStore, ANewSessionsViewHoldsOnlyItsCreation) {
    const HistoryViewManifest m = manifest();
    EXPECT_EQ(m.history_sequence, 1U);
    EXPECT_EQ(m.history_bytes, fs::file_size(session() / "history.jsonl"));
    EXPECT_TRUE(m.pages.empty());
    EXPECT_TRUE(m.cursor_buckets.empty());
    EXPECT_EQ(m.identity_file_name, "identities-" + support::sha256_hex("") + ".jsonl");
    EXPECT_EQ(m.identity_bytes, 0U);
    EXPECT_EQ(m.checkpoint_sequence, 1U);
    const std::vector<std::string> checkpoint = lines_of(view() / m.checkpoint_file_name);
    ASSERT_EQ(checkpoint.size(), 2U);
    EXPECT_TRUE(checkpoint[0].starts_with(R"({"type":"header")"));
    EXPECT_TRUE(checkpoint[1].starts_with(R"({"type":"event")"));
    EXPECT_EQ(m.checkpoint_file_name,
              "checkpoint-" + support::sha256_hex(read_whole(view() / m.checkpoint_file_name)) +
                  ".jsonl");
    auto summary =
        protocol::read::from_json_text<HistorySummaryView>(read_whole(session() / "summary.json"));
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, history_view::summary_of(m));

    auto page = repository_->read_page(kFilesWorkspace, id_, std::nullopt, 10);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->projection.turns.empty());
    EXPECT_FALSE(page->has_earlier_turns);
    EXPECT_EQ(page->projection.title.text, "view");
}

TEST_F(ViewStore, RunsThroughTheRepositoryKeepTheViewEqualToTheProjection) {
    for (int i = 0; i < 3; ++i)
        test_support::complete_run(*repository_, kFilesWorkspace, id_, "run-" + std::to_string(i),
                                   "q-" + std::to_string(i));
    auto read = repository_->read(kFilesWorkspace, id_);
    ASSERT_TRUE(read);
    const HistoryViewManifest m = manifest();
    EXPECT_EQ(m.history_bytes, fs::file_size(session() / "history.jsonl"));
    ASSERT_EQ(m.pages.size(), 1U);
    EXPECT_EQ(m.pages[0].turn_count, 6U);
    EXPECT_EQ(m.session, StoredSessionSummary::from(*read));
    EXPECT_EQ(lines_of(view() / m.identity_file_name).size(), 3U);

    auto page = repository_->read_page(kFilesWorkspace, id_, std::nullopt, 200);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->projection.turns, read->turns);
    EXPECT_EQ(page->projection.state, "idle");
    EXPECT_FALSE(page->has_earlier_turns);
    // Only the files the manifest names are left behind.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(view())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1 + m.pages.size() + m.cursor_buckets.size() + 2);
}

TEST_F(ViewStore, CursorsPageBackwardsThroughManyTurns) {
    const HistoryScript script = conversation(125);
    install(script);
    const std::vector<StoredMessage>& turns = script.turns();
    auto probe = repository_->read_page(kFilesWorkspace, id_, std::nullopt, 1);
    ASSERT_TRUE(probe) << probe.error().message();
    const HistoryViewManifest m = manifest();
    ASSERT_EQ(m.pages.size(), 3U);
    EXPECT_EQ(m.pages[0].turn_count, 100U);
    EXPECT_EQ(m.pages[1].turn_count, 100U);
    EXPECT_EQ(m.pages[2].turn_count, 50U);

    struct Case {
        std::optional<std::string> before;
        std::uint64_t limit;
        std::size_t from, to;
        bool earlier;
    };
    const Case cases[] = {
        {std::nullopt, 100, 150, 250, true}, {turns[150].id, 100, 50, 150, true},
        {turns[50].id, 100, 0, 50, false},   {turns[0].id, 100, 0, 0, false},
        {std::nullopt, 1, 249, 250, true},   {std::nullopt, 200, 50, 250, true},
        {turns[101].id, 3, 98, 101, true},  // across a page boundary
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.before ? *c.before : "newest") + " limit " + std::to_string(c.limit));
        auto page = repository_->read_page(
            kFilesWorkspace, id_,
            c.before ? std::optional<std::string_view>(*c.before) : std::nullopt, c.limit);
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(ids_of(page->projection.turns), ids_of(turns, c.from, c.to));
        EXPECT_EQ(page->has_earlier_turns, c.earlier);
    }

    struct Refusal {
        std::optional<std::string> before;
        std::uint64_t limit;
        Kind kind;
    };
    const Refusal refusals[] = {
        {std::nullopt, 0, Kind::TurnPageLimit},
        {std::nullopt, 201, Kind::TurnPageLimit},
        {std::string("no-such-turn"), 10, Kind::TurnPageCursor},
    };
    for (const Refusal& r : refusals) {
        auto page = repository_->read_page(
            kFilesWorkspace, id_,
            r.before ? std::optional<std::string_view>(*r.before) : std::nullopt, r.limit);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().kind, r.kind);
    }
}

TEST_F(ViewStore, ARevisedTurnIsNoLongerACursorAndTheRestIsRepaged) {
    HistoryScript script = conversation(60);
    script.revise("q-30", "q-30b", "run-30b", "asked again");
    script.response("run-30b", "new answer");
    install(script);
    const std::vector<StoredMessage>& turns = script.turns();
    ASSERT_EQ(turns.size(), 62U);
    auto page = repository_->read_page(kFilesWorkspace, id_, std::string_view("q-30b"), 200);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(ids_of(page->projection.turns), ids_of(turns, 0, 60));
    auto superseded = repository_->read_page(kFilesWorkspace, id_, std::string_view("q-31"), 200);
    ASSERT_FALSE(superseded);
    EXPECT_EQ(superseded.error().kind, Kind::TurnPageCursor);
}

TEST_F(ViewStore, ADeletedSessionHasNoPages) {
    ASSERT_TRUE(repository_->delete_session(kFilesWorkspace, id_));
    auto page = repository_->read_page(kFilesWorkspace, id_, std::nullopt, 10);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, Kind::SessionNotFound);
}

// Whatever happens to the read model, the page read afterwards is the log's, and the view
// describes the log again.
TEST_F(ViewStore, AStaleOrDamagedViewIsRebuiltFromTheLog) {
    HistoryScript script = conversation(70);
    install(script);
    const std::vector<StoredMessage>& turns = script.turns();

    const auto first_page = [&] { return view() / manifest().pages.front().file_name; };
    // The bucket a cursor read below needs.
    const auto cursor_bucket = [&] {
        const std::uint8_t b = history_view::cursor_bucket(turns[60].id);
        for (const auto& bucket : manifest().cursor_buckets)
            if (bucket.bucket == b) return view() / bucket.file_name;
        ADD_FAILURE() << "no bucket";
        return fs::path();
    };
    bool renamed = false;
    struct Damage {
        std::string name;
        std::function<void()> apply;
    };
    const std::vector<Damage> damages = {
        {"summary removed", [&] { fs::remove(session() / "summary.json"); }},
        {"manifest removed", [&] { fs::remove(view() / "manifest.json"); }},
        {"manifest garbled", [&] { write_whole(view() / "manifest.json", "{\"schemaVersion\":"); }},
        {"page cut short", [&] { fs::resize_file(first_page(), fs::file_size(first_page()) - 7); }},
        {"page overwritten at its size",
         [&] {
             const fs::path page = first_page();
             write_whole(page, std::string(fs::file_size(page), 'x'));
         }},
        {"page removed", [&] { fs::remove(first_page()); }},
        {"bucket removed", [&] { fs::remove(cursor_bucket()); }},
        {"bucket overwritten at its size",
         [&] {
             const fs::path bucket = cursor_bucket();
             write_whole(bucket, std::string(fs::file_size(bucket), '\n'));
         }},
        {"view folder removed", [&] { fs::remove_all(view()); }},
        {"log grew behind the view",
         [&] {
             script.rename("Renamed behind its back");
             renamed = true;
             write_whole(session() / "history.jsonl", script.jsonl());
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.apply();
        for (const std::optional<std::string>& before :
             {std::optional<std::string>{}, std::optional<std::string>(turns[60].id)}) {
            auto page = repository_->read_page(
                kFilesWorkspace, id_,
                before ? std::optional<std::string_view>(*before) : std::nullopt, 40);
            ASSERT_TRUE(page) << page.error().message();
            const std::size_t end = before ? 60 : turns.size();
            EXPECT_EQ(ids_of(page->projection.turns), ids_of(turns, end - 40, end));
            EXPECT_EQ(page->projection.title.text,
                      renamed ? "Renamed behind its back" : "Long conversation");
        }
        const HistoryViewManifest m = manifest();
        EXPECT_EQ(m.history_bytes, fs::file_size(session() / "history.jsonl"));
        EXPECT_EQ(m.history_sequence, script.last_sequence());
        reopen();
    }
}

// Appending event after event keeps the same view a rebuild of the whole log gives: the same
// pages, buckets and identities, only the checkpoint lagging as allowed.
TEST(HistoryViewIncremental, EveryAppendGivesTheViewARebuildGives) {
    test_support::RecordGenerator g(90210);
    TempFolder temp;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HistoryScript script = test_support::random_history(g);
        // Now and then long enough for several pages, a revision reaching back across them.
        if (round == 7) {
            script = conversation(60);
            script.revise("q-45", "q-again", "run-again", "again");
            script.response("run-again", "answered again", "failed");
        }
        const fs::path directory = temp / ("session-" + std::to_string(round));
        fs::create_directories(directory);
        const std::vector<StoredEvent>& events = script.events();
        std::string log;
        auto state = history::replay_events("ws", "s", {events.front()});
        ASSERT_TRUE(state);
        log += files_line_of(events.front());
        ASSERT_TRUE(
            history_view::rebuild(directory, state->projection, 1, log.size(), state->event_ids));
        std::uint64_t checkpoint_at = 1;
        for (std::size_t i = 1; i < events.size(); ++i) {
            // A continuation rebuilds the whole view; otherwise the checkpoint waits for 256
            // events.
            const std::uint64_t sequence = events[i].sequence;
            if (events[i].type == history::event_type::kContinuationCommitted ||
                sequence - checkpoint_at > 255)
                checkpoint_at = sequence;
            const std::vector<StoredMessage> before = state->projection.turns;
            ASSERT_TRUE(history::apply_event(state->projection, events[i]));
            state->event_ids.insert(events[i].event_id);
            log += files_line_of(events[i]);
            auto applied = history_view::apply_appended_event(
                directory, before, state->projection, events[i], log.size(), state->event_ids);
            ASSERT_TRUE(applied) << events[i].type << ": " << applied.error().message();
        }
        auto incremental = history_view::read_manifest(directory / "view", "s");
        ASSERT_TRUE(incremental) << incremental.error().message();
        auto page =
            history_view::read_turn_page(directory / "view", *incremental, std::nullopt, 200);
        ASSERT_TRUE(page) << page.error().message();
        const std::size_t n = state->projection.turns.size();
        EXPECT_EQ(page->turns, std::vector<StoredMessage>(
                                   state->projection.turns.begin() + (n > 200 ? n - 200 : 0),
                                   state->projection.turns.end()));
        EXPECT_EQ(incremental->checkpoint_sequence, checkpoint_at);

        ASSERT_TRUE(history_view::discard(directory));
        ASSERT_TRUE(history_view::rebuild(directory, state->projection, events.size(), log.size(),
                                          state->event_ids));
        auto rebuilt = history_view::read_manifest(directory / "view", "s");
        ASSERT_TRUE(rebuilt);
        for (HistoryViewManifest* m : {&*incremental, &*rebuilt}) {
            m->checkpoint_file_name.clear();
            m->checkpoint_bytes = m->checkpoint_sequence = m->checkpoint_history_bytes = 0;
        }
        EXPECT_EQ(*incremental, *rebuilt);
    }
}

TEST(HistoryViewIncremental, TheCheckpointMovesOnlyAfterMoreThan255Events) {
    TempFolder temp;
    HistoryScript script("Pins");
    for (int i = 0; i < 257; ++i) script.pin(i % 2 == 0);
    const std::vector<StoredEvent>& events = script.events();
    std::string log = files_line_of(events.front());
    auto state = history::replay_events("ws", "s", {events.front()});
    ASSERT_TRUE(state);
    ASSERT_TRUE(
        history_view::rebuild(temp.path(), state->projection, 1, log.size(), state->event_ids));
    std::vector<std::uint64_t> checkpoint_at;
    for (std::size_t i = 1; i < events.size(); ++i) {
        ASSERT_TRUE(history::apply_event(state->projection, events[i]));
        state->event_ids.insert(events[i].event_id);
        log += files_line_of(events[i]);
        ASSERT_TRUE(history_view::apply_appended_event(temp.path(), {}, state->projection,
                                                       events[i], log.size(), state->event_ids));
        auto m = history_view::read_manifest(temp / "view", "s");
        ASSERT_TRUE(m);
        checkpoint_at.push_back(m->checkpoint_sequence);
    }
    EXPECT_EQ(checkpoint_at[255 - 1], 1U);  // the update for sequence 256 = 1 + 255 keeps it
    EXPECT_EQ(checkpoint_at[256 - 1], 257U);
    // Two rebuilds of one log name the same checkpoint, and the second writes nothing.
    const auto rebuilt = [&] {
        EXPECT_TRUE(history_view::rebuild(temp.path(), state->projection, events.size(), log.size(),
                                          state->event_ids));
        auto m = history_view::read_manifest(temp / "view", "s");
        EXPECT_TRUE(m);
        struct stat info {};
        EXPECT_EQ(::stat((temp / "view" / m->checkpoint_file_name).c_str(), &info), 0);
        return std::pair(m->checkpoint_file_name, info.st_ino);
    };
    EXPECT_EQ(rebuilt(), rebuilt());
}

// Random histories with the checkpoint taken at a random event: a new process loads the session
// from the checkpoint and the log after it, and gets what a replay of the whole log gives.
TEST_F(ViewStore, ALoadFromTheCheckpointAndTheTailEqualsAFullReplay) {
    test_support::RecordGenerator g(2718);
    int restored = 0;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const HistoryScript script = test_support::random_history(g);
        const std::vector<StoredEvent>& events = script.events();
        const std::size_t c = 1 + g.below(events.size());

        // The view as a writer that stopped after event c left it, then the rest of the log
        // appended with the view following incrementally.
        repository_.reset();
        std::string log;
        for (std::size_t i = 0; i < c; ++i) log += files_line_of(events[i]);
        write_whole(session() / "history.jsonl", log);
        auto state = history::replay_events(
            kFilesWorkspace, id_, std::vector<StoredEvent>(events.begin(), events.begin() + c));
        ASSERT_TRUE(state);
        ASSERT_TRUE(history_view::discard(session()));
        ASSERT_TRUE(
            history_view::rebuild(session(), state->projection, c, log.size(), state->event_ids));
        auto checkpoint = history_view::read_checkpoint(view(), manifest(), kFilesWorkspace, id_);
        if (checkpoint) {
            EXPECT_EQ(checkpoint->projection, state->projection);
            EXPECT_EQ(checkpoint->event_ids, state->event_ids);
        } else {
            EXPECT_EQ(checkpoint.error().detail,
                      "history checkpoint lacks a superseded runtime notice");
        }
        for (std::size_t i = c; i < events.size(); ++i) {
            const std::vector<StoredMessage> before = state->projection.turns;
            ASSERT_TRUE(history::apply_event(state->projection, events[i]));
            state->event_ids.insert(events[i].event_id);
            log += files_line_of(events[i]);
            std::ofstream(session() / "history.jsonl", std::ios::app) << files_line_of(events[i]);
            ASSERT_TRUE(history_view::apply_appended_event(
                session(), before, state->projection, events[i], log.size(), state->event_ids));
        }
        {
            std::lock_guard guard(warnings_mutex_);
            warnings_.clear();
        }
        reopen();
        auto read = repository_->read(kFilesWorkspace, id_);
        ASSERT_TRUE(read) << read.error().message();
        // The whole log as it now stands (a run left active was closed by the load).
        std::vector<StoredEvent> on_disk;
        for (const std::string& line : lines_of(session() / "history.jsonl")) {
            auto event = agent_log::parse_event_line(line, true, on_disk.size() + 1);
            ASSERT_TRUE(event);
            on_disk.push_back(std::move(*event));
        }
        auto replayed = history::replay_events(kFilesWorkspace, id_, on_disk);
        ASSERT_TRUE(replayed);
        EXPECT_EQ(*read, replayed->projection);
        const bool used =
            !warned("history checkpoint is unusable; rebuilding from authoritative JSONL");
        // A continuation in the tail rebuilds the view, and so moves the checkpoint.
        const bool moved = std::any_of(events.begin() + c, events.end(), [](const StoredEvent& e) {
            return e.type == history::event_type::kContinuationCommitted;
        });
        if (checkpoint && !moved) {
            EXPECT_TRUE(used);
        }
        restored += used;
    }
    EXPECT_GT(restored, 8);
}

TEST_F(ViewStore, ADamagedCheckpointFallsBackToTheLogAndIsWrittenAgain) {
    const HistoryScript script = conversation(4);
    install(script);
    ASSERT_TRUE(repository_->read(kFilesWorkspace, id_));
    const HistoryViewManifest m = manifest();
    struct Damage {
        std::string name;
        std::function<void(const fs::path&)> apply;
    };
    const Damage damages[] = {
        {"removed", [](const fs::path& p) { fs::remove(p); }},
        {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 3); }},
        {"one line more",
         [](const fs::path& p) {
             std::ofstream(p, std::ios::app) << R"({"type":"event","event_id":"x"})"
                                                "\n";
         }},
        {"garbled at its size",
         [](const fs::path& p) { write_whole(p, std::string(fs::file_size(p), '{')); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.apply(view() / m.checkpoint_file_name);
        {
            std::lock_guard guard(warnings_mutex_);
            warnings_.clear();
        }
        reopen();
        auto read = repository_->read(kFilesWorkspace, id_);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->turns, script.turns());
        EXPECT_TRUE(warned("history checkpoint is unusable; rebuilding from authoritative JSONL"));
        EXPECT_EQ(read_whole(view() / m.checkpoint_file_name).size(), m.checkpoint_bytes);
        // The page read does not need the checkpoint.
        auto page = repository_->read_page(kFilesWorkspace, id_, std::nullopt, 3);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->projection.turns.size(), 3U);
    }
}

// A new process builds the workspace's identity index from the identities files: an input another
// session committed is still owned by it, also after its identities file was damaged.
TEST_F(ViewStore, TheIdentityIndexComesFromTheIdentitiesFiles) {
    test_support::complete_run(*repository_, kFilesWorkspace, id_, "run-a", "q-a");
    auto other = repository_->create(kFilesWorkspace, "other");
    ASSERT_TRUE(other);
    const std::string other_id = other->projection.id;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "intact");
        if (damaged) {
            const fs::path identities = view() / manifest().identity_file_name;
            write_whole(identities, std::string(fs::file_size(identities), ' '));
        }
        reopen();
        const AgentMessage intent{AgentMessage::User{"q-a", "Explain the build", {}}};
        ASSERT_TRUE(repository_->append_agent_message(kFilesWorkspace, other_id, intent));
        auto reused = repository_->start_run(kFilesWorkspace, other_id, "run-b",
                                             test_support::query_message("q-a", "run-b"));
        ASSERT_FALSE(reused);
        EXPECT_EQ(reused.error().detail,
                  "query message identifier was reused with different ownership or content");
    }
}

}  // namespace
}  // namespace kesto::store
