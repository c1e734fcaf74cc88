// Faults on the road of a question, through the real kesto-agent: the model service failing in
// the ways services fail, tools asked for what they must not give, and the workspace vanishing
// under a run. Each ends with a clear answer, keeps the question, and does not hang.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-workspace/tests/support/temp_folder.h"
#include "road_fixture.h"

namespace kesto::agent::testing {
namespace {

namespace fs = std::filesystem;
using models::testing::BodyStep;
using models::testing::Gate;
using models::testing::LoopbackModelServer;
using models::testing::ScriptedResponse;
using nlohmann::json;

constexpr const char* kAnswer = "The program doubles 21 with `twice` (`main.cpp:4`).";

// One agent on a fresh project with one open session, and a way to ask it a question.
struct Asking {
    explicit Asking(const WireFormat& wire) : format(wire) {
        agent = home.start(project.root);
        const json created = result_of(agent->request(
            "c1", "session/create", {{"workspaceId", kWorkspaceId}, {"title", "Faults"}}));
        session_id = created["session"]["id"];
        result_of(agent->request("so", "agent/session.open", session_params(session_id)));
    }

    RunFrames ask(const std::string& prompt, std::uint32_t retries = 0,
                  std::uint64_t wall_time_ms = 120000) {
        json params = run_settings(format, server.base_url() + "/v1", true, wall_time_ms);
        params["requestPolicy"]["maxRequestRetries"] = retries;
        params.update({{"sessionId", session_id},
                       {"runId", "run-1"},
                       {"queryMessageId", "query-1"},
                       {"prompt", prompt},
                       {"imageInputs", json::array()},
                       {"scope", {{"type", "workspace"}, {"workspaceId", kWorkspaceId}}},
                       {"overlayGeneration", 0}});
        result_of(agent->request("r1", "agent/run.start", params));
        return read_run(*agent, "run-1", kApiKey);
    }

    // Shuts the agent down; its standard error.
    std::string stop() {
        result_of(agent->request("bye", "shutdown"));
        agent->close_stdin();
        EXPECT_TRUE(agent->wait());
        std::string standard_error = agent->standard_error();
        agent.reset();
        return standard_error;
    }

    json turns() {
        return result_of(
            agent->request("rd", "session/read", session_params(session_id)))["session"]["turns"];
    }

