#include "kesto-session-store/agent_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto-session-store/identity.h"
#include "kesto-session-store/tests/support/agent_log_script.h"
#include "kesto-session-store/tests/support/history_script.h"
#include "kesto-session-store/tests/support/temp_folder.h"
#include "kesto-support/sha256.h"

namespace kesto::store {
namespace {

using namespace test_support;
namespace fs = std::filesystem;

std::string view_corrupt(std::string_view detail) {
    return "session event log is corrupt: " + std::string(detail);
}

// The registry and active events of a small log with every kind of identity.
agent_view::AgentViewState state_of(const AgentLogScript& s) {
    agent_view::AgentViewState state;
    for (const StoredEvent& e : s.events())
        EXPECT_TRUE(agent_reducer::apply_event(state.registry, e));
    state.active_events = s.events();
    state.last_sequence = s.last_sequence();
    state.agent_bytes = s.jsonl().size();
    state.active_start_sequence = 1;
    return state;
}

AgentLogScript sample_log() {
    AgentLogScript s;
    s.append(user_message("q1"));
    s.append(tool_calls(derived_id(1), {"B", "A"}));
    s.append(tool_result("B"));
    s.append(tool_result("A"));
    s.rebase("queryRevision", {user_message("Q2")}, "q1", "Q2");
    return s;
}

TEST(AgentViewTest, CheckpointOfAnEmptyModelIsTheHeaderAlone) {
    auto text = agent_view::build_checkpoint({}, {});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"type\":\"header\"}\n");
    EXPECT_EQ(agent_view::checkpoint_file_name(*text),
              "identities-" + support::sha256_hex("{\"type\":\"header\"}\n") + ".jsonl");
}

TEST(AgentViewTest, CheckpointGroupsAreOrderedAndReadBackWhole) {
    const agent_view::AgentViewState state = state_of(sample_log());
    auto text = agent_view::build_checkpoint(state.registry, state.active_events);
    ASSERT_TRUE(text);
    // Groups in their fixed order; "Q2" (upper case) sorts before "q1"; both tool calls name
    // their assistant message.
    std::vector<std::string> types;
    std::vector<std::string> keys;
    std::size_t at = 0;
    for (std::size_t end = text->find('\n'); end != std::string::npos;
         at = end + 1, end = text->find('\n', at)) {
        const nlohmann::json line = nlohmann::json::parse(text->substr(at, end - at));
        types.push_back(line["type"]);
        if (line.contains("message_id") && line["type"] == "message")
            keys.push_back(line["message_id"]);
        if (line["type"] == "toolCall") {
            EXPECT_EQ(line["name"], derived_id(1));
        }
    }
    EXPECT_EQ(types.front(), "header");
    EXPECT_TRUE(std::is_sorted(types.begin() + 1, types.end(), [](const auto& a, const auto& b) {
        static const std::vector<std::string> order{"activeEvent",  "event",      "message",
                                                    "userSequence", "toolCall",   "toolResult",
                                                    "rebase",       "queryRebase"};
        return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
    }));
    EXPECT_EQ(keys, (std::vector<std::string>{"Q2", derived_id(1), "q1"}));

    testing::TempFolder folder;
    ASSERT_TRUE(agent_view::write(folder.path(), state, true));
    auto manifest = agent_view::read_manifest(folder / "agent-view");
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->checkpoint_bytes, text->size());
    EXPECT_EQ(manifest->checkpoint_file_name, agent_view::checkpoint_file_name(*text));
    EXPECT_EQ(manifest->checkpoint_sequence, 5u);
    auto restored = agent_view::read_checkpoint(folder / "agent-view", *manifest);
    ASSERT_TRUE(restored) << restored.error().message();
    AgentIdentityRegistry expected = state.registry;
    expected.compactions.clear();  // not kept by the checkpoint
    EXPECT_EQ(restored->registry, expected);
    EXPECT_EQ(restored->active_events, state.active_events);

    // Writing the same model again keeps the name; a stale checkpoint file goes, a link stays.
    testing::write_whole(folder / "agent-view" / "identities-old.jsonl", "x");
    fs::create_symlink("/nonexistent", folder / "agent-view" / "identities-link.jsonl");
    ASSERT_TRUE(agent_view::write(folder.path(), state, true));
    EXPECT_EQ(agent_view::read_manifest(folder / "agent-view")->checkpoint_file_name,
              manifest->checkpoint_file_name);
    EXPECT_FALSE(fs::exists(folder / "agent-view" / "identities-old.jsonl"));
    EXPECT_TRUE(fs::is_symlink(folder / "agent-view" / "identities-link.jsonl"));
}

