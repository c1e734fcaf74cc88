#include "kesto-session-store/subagent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto-models/tests/support/agent_message_samples.h"
#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-protocol/tests/support/read_fault.h"
#include "kesto-session-store/events.h"
#include "kesto-session-store/tests/support/store_records.h"

namespace kesto::store {
namespace {

using protocol::read::from_json_text;
using protocol::read::from_json_value;
using protocol::test_support::read_fault;
using test_support::text_fault;
using test_support::utc;

SubagentStart start() {
    SubagentStart s;
    s.parent_run_id = "run-1";
    s.child_id = "child-1";
    s.tool_call_id = "call_1";
    s.question = "Where is it parsed?";
    s.starting_paths = {"src"};
    s.scope.type = protocol::ScopeKind::Workspace;
    s.scope.workspace_id = "w1";
    s.provider_id = "p";
    s.model_id = "m";
    s.prompt_version = "1";
    s.tool_schema_version = "2";
    return s;
}

TEST(SubagentLog, FirstLineCarriesTheStartWithSortedKeys) {
    SubagentEventV1 first{1, 1, utc("2025-01-02T03:04:05Z"), std::string(kSubagentStarted),
                          start().to_value()};
    const std::string line = first.serialize().value();
    EXPECT_EQ(line.substr(0, 66),
              R"({"schemaVersion":1,"sequence":1,"timestamp":"2025-01-02T03:04:05Z")");
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(
        line.find(R"("payload":{"childId":"child-1","modelId":"m","parentRunId":"run-1",)"
                  R"("promptVersion":"1","providerId":"p","question":"Where is it parsed?",)"
                  R"("reasoningEffort":null,"responseLanguage":"en",)"
                  R"("scope":{"type":"workspace","workspaceId":"w1"},)"
                  R"("startingPaths":["src"],"toolCallId":"call_1","toolSchemaVersion":"2"}})"),
        std::string::npos)
        << line;

    auto read = from_json_text<SubagentEventV1>(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, first);
    EXPECT_EQ(from_json_value<SubagentStart>(read->payload).value(), start());
}

TEST(SubagentLog, LinesEndAtSixteenMebibytesWithTheirLineFeed) {
    SubagentEventV1 event{1, 2, utc("2025-01-02T03:04:05Z"), "message.appended", ""};
    const std::size_t bare = event.serialize().value().size();
    event.payload = std::string(kMaxEventBytes - bare, 'x');
    EXPECT_EQ(event.serialize().value().size(), kMaxEventBytes);
    event.payload = std::string(kMaxEventBytes - bare + 1, 'x');
    EXPECT_EQ(event.serialize().error().message(), "session event exceeds the 16777216 byte limit");
}

TEST(SubagentLog, ChildIdentifiersAreCheckedBeforeTheyNameAFile) {
    EXPECT_EQ(subagent_log_path("/s/subagents", "child-1").value(),
              std::filesystem::path("/s/subagents/child-1.jsonl"));
    for (const char* bad : {"../x", "..", "a/b", ""}) {
        EXPECT_EQ(subagent_log_path("/s/subagents", bad).error().message(),
                  "invalid session store identifier")
            << bad;
    }
}

TEST(SubagentLog, EnvelopeReaders) {
    struct Case {
        std::string text;
        std::string fault;
    };
    const std::vector<Case> events = {
        {R"({"schemaVersion":1,"sequence":1,"timestamp":"2025-01-02T03:04:05Z","type":"t","payload":null,"note":1})",
         "unknown field `note`, expected one of `schemaVersion`, `sequence`, `timestamp`, `type`, "
         "`payload`"},
        {R"([1,1,"2025-01-02T03:04:05Z","t"])",
         "invalid length 4, expected struct SubagentEventV1 with 5 elements"},
        {R"([1,1,"2025-01-02T03:04:05Z","t",null])", ""},
    };
    for (const auto& c : events) EXPECT_EQ(text_fault<SubagentEventV1>(c.text), c.fault) << c.text;
}

// Mutated lines and manifests read or fail with a reader's message; nothing else.
TEST(SubagentLog, MutatedLinesAndManifestsAreReadOrRefused) {
    SubagentEventV1 first{1, 1, utc("2025-01-02T03:04:05Z"), std::string(kSubagentStarted),
                          start().to_value()};
    std::string line = first.serialize().value();
    line.pop_back();
    models::testing::AgentMessageSamples samples(3);
    for (int round = 0; round < 5000; ++round) {
        const std::string text = samples.damaged(line);
        auto event = from_json_text<SubagentEventV1>(text);
        if (event) {
            (void)from_json_value<SubagentStart>(std::move(event->payload));
        } else {
            EXPECT_FALSE(event.error().message.empty());
        }
    }
    std::string manifest;
    AgentViewManifest{1, 100, 4, 10, 2, "checkpoint-4.jsonl", 50, 3, 90}.to_json(manifest);
    for (int round = 0; round < 5000; ++round) {
        const std::string text = samples.damaged(manifest);
        auto read = from_json_text<AgentViewManifest>(text);
        if (!read) {
            EXPECT_FALSE(read.error().message.empty());
        }
    }
}

TEST(SubagentStartReader, FieldsAndFaults) {
    nlohmann::json base = start().to_value();
    auto with = [&](const char* key, nlohmann::json value) {
        nlohmann::json v = base;
        v[key] = std::move(value);
        return v.dump();
    };
    auto without = [&](std::initializer_list<const char*> keys) {
        nlohmann::json v = base;
        for (const char* key : keys) v.erase(key);
        return v.dump();
    };
    struct Case {
        std::string json;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {without({"reasoningEffort"}), ""},
        {with("reasoningEffort", "turbo"), ""},
        {with("note", 1),
         "unknown field `note`, expected one of `parentRunId`, `childId`, `toolCallId`, "
         "`question`, `startingPaths`, `scope`, `providerId`, `modelId`, `reasoningEffort`, "
         "`responseLanguage`, `promptVersion`, `toolSchemaVersion`"},
        {with("scope", nullptr), "invalid type: null, expected struct RunScope"},
        {with("startingPaths", nullptr), "invalid type: null, expected a sequence"},
        {with("startingPaths", nlohmann::json::array()), ""},
        {with("startingPaths", {1}), "invalid type: integer `1`, expected a string"},
        {without({"question", "modelId"}), "missing field `question`"},
        {with("responseLanguage", "fr"), "unknown variant `fr`, expected `en` or `zh-Hans`"},
        {with("responseLanguage", {{"zh-Hans", nullptr}}), ""},
        {with("responseLanguage", {{"en", 1}}), "invalid type: integer `1`, expected unit"},
        {R"(["r","c","t","q",[],{"type":"none","workspaceId":"w"},"p","m",null,"en","1","2"])", ""},
        {R"(["r","c","t","q",[],{"type":"none","workspaceId":"w"},"p","m",null,"en","1"])",
         "invalid length 11, expected struct SubagentStart with 12 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_fault<SubagentStart>(c.json), c.fault) << c.json;
    EXPECT_EQ(text_fault<SubagentStart>(R"({"reasoningEffort":null,"reasoningEffort":"high"})"),
              "duplicate field `reasoningEffort`");
    EXPECT_EQ(from_json_value<SubagentStart>(nlohmann::json::parse(with("reasoningEffort", "high")))
                  ->reasoning_effort,
              "high");
}

TEST(SubagentStartReader, RunScopesSkipUnknownKeys) {
    struct Case {
        std::string json;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {R"({"type":"workspace","workspaceId":"w","label":"x"})", ""},
        {R"({"type":"set","workspaceId":"w","items":[{"type":"set","workspaceId":"w"}]})", ""},
        {R"({"type":"selection","workspaceId":"w","path":"a",)"
         R"("range":{"start":{"line":5,"character":0},"end":{"line":1,"character":0}}})",
         ""},
        {R"({"type":"folder","workspaceId":"w"})",
         "unknown variant `folder`, expected one of `none`, `selection`, `file`, `directory`, "
         "`workspace`, `gitComparison`, `set`"},
        {"{}", "missing field `type`"},
        {R"({"type":"file"})", "missing field `workspaceId`"},
        {R"({"type":"set","workspaceId":"w","items":null})",
         "invalid type: null, expected a sequence"},
        {R"({"type":"file","workspaceId":"w","path":5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"type":"gitComparison","workspaceId":"w","revision":0})", ""},
        {R"(["file","w"])", ""},
        {R"(["file"])", "invalid length 1, expected struct RunScope with 6 elements"},
        {R"(["file","w",null,null,null,[],1])",
         "invalid length 7, expected fewer elements in array"},
        {R"({"type":"selection","workspaceId":"w","range":{"end":{"line":1,"character":2}}})",
         "missing field `start`"},
        {R"({"type":"selection","workspaceId":"w","range":{"start":null,"end":null}})",
         "invalid type: null, expected struct Position"},
        {R"({"type":"selection","workspaceId":"w","range":{"start":{"line":3},"end":{"line":3,"character":0}}})",
         "missing field `character`"},
        {R"({"type":"selection","workspaceId":"w","range":{"start":{"line":-1,"character":0}}})",
         "invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_fault<protocol::RunScope>(c.json), c.fault) << c.json;
    }
    auto scope = from_json_value<protocol::RunScope>(nlohmann::json::parse(
        R"({"type":"selection","workspaceId":"w","path":"a","range":{"start":{"line":3,"character":4,"offset":9},)"
        R"("end":{"line":3,"character":4}},"revision":{"x":1}})"));
    ASSERT_TRUE(scope);
    EXPECT_EQ(
        protocol::write::to_value(*scope).dump(),
        R"({"path":"a","range":{"end":{"character":4,"line":3},"start":{"character":4,"line":3}},)"
        R"("revision":{"x":1},"type":"selection","workspaceId":"w"})");
    protocol::RunScope set{protocol::ScopeKind::Set, "w", {}, {}, {}, {*scope}};
    EXPECT_EQ(protocol::write::to_value(set).dump().substr(0, 10), R"({"items":[)");
}

TEST(SubagentStartReader, RandomStartsReadBackAsWritten) {
    test_support::RecordGenerator random(5);
    for (int round = 0; round < 100; ++round) {
        SubagentStart s = start();
        s.parent_run_id = random.text();
        s.child_id = random.text();
        s.question = random.text();
        s.starting_paths.clear();
        for (auto n = random.below(3); n > 0; --n) s.starting_paths.push_back(random.text());
        s.scope.path = random.maybe_text();
        if (random.chance()) s.scope.revision = random.json_value();
        if (s.scope.revision && s.scope.revision->is_null()) s.scope.revision.reset();
        s.reasoning_effort = random.maybe_text();
        s.response_language =
            random.chance() ? protocol::ResponseLanguage::En : protocol::ResponseLanguage::ZhHans;
        EXPECT_EQ(from_json_value<SubagentStart>(s.to_value()).value(), s);
    }
}

TEST(AgentViewManifestReader, NineRequiredKeys) {
    AgentViewManifest manifest{1, 100, 4, 10, 2, "checkpoint-4.jsonl", 50, 3, 90};
    std::string text;
    manifest.to_json(text);
    EXPECT_EQ(text,
              R"({"schemaVersion":1,"agentBytes":100,"lastSequence":4,"activeStartOffset":10,)"
              R"("activeStartSequence":2,"checkpointFileName":"checkpoint-4.jsonl",)"
              R"("checkpointBytes":50,"checkpointSequence":3,"checkpointAgentBytes":90})");
    EXPECT_EQ(from_json_text<AgentViewManifest>(text).value(), manifest);
    EXPECT_EQ(from_json_text<AgentViewManifest>(R"([2,1,1,1,1,"c",1,1,1])")->schema_version, 2u);

    nlohmann::json value = nlohmann::json::parse(text);
    value.erase("checkpointFileName");
    EXPECT_EQ(text_fault<AgentViewManifest>(value.dump()), "missing field `checkpointFileName`");
    value["checkpointFileName"] = nullptr;
    EXPECT_EQ(text_fault<AgentViewManifest>(value.dump()), "invalid type: null, expected a string");
    EXPECT_EQ(text_fault<AgentViewManifest>(R"([1,1,1,1,1,"c",1,1])"),
              "invalid length 8, expected struct AgentViewManifest with 9 elements");
    EXPECT_EQ(text_fault<AgentViewManifest>(R"({"SchemaVersion":1})"),
              "unknown field `SchemaVersion`, expected one of `schemaVersion`, `agentBytes`, "
              "`lastSequence`, `activeStartOffset`, `activeStartSequence`, `checkpointFileName`, "
              "`checkpointBytes`, `checkpointSequence`, `checkpointAgentBytes`");
}

}  // namespace
}  // namespace kesto::store