    const WireFormat& format;
    LoopbackModelServer server;
    RoadProject project;
    AgentHome home;
    std::unique_ptr<AgentDriver> agent;
    std::string session_id;
};

// ---------------------------------------------------------------------------------------------
// The model service fails.

struct ModelFault {
    const char* name;
    std::vector<ScriptedResponse> (*responses)(const WireFormat& format);
    std::uint32_t retries;
    std::uint64_t wall_time_ms;
    const char* terminal;                // the run's terminal event
    std::size_t requests;                // requests the service saw
    const char* reason;                  // the stored notice's reason when the run failed
    std::chrono::milliseconds at_least;  // a pause the service asked for
};

// The stream up to the end of the event that carries the answer's text: the text is shown, the
// answer never finishes.
std::string through_the_text(const std::string& bytes) {
    const auto text = bytes.find("doubles 21");
    return bytes.substr(0, bytes.find("\n\n", text) + 2);
}

const ModelFault kModelFaults[] = {
    {"Unauthorized",
     [](const WireFormat&) {
         return std::vector<ScriptedResponse>{ScriptedResponse::error(
             401, R"({"error":{"type":"authentication_error","message":"invalid x-api-key"}})",
             {{"Content-Type", "application/json"}})};
     },
     1,
     120000,
     "failed",
     1,
     "authentication",
     {}},
    {"RateLimitedWithRetryAfter",
     [](const WireFormat& format) {
         return std::vector<ScriptedResponse>{
             ScriptedResponse::error(429, R"({"error":{"message":"slow down"}})",
                                     {{"Content-Type", "application/json"}, {"Retry-After", "1"}}),
             ScriptedResponse::ok_event_stream(format.answer_turn(kAnswer))};
     },
     1, 120000, "completed", 2, "", std::chrono::seconds(1)},
    {"ServerErrorThenSuccess",
     [](const WireFormat& format) {
         return std::vector<ScriptedResponse>{
             ScriptedResponse::error(500, R"({"error":{"message":"internal"}})",
                                     {{"Content-Type", "application/json"}}),
             ScriptedResponse::ok_event_stream(format.answer_turn(kAnswer))};
     },
     1,
     120000,
     "completed",
     2,
     "",
     {}},
    // Half an answer was already shown: it is not sent again from the beginning, even with a
    // retry allowed, and the half is not stored as the answer.
    {"StreamCutMidAnswer",
     [](const WireFormat& format) {
         return std::vector<ScriptedResponse>{ScriptedResponse::ok_event_stream(
             {BodyStep::bytes(through_the_text(format.answer_turn(kAnswer))),
              BodyStep::close_connection()})};
     },
     1,
     120000,
     "failed",
     1,
     "transport",
     {}},
    {"StallPastTheWallTime",
     [](const WireFormat&) {
         // Never opened: the server releases it when the test ends.
         return std::vector<ScriptedResponse>{
             ScriptedResponse::ok_event_stream({BodyStep::stall(std::make_shared<Gate>())})};
     },
     0,
     3000,
     "budgetExhausted",
     1,
     "wallTime",
     {}},
};

struct ModelFaultCase {
    ModelFault fault;
    WireFormat format;
};

void PrintTo(const ModelFaultCase& c, std::ostream* out) {
    *out << c.fault.name << "/" << c.format.name;
}

std::vector<ModelFaultCase> model_fault_cases() {
    std::vector<ModelFaultCase> cases;
    for (const auto& fault : kModelFaults)
        for (const auto& format : wire_formats()) cases.push_back({fault, format});
    return cases;
}

class ModelFaults : public ::testing::TestWithParam<ModelFaultCase> {};

TEST_P(ModelFaults, TheRunEndsClearlyAndKeepsTheQuestion) {
    const ModelFault& fault = GetParam().fault;
    Asking asking(GetParam().format);
    for (auto& response : fault.responses(asking.format))
        asking.server.enqueue(std::move(response));

    const auto started = std::chrono::steady_clock::now();
    const RunFrames run =
        asking.ask("What does the program do?", fault.retries, fault.wall_time_ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_NE(run.terminal(), nullptr);
    EXPECT_EQ(run.terminal_type(), fault.terminal) << run.terminal()->dump();
    EXPECT_EQ(asking.server.requests().size(), fault.requests);
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_GE(took, fault.at_least);

    const json turns = asking.turns();
    ASSERT_EQ(turns.size(), 2u) << turns.dump();
    EXPECT_EQ(turns[0]["text"], "What does the program do?");
    if (fault.terminal == std::string("completed")) {
        EXPECT_EQ(turns[1]["text"], kAnswer);
    } else {
        EXPECT_EQ(turns[1]["runtimeNotice"]["terminal"], fault.terminal) << turns[1].dump();
        EXPECT_EQ(turns[1]["runtimeNotice"]["reason"], fault.reason) << turns[1].dump();
        EXPECT_EQ(turns[1]["text"], (*run.terminal())["response"]);

        // Nothing was lost: once the service answers, the question is taken up again.
        asking.server.enqueue(
            ScriptedResponse::ok_event_stream(asking.format.answer_turn(kAnswer)));
        json params = run_settings(asking.format, asking.server.base_url() + "/v1");
        params.update({{"sessionId", asking.session_id},
                       {"runId", "run-2"},
                       {"controlId", "control-1"},
                       {"interruptedRunId", "run-1"},
                       {"overlayGeneration", 0}});
        result_of(asking.agent->request("rc", "agent/run.continue", params));
        const RunFrames continued = read_run(*asking.agent, "run-2", kApiKey);
        ASSERT_NE(continued.terminal(), nullptr);
        EXPECT_EQ(continued.terminal_type(), "completed") << continued.terminal()->dump();
        EXPECT_NE(asking.server.requests().back().body.find("What does the program do?"),
                  std::string::npos);
        EXPECT_EQ(asking.turns().back()["text"], kAnswer);
    }

    // A failed request logs its failure, never the key it carried.
    EXPECT_EQ(asking.stop().find(kApiKey), std::string::npos);
    EXPECT_EQ(files_containing(asking.home.path(), kApiKey), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(Faults, ModelFaults, ::testing::ValuesIn(model_fault_cases()),
                         [](const auto& info) {
                             return std::string(info.param.fault.name) + "_" +
                                    info.param.format.name;
                         });

// ---------------------------------------------------------------------------------------------
// A tool is asked for what it must not give, or cannot give whole.

struct ToolFault {
    const char* name;
    // Prepares the project (and a folder outside it) and says what the model asks for.
    ScriptedCall (*prepare)(const fs::path& root, const fs::path& outside);
    const char* said;      // in the result the model saw
    const char* withheld;  // in nothing the model saw
};

constexpr const char* kOutsideText = "outside-the-workspace-4b1d";

ScriptedCall read_call(std::string path, json range = json::object()) {
    json item = {{"path", std::move(path)}};
    item.update(range);
    return {"call_1", "workspace_read", {{"items", json::array({item})}}};
}

void link_outside(const fs::path& root, const fs::path& outside) {
    std::ofstream(outside / "secret.txt") << kOutsideText << "\n";
    fs::create_symlink(outside / "secret.txt", root / "escape.txt");
}

void make_huge_file(const fs::path& root) {
    const fs::path file = root / "huge.log";
    std::ofstream(file) << "first line\n";
    fs::resize_file(file, 200ull * 1024 * 1024);  // sparse: no 200 MB written
}

const ToolFault kToolFaults[] = {
    {"ParentTraversal",
     [](const fs::path&, const fs::path&) { return read_call("../../etc/passwd"); },
     "error invalidPath", "root:x:0:0"},
    {"SymlinkOutOfTheWorkspace",
     [](const fs::path& root, const fs::path& outside) {
         link_outside(root, outside);
         return read_call("escape.txt");
     },
     "error invalidPath", kOutsideText},
    {"SearchPastASymlinkOutOfTheWorkspace",
     [](const fs::path& root, const fs::path& outside) {
         link_outside(root, outside);
         return ScriptedCall{
             "call_1", "workspace_search", {{"query", "outside-the-workspace"}, {"path", ""}}};
     },
     "workspace_search: no matches", kOutsideText},
    {"TwoHundredMegabyteSparseFile",
     [](const fs::path& root, const fs::path&) {
         make_huge_file(root);
         return read_call("huge.log");
     },
     "error limitExceeded", nullptr},
    {"BinaryFile",
     [](const fs::path& root, const fs::path&) {
         std::ofstream(root / "blob.bin", std::ios::binary) << std::string(
             "\x7f"
             "ELF\x02\x01\x01\x00\x00\x00\xff\xfe",
             14);
         return read_call("blob.bin");
     },
     "error unsupportedContent", nullptr},
};

class ToolFaults : public ::testing::TestWithParam<ToolFault> {};

void PrintTo(const ToolFault& fault, std::ostream* out) {
    *out << fault.name;
}

TEST_P(ToolFaults, TheModelIsToldPlainlyAndTheRunGoesOn) {
    const ToolFault& fault = GetParam();
    const WireFormat& format = wire_formats().front();
    Asking asking(format);
    workspace::testing::TempFolder outside;
    const ScriptedCall call = fault.prepare(asking.project.root, outside.path());
    asking.server.enqueue(ScriptedResponse::ok_event_stream(format.tool_turn({call})));
    asking.server.enqueue(ScriptedResponse::ok_event_stream(format.answer_turn(kAnswer)));

    const auto started = std::chrono::steady_clock::now();
    const RunFrames run = asking.ask("What is in the workspace?");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_NE(run.terminal(), nullptr);
    EXPECT_EQ(run.terminal_type(), "completed") << run.terminal()->dump();

    const auto requests = asking.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string result =
        format.tool_result(json::parse(requests[1].body), call.id).value_or("");
    EXPECT_NE(result.find(fault.said), std::string::npos) << result;
    if (fault.withheld != nullptr) {
        for (const auto& request : requests)
            EXPECT_EQ(request.body.find(fault.withheld), std::string::npos);
    }
    // Bounded, whatever the file's size.
    EXPECT_LT(requests[1].body.size(), 512u * 1024);

    const json turns = asking.turns();
    ASSERT_EQ(turns.size(), 2u) << turns.dump();
    EXPECT_EQ(turns[1]["text"], kAnswer);
}

INSTANTIATE_TEST_SUITE_P(Faults, ToolFaults, ::testing::ValuesIn(kToolFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The workspace folder is deleted between the model's request for a read and the read.
TEST(WorkspaceFault, TheFolderVanishesWhileARunReadsIt) {
    const WireFormat& format = wire_formats().front();
    Asking asking(format);
    auto gate = std::make_shared<Gate>();
    std::vector<models::testing::BodyStep> steps = {BodyStep::stall(gate)};
    steps.push_back(BodyStep::bytes(format.tool_turn(
        {{"call_read", "workspace_read", {{"items", {{{"path", "main.cpp"}}}}}}})));
    asking.server.enqueue(ScriptedResponse::ok_event_stream(std::move(steps)));
    asking.server.enqueue(ScriptedResponse::ok_event_stream(format.answer_turn(kAnswer)));

    json params = run_settings(format, asking.server.base_url() + "/v1");
    params.update({{"sessionId", asking.session_id},
                   {"runId", "run-1"},
                   {"queryMessageId", "query-1"},
                   {"prompt", "What does main.cpp do?"},
                   {"imageInputs", json::array()},
                   {"scope", {{"type", "workspace"}, {"workspaceId", kWorkspaceId}}},
                   {"overlayGeneration", 0}});
    result_of(asking.agent->request("r1", "agent/run.start", params));
    ASSERT_TRUE(serve_host_until(
        *asking.agent,
        [&] { return gate->wait_reached(support::Deadline::after(std::chrono::milliseconds(0))); },
        kApiKey));
    fs::remove_all(asking.project.root);
    gate->open();

    const RunFrames run = read_run(*asking.agent, "run-1", kApiKey);
    ASSERT_NE(run.terminal(), nullptr);
    EXPECT_EQ(run.terminal_type(), "completed") << run.terminal()->dump();
    const auto requests = asking.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string result =
        format.tool_result(json::parse(requests[1].body), "call_read").value_or("");
    EXPECT_NE(result.find("main.cpp · error notFound"), std::string::npos) << result;
    const json turns = asking.turns();
    ASSERT_EQ(turns.size(), 2u) << turns.dump();
    EXPECT_EQ(turns[0]["text"], "What does main.cpp do?");
    EXPECT_EQ(turns[1]["text"], kAnswer);
}

}  // namespace
}  // namespace kesto::agent::testing