TEST(AgentViewTest, RewritesOnlyWhenTheModelMovedFarEnough) {
    AgentViewManifest m{1, 1000, 10, 0, 1, "c", 18, 10, 1000};
    EXPECT_FALSE(agent_view::needs_rewrite(m, 265, 1000));
    EXPECT_TRUE(agent_view::needs_rewrite(m, 266, 1000));
    EXPECT_FALSE(agent_view::needs_rewrite(m, 10, 1000 + 67108863));
    EXPECT_TRUE(agent_view::needs_rewrite(m, 10, 1000 + 67108864));
    EXPECT_TRUE(agent_view::needs_rewrite(m, 10, 999));

    testing::TempFolder folder;
    ASSERT_TRUE(agent_view::write(folder.path(), state_of(sample_log()), false));
    EXPECT_FALSE(fs::exists(folder / "agent-view" / "manifest.json"));
}

// Every file of a view folder with its bytes and permission bits.
std::map<std::string, std::pair<std::string, int>> folder_contents(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, int>> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = {testing::read_whole(entry.path()),
                                                   testing::mode_of(entry.path())};
    return files;
}

TEST(AgentViewTest, ARememberedManifestGivesWhatReadingItGives) {
    const agent_view::AgentViewState written = state_of(sample_log());
    agent_view::AgentViewState later = written;  // moved on, but not far enough for a rewrite
    later.last_sequence += 1;
    later.agent_bytes += 100;
    // Each change is made to the view behind the memo; the write that uses the memo must leave
    // the folder as a write that reads the manifest leaves its twin.
    const auto passed = [&](const fs::path& view) {
        auto manifest = agent_view::read_manifest(view);
        ASSERT_TRUE(manifest);
        manifest->agent_bytes = manifest->checkpoint_agent_bytes = later.agent_bytes + 1000;
        std::string json;
        manifest->to_json(json);
        testing::write_whole(view / "manifest.json", json + "\n");
    };
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> changes = {
        {"unchanged", [](const fs::path&) {}},
        {"rewritten ahead of the log", passed},
        {"removed", [](const fs::path& view) { fs::remove(view / "manifest.json"); }},
        {"unreadable",
         [](const fs::path& view) { testing::write_whole(view / "manifest.json", "{"); }},
        {"opened to others",
         [](const fs::path& view) { ::chmod((view / "manifest.json").c_str(), 0644); }},
    };
    for (const auto& [name, change] : changes) {
        testing::TempFolder remembered;
        testing::TempFolder read;
        ASSERT_TRUE(agent_view::write(remembered.path(), written, true));
        ASSERT_TRUE(agent_view::write(read.path(), written, true));
        std::optional<agent_view::ManifestMemo> memo;
        ASSERT_TRUE(agent_view::write(remembered.path(), later, false, &memo));
        ASSERT_TRUE(memo.has_value()) << name;
        change(remembered / "agent-view");
        change(read / "agent-view");
        ASSERT_TRUE(agent_view::write(remembered.path(), later, false, &memo)) << name;
        ASSERT_TRUE(agent_view::write(read.path(), later, false)) << name;
        EXPECT_EQ(folder_contents(remembered / "agent-view"), folder_contents(read / "agent-view"))
            << name;
        if (name == "rewritten ahead of the log") {
            EXPECT_EQ(agent_view::read_manifest(read / "agent-view")->checkpoint_agent_bytes,
                      later.agent_bytes);
        }
    }
}

