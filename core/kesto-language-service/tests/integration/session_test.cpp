#include "kesto-language-service/session.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kesto-language-service/tests/support/fake_language_server.h"
#include "kesto-language-service/tests/support/recording_log.h"

namespace kesto::lsp {
namespace {

using testing::FakeServerScript;
using testing::RecordingLog;
using testing::TempFolder;

class SessionTest : public ::testing::Test {
  protected:
    std::shared_ptr<ServerSession> start(const FakeServerScript& script) {
        SessionLaunch launch;
        launch.server.program = testing::fake_language_server_path();
        launch.server.args = {script.write().string()};
        launch.scratch = folder.path() / "scratch";
        launch.log = log.sink();
        auto session = ServerSession::spawn(std::move(launch));
        EXPECT_TRUE(session);
        return session ? *session : nullptr;
    }

    static bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    // Starts a server that runs `steps` and waits until its session has ended and been joined.
    void run_to_end(const nlohmann::json& steps, RecordingLog& into, pid_t* pid = nullptr) {
        FakeServerScript script(folder.path());
        script.on_start(steps);
        SessionLaunch launch;
        launch.server.program = testing::fake_language_server_path();
        launch.server.args = {script.write().string()};
        launch.scratch = folder.path();
        launch.log = into.sink();
        auto session = ServerSession::spawn(std::move(launch));
        ASSERT_TRUE(session);
        ASSERT_TRUE(testing::eventually([&] { return !(*session)->alive(); }));
        (*session)->join();
        if (pid != nullptr) *pid = (*session)->pid();
    }

    TempFolder folder;
    RecordingLog log;
};

TEST_F(SessionTest, ServerRunsInItsOwnGroupWithOnlyItsEnvironment) {
    FakeServerScript script(folder.path());
    script.on("test/ping", {{{"touch", (folder.path() / "pinged").string()}}});
    auto session = start(script);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->socket().notify("test/ping", nlohmann::json::object()));
    ASSERT_TRUE(
        testing::eventually([&] { return std::filesystem::exists(folder.path() / "pinged"); }));

    EXPECT_EQ(::getpgid(session->pid()), session->pid());
    std::ifstream environ("/proc/" + std::to_string(session->pid()) + "/environ");
    std::stringstream text;
    text << environ.rdbuf();
    std::vector<std::string> entries;
    std::string entry;
    while (std::getline(text, entry, '\0')) entries.push_back(entry);
    const auto scratch = (folder.path() / "scratch").string();
    const auto bin = testing::fake_language_server_path().parent_path().string();
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "PATH=" + bin + ":/usr/bin:/bin:/usr/sbin:/sbin",
                           "HOME=" + scratch + "/home",
                           "TMPDIR=" + scratch + "/tmp",
                           "XDG_CACHE_HOME=" + scratch + "/cache",
                           "CARGO_HOME=" + scratch + "/cargo-home",
                           "CARGO_TARGET_DIR=" + scratch + "/cargo-target",
                           "CARGO_NET_OFFLINE=true",
                           "NO_COLOR=1",
                       }));
}

TEST_F(SessionTest, EnvironmentAddsRuntimeFolderPythonAndDeveloperDir) {
    SessionLaunch launch;
    launch.scratch = "/s";
    launch.server.program = "/opt/tool/bin/server";
    launch.server.runtime_dir = "/opt/node/bin";
    launch.server.python_site_packages = "/opt/py";
    launch.developer_dir = "/dev/dir";
    const auto env = server_environment(launch);
    EXPECT_EQ(env.front(),
              (std::pair<std::string, std::string>{
                  "PATH", "/opt/tool/bin:/opt/node/bin:/usr/bin:/bin:/usr/sbin:/sbin"}));
    EXPECT_EQ(env[env.size() - 3], (std::pair<std::string, std::string>{"PYTHONPATH", "/opt/py"}));
    EXPECT_EQ(env[env.size() - 2], (std::pair<std::string, std::string>{"PYTHONNOUSERSITE", "1"}));
    EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"DEVELOPER_DIR", "/dev/dir"}));
    launch.server.program = "server";
    launch.server.runtime_dir = std::nullopt;
    EXPECT_EQ(server_environment(launch).front().second, "/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST_F(SessionTest, ServerExitEndsTheSessionAndLogsWhetherItSucceeded) {
    struct Case {
        nlohmann::json step;
        bool success;
    };
    for (const auto& c : {Case{{{"exit", 0}}, true}, Case{{{"exit", 3}}, false},
                          Case{{{"signal", SIGTERM}}, false}}) {
        SCOPED_TRACE(c.step.dump());
        RecordingLog local;
        pid_t pid = -1;
        run_to_end(nlohmann::json::array({c.step}), local, &pid);
        const auto exited = local.with_message("language-server process exited");
        ASSERT_EQ(exited.size(), 1u);
        EXPECT_EQ(exited[0].level, LogLevel::Info);
        EXPECT_EQ(std::get<bool>(exited[0].field("success")->value), c.success);
        EXPECT_TRUE(reaped(pid));
    }
}