TEST(AgentViewTest, ManifestInvariants) {
    struct Case {
        AgentViewManifest manifest;
        bool usable;
    };
    const Case cases[] = {
        {{1, 100, 4, 10, 5, "c.jsonl", 18, 4, 100}, true},   // active start = last + 1
        {{1, 100, 4, 10, 6, "c.jsonl", 18, 4, 100}, false},  // one more
        {{2, 100, 4, 10, 1, "c.jsonl", 18, 4, 100}, false},
        {{1, 100, 4, 10, 1, "c.jsonl", 18, 5, 100}, false},
        {{1, 100, 4, 101, 1, "c.jsonl", 18, 4, 100}, false},
        {{1, 100, 4, 10, 1, "a/c.jsonl", 18, 4, 100}, false},
        {{1, 100, 4, 10, 1, "", 18, 4, 100}, false},
    };
    for (const Case& c : cases) {
        auto checked = agent_view::check_manifest(c.manifest);
        EXPECT_EQ(checked.has_value(), c.usable) << c.manifest.active_start_sequence;
        if (!checked) {
            EXPECT_EQ(checked.error().message(),
                      view_corrupt("agent view manifest has an invalid version or cursor"));
        }
    }
    testing::TempFolder folder;
    fs::create_directories(folder / "agent-view");
    testing::write_whole(
        folder / "agent-view" / "manifest.json",
        R"({"schemaVersion":1,"agentBytes":1,"lastSequence":1,"activeStartOffset":0,)"
        R"("activeStartSequence":1,"checkpointFileName":"c","checkpointBytes":1,)"
        R"("checkpointSequence":1,"checkpointAgentBytes":1,"extra":1})");
    auto read = agent_view::read_manifest(folder / "agent-view");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message().rfind("session store JSON failed: unknown field `extra`", 0),
              0u);
}

TEST(AgentViewTest, CheckpointRecordsThatDoNotRestore) {
    const std::string header = "{\"type\":\"header\"}\n";
    std::string zeros = "[";
    for (int i = 0; i < 32; ++i) zeros += i == 0 ? "0" : ",0";
    zeros += "]";
    struct Case {
        std::string text;
        std::string fault;
    };
    const Case cases[] = {
        {header, ""},
        {"{\"type\":\"event\",\"event_id\":\"e\"}\n" + header,
         view_corrupt("checkpoint header is missing")},
        {header + header, view_corrupt("agent checkpoint repeats its header")},
        {"", view_corrupt("checkpoint header is missing")},
        {header + "{\"type\":\"queryRebase\",\"query_id\":\"q\",\"digest\":" + zeros +
             ",\"sequence\":0}\n",
         view_corrupt("agent checkpoint repeats a query rebase")},
        {header +
             "{\"type\":\"event\",\"event_id\":\"e\"}\n{\"type\":\"event\",\"event_id\":\"e\"}\n",
         view_corrupt("agent checkpoint repeats an event identity")},
        {header + "{\"type\":\"rebase\",\"digest\":" + zeros +
             "}\n{\"type\":\"rebase\",\"digest\":" + zeros + "}\n",
         view_corrupt("agent checkpoint repeats a rebase")},
        {header + "\n", "session store JSON failed: EOF while parsing a value at line 1 column 0"},
    };
    testing::TempFolder folder;
    for (const Case& c : cases) {
        testing::write_whole(folder / "c.jsonl", c.text);
        AgentViewManifest m{1, 0, 0, 0, 1, "c.jsonl", c.text.size(), 0, 0};
        auto restored = agent_view::read_checkpoint(folder.path(), m);
        EXPECT_EQ(restored ? std::string() : restored.error().message(), c.fault) << c.text;
    }
    testing::write_whole(folder / "c.jsonl", header);
    AgentViewManifest longer{1, 0, 0, 0, 1, "c.jsonl", header.size() - 1, 0, 0};
    EXPECT_EQ(agent_view::read_checkpoint(folder.path(), longer).error().message(),
              view_corrupt("agent checkpoint does not match its manifest"));
}

TEST(AgentViewTest, RestoreReadsTheCheckpointThenTheLogAfterIt) {
    HistoryScript h;
    h.query("r1", "q1", "one");
    h.response("r1", "answer");
    h.query("r2", "q2", "two");
    const SessionProjection projection = history::replay_events("w", "s", h.events())->projection;
    const std::string a1 = identity::run_response_message_id("r1");

    AgentLogScript s;
    s.append(user_message("q1"));
    s.append(answer(a1));
    const std::string covered = s.jsonl();
    agent_view::AgentViewState state = state_of(s);
    s.append(user_message("q2"));
    s.append(tool_calls(derived_id(3), {"A"}));

    testing::TempFolder folder;
    testing::write_whole(folder / "agent-messages.jsonl", s.jsonl());
    ASSERT_TRUE(agent_view::write(folder.path(), state, true));
    auto restored = agent_view::restore(folder.path(), projection);
    ASSERT_TRUE(restored) << restored.error().message();
    AgentIdentityRegistry full;
    for (const StoredEvent& e : s.events()) ASSERT_TRUE(agent_reducer::apply_event(full, e));
    EXPECT_EQ(restored->registry, full);
    EXPECT_EQ(restored->active_events, s.events());
    EXPECT_EQ(restored->last_sequence, 4u);
    EXPECT_EQ(restored->agent_bytes, s.jsonl().size());

    // A log cut below what the checkpoint covers, or a later event that breaks the history, make
    // the view unusable.
    testing::write_whole(folder / "agent-messages.jsonl", covered.substr(0, covered.size() - 1));
    EXPECT_EQ(agent_view::restore(folder.path(), projection).error().message(),
              view_corrupt("agent log changed while its checkpoint was being restored"));
    AgentLogScript bad = s;
    bad.append(answer(derived_id(99)));
    testing::write_whole(folder / "agent-messages.jsonl", bad.jsonl());
    EXPECT_EQ(agent_view::restore(folder.path(), projection).error().message(),
              view_corrupt("final assistant message has no matching history commit"));
}

TEST(AgentCheckpointReaderTest, LineFaults) {
    std::string d32 = "[";
    for (int i = 0; i < 32; ++i) d32 += i == 0 ? "1" : ",2";
    d32 += "]";
    const std::string d31 = "[" + d32.substr(3);
    const std::string d33 = d32.substr(0, d32.size() - 1) + ",3]";
    struct Case {
        std::string line;
        std::string fault;
    };
    const Case cases[] = {
        {R"({"type":"header","anything":[1]})", ""},
        {R"(["header"])", ""},
        {R"(["header",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"type":"event","event_id":"e","x":1})", "unknown field `x`, expected `event_id`"},
        {R"({"type":"message","message_id":"m","digest":)" + d31 + "}",
         "invalid length 31, expected an array of length 32"},
        {R"({"type":"message","message_id":"m","digest":)" + d33 + "}", "trailing"},
        {R"({"type":"rebase","digest":[256)" + d32.substr(2) + "}",
         "invalid value: integer `256`, expected u8"},
        {R"({"type":"userSequence","message_id":"m","sequence":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"userSequence","message_id":"m","sequence":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"event_id":"e","type":"event"})", ""},
        {R"({"type":"Header"})",
         "unknown variant `Header`, expected one of `header`, `activeEvent`, `event`, `message`, "
         "`userSequence`, `toolCall`, `toolResult`, `rebase`, `queryRebase`"},
        {R"(["toolCall","c","m",)" + d32 + "]", ""},
        {R"(["toolCall","c","m"])",
         "invalid length 2, expected struct variant AgentCheckpointRecord::ToolCall with 3 "
         "elements"},
        {R"("header")",
         "invalid type: string \"header\", expected internally tagged enum AgentCheckpointRecord"},
        {R"({"type":"toolCall","call_id":"c","name":"m","digest":)" + d32 + ",\"x\":1}",
         "unknown field `x`, expected one of `call_id`, `name`, `digest`"},
    };
    for (const Case& c : cases) {
        auto read = agent_view::read_checkpoint_line(c.line);
        const std::string fault = read ? std::string() : read.error().message;
        if (c.fault == "trailing") {
            EXPECT_FALSE(fault.empty()) << c.line;
        } else {
            EXPECT_EQ(fault, c.fault) << c.line;
        }
    }
    // What is written reads back equal.
    const AgentLogScript s = sample_log();
    const std::vector<AgentCheckpointRecord> records{
        agent_checkpoint::Header{}, agent_checkpoint::ActiveEvent{s.events()[1]},
        agent_checkpoint::ToolCall{"c", derived_id(1), support::sha256("x")},
        agent_checkpoint::QueryRebase{"q", support::sha256("y"), 7}};
    for (const AgentCheckpointRecord& record : records) {
        std::string line;
        agent_view::write_checkpoint_record(record, line);
        auto read = agent_view::read_checkpoint_line(line);
        ASSERT_TRUE(read) << line << " " << read.error().message;
        EXPECT_EQ(*read, record) << line;
    }
}

}  // namespace
}  // namespace kesto::store