TEST_F(SessionTest, StopKillsAndReapsTheServerWithoutAnExitEvent) {
    FakeServerScript script(folder.path());
    auto session = start(script);
    ASSERT_TRUE(session);
    const pid_t pid = session->pid();
    session->stop();
    session->join();
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(log.with_message("language-server process exited").empty());
    // The request that was waiting ends with the session.
    auto late = session->socket().request<HoverRequest>({"file:///x", {0, 0}});
    ASSERT_TRUE(late.ready());
    EXPECT_EQ(late.take().error().kind, ClientError::Kind::ServiceStopped);
}

TEST_F(SessionTest, ServerClosingItsOutputIsKilled) {
    FakeServerScript script(folder.path());
    script.on_start({{{"close_stdout", true}}});
    auto session = start(script);
    ASSERT_TRUE(session);
    ASSERT_TRUE(testing::eventually([&] { return !session->alive(); }));
    session->join();
    EXPECT_TRUE(reaped(session->pid()));
    const auto stopped = log.with_message("language-server protocol loop stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(std::get<std::string>(stopped[0].field("error")->value), "I/O kind UnexpectedEof");
}

TEST_F(SessionTest, OversizedFrameEndsTheSessionAndANewOneStarts) {
    FakeServerScript script(folder.path());
    script.on("textDocument/hover", {{{"raw", "Content-Length: 8388609\r\n\r\n"}}});
    auto session = start(script);
    ASSERT_TRUE(session);
    auto hover = session->socket().request<HoverRequest>({"file:///x", {0, 0}});
    auto answer = hover.await(support::CancellationToken::none());
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, ClientError::Kind::ServiceStopped);
    ASSERT_TRUE(testing::eventually([&] { return !session->alive(); }));
    session->join();
    const auto stopped = log.with_message("language-server protocol loop stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].level, LogLevel::Warn);
    EXPECT_EQ(std::get<std::string>(stopped[0].field("error")->value), "I/O kind InvalidData");

    auto next = start(FakeServerScript(folder.path())
                          .on("textDocument/hover", {{{"reply", {{"contents", "ok"}}}}}));
    ASSERT_TRUE(next);
    auto again = next->socket().request<HoverRequest>({"file:///x", {0, 0}});
    auto ok = again.await(support::CancellationToken::none());
    ASSERT_TRUE(ok && *ok && ok->value());
    EXPECT_EQ(ok->value()->contents, "ok");
}

TEST_F(SessionTest, StderrIsCountedNeverKept) {
    struct Case {
        std::size_t bytes;
        bool logged;
        std::uint64_t counted;
        bool truncated;
    };
    for (const auto& c : {Case{100000, true, 65536, true}, Case{65536, true, 65536, false},
                          Case{0, false, 0, false}}) {
        SCOPED_TRACE(c.bytes);
        RecordingLog local;
        run_to_end({{{"stderr_bytes", c.bytes}}, {{"exit", 0}}}, local);
        const auto drained = local.with_message("language server emitted redacted stderr");
        ASSERT_EQ(drained.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(drained[0].level, LogLevel::Debug);
            EXPECT_EQ(std::get<std::uint64_t>(drained[0].field("stderr_bytes")->value), c.counted);
            EXPECT_EQ(std::get<bool>(drained[0].field("truncated")->value), c.truncated);
        }
        EXPECT_EQ(local.all_text().find("eeee"), std::string::npos);
    }
}

TEST_F(SessionTest, ServerRequestsAreAnsweredThroughTheRouter) {
    FakeServerScript script(folder.path());
    script.on_start(
        {{{"send",
           {{"jsonrpc", "2.0"},
            {"id", 7},
            {"method", "workspace/configuration"},
            {"params", {{"items", {nlohmann::json::object(), nlohmann::json::object()}}}}}}},
         {{"send",
           {{"jsonrpc", "2.0"},
            {"id", 8},
            {"method", "workspace/applyEdit"},
            {"params", {{"edit", nlohmann::json::object()}}}}}}});
    auto session = start(script);
    ASSERT_TRUE(session);
    ASSERT_TRUE(script.wait_received([](const auto& got) { return got.size() >= 2; }));
    const auto got = script.received();
    EXPECT_EQ(got[0],
              (nlohmann::json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", {nullptr, nullptr}}}));
    EXPECT_EQ(got[1]["error"]["code"], -32803);
}

}  // namespace
}  // namespace kesto::lsp
