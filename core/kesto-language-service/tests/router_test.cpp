#include "kesto-language-service/router.h"

#include <gtest/gtest.h>

#include "kesto-language-service/tests/support/fake_language_server.h"
#include "kesto-language-service/tests/support/pipe_server.h"
#include "kesto-language-service/tests/support/recording_log.h"
#include "kesto-support/task.h"

namespace kesto::lsp {
namespace {

class RecordingDiagnostics final : public DiagnosticsSink {
  public:
    void publish(PublishDiagnosticsParams params) override {
        published.push_back(std::move(params));
    }
    void progress(const nlohmann::json& params) override { progressed.push_back(params); }
    void health_message(std::string_view text) override { texts.emplace_back(text); }

    std::vector<PublishDiagnosticsParams> published;
    std::vector<nlohmann::json> progressed;
    std::vector<std::string> texts;
};

struct Fixture {
    explicit Fixture(bool editor, bool health_switch) {
        router = build_client_router({health, diagnostics, editor, health_switch, log.sink()});
    }
    std::shared_ptr<HealthChannel> health = std::make_shared<HealthChannel>();
    std::shared_ptr<RecordingDiagnostics> diagnostics = std::make_shared<RecordingDiagnostics>();
    testing::RecordingLog log;
    std::unique_ptr<ServerMessageHandler> router;
};

TEST(ClientRouter, AnswersServerRequestsOverTheWireAsAReadOnlyClient) {
    Fixture f(true, false);
    testing::PipeServer server;
    server.start(*f.router);
    struct Case {
        const char* method;
        nlohmann::json params;
        nlohmann::json expected;  // the response without jsonrpc and id
    };
    const Case cases[] = {
        {"workspace/configuration",
         {{"items", {{{"section", "a"}}, {{"section", "b"}}, {{"section", "c"}}}}},
         {{"result", {nullptr, nullptr, nullptr}}}},
        {"workspace/configuration",
         {{"items", nlohmann::json::array()}},
         {{"result", nlohmann::json::array()}}},
        {"window/workDoneProgress/create", {{"token", "t1"}}, {{"result", nullptr}}},
        {"workspace/applyEdit",
         {{"edit", nlohmann::json::object()}},
         {{"error",
           {{"code", -32803}, {"message", "Server-originated edits and commands are disabled"}}}}},
        {"workspace/executeCommand",
         nlohmann::json::object(),
         {{"error",
           {{"code", -32803}, {"message", "Server-originated edits and commands are disabled"}}}}},
    };
    int id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        server.send({{"jsonrpc", "2.0"}, {"id", id}, {"method", c.method}, {"params", c.params}});
        const auto reply = server.next();
        ASSERT_TRUE(reply);
        nlohmann::json expected = c.expected;
        expected["jsonrpc"] = "2.0";
        expected["id"] = id++;
        EXPECT_EQ(*reply, expected);
    }
    // A progress token request without a token is refused with the reader's text.
    server.send({{"jsonrpc", "2.0"},
                 {"id", "s"},
                 {"method", "window/workDoneProgress/create"},
                 {"params", nlohmann::json::object()}});
    const auto refused = server.next();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"]["code"], -32602);
    EXPECT_EQ((*refused)["error"]["message"].get<std::string>().rfind(
                  "Failed to deserialize parameters: ", 0),
              0u);
    const auto rejected =
        f.log.with_message("rejected language-server request at read-only boundary");
    ASSERT_EQ(rejected.size(), 2u);
    EXPECT_EQ(std::get<std::string>(rejected[0].field("method")->value), "workspace/applyEdit");
    EXPECT_EQ(rejected[0].level, LogLevel::Warn);
    EXPECT_EQ(std::get<std::string>(rejected[0].field("category")->value), "languageService");
}

TEST(ClientRouter, NotificationsReachTheStoreOnlyWithTheEditorSwitch) {
    const nlohmann::json diagnostics = {
        {"uri", "file:///w/a.cpp"}, {"diagnostics", nlohmann::json::array()}, {"version", 3}};
    const nlohmann::json secret_text = {{"type", 3}, {"message", "secret path /home/u/x"}};
    for (const bool editor : {true, false}) {
        SCOPED_TRACE(editor);
        Fixture f(editor, false);
        ASSERT_TRUE(f.router->on_notification("textDocument/publishDiagnostics", diagnostics));
        ASSERT_TRUE(f.router->on_notification("window/logMessage", secret_text));
        ASSERT_TRUE(f.router->on_notification("window/showMessage", secret_text));
        ASSERT_TRUE(
            f.router->on_notification("$/progress", {{"token", 1}, {"value", {{"kind", "end"}}}}));
        ASSERT_TRUE(f.router->on_notification("experimental/serverStatus",
                                              {{"health", "ok"}, {"quiescent", true}}));
        ASSERT_TRUE(f.router->on_notification("custom/whatever", nlohmann::json::object()));
        EXPECT_EQ(f.diagnostics->published.size(), editor ? 1u : 0u);
        EXPECT_EQ(f.diagnostics->texts.size(), editor ? 2u : 0u);
        EXPECT_EQ(f.diagnostics->progressed.size(), editor ? 1u : 0u);
        if (editor) {
            EXPECT_EQ(f.diagnostics->published[0].version, 3);
        }
        // The server's texts never reach the log; their sizes do.
        EXPECT_EQ(f.log.all_text().find("secret"), std::string::npos);
        const auto logged = f.log.with_message("language server emitted a redacted log message");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(std::get<std::uint64_t>(logged[0].field("message_bytes")->value), 21u);
        EXPECT_EQ(f.log.with_message("ignored language-server notification").size(),
                  editor ? 2u : 3u);
        // Without the health switch, status reports change nothing.
        EXPECT_EQ(f.health->current(), ServerHealth{});
    }
}

TEST(ClientRouter, UnreadableTypedNotificationEndsTheLoop) {
    Fixture f(true, false);
    testing::PipeServer server;
    server.start(*f.router);
    server.send({{"jsonrpc", "2.0"},
                 {"method", "window/logMessage"},
                 {"params", {{"message", "no type"}}}});
    const auto stopped = server.wait_stopped();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->kind, ClientError::Kind::Handler);
}

TEST(ClientRouter, RustStatusDrivesTheHealth) {
    struct Case {
        nlohmann::json status;
        ServerHealth expected;
    };
    const Case cases[] = {
        {{{"health", "ok"}, {"quiescent", false}},
         {ServerState::Starting, "language server project loading", false}},
        {{{"health", "ok"}, {"quiescent", true}}, {ServerState::Ready, std::nullopt, true}},
        {{{"health", "warning"}, {"quiescent", true}},
         {ServerState::Degraded, "language server project model incomplete", true}},
        {{{"health", "error"}, {"quiescent", false}},
         {ServerState::Failed, "language server project loading failed", false}},
        {{{"health", "error"}, {"quiescent", true}, {"message", "Failed to load sysroot"}},
         {ServerState::Failed, "Rust standard library unavailable", true}},
        {{{"health", "bad"}, {"quiescent", true}},
         {ServerState::Degraded, "invalid language server health status", false}},
        {{{"quiescent", true}},
         {ServerState::Degraded, "invalid language server health status", false}},
        {{{"health", "ok"}},
         {ServerState::Degraded, "invalid language server health status", false}},
        // The array form: health, quiescent, message, exactly three.
        {nlohmann::json::array({"error", false, "Failed to load sysroot"}),
         {ServerState::Failed, "Rust standard library unavailable", false}},
        {nlohmann::json::array({"ok", true}),
         {ServerState::Degraded, "invalid language server health status", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.dump());
        Fixture f(false, true);
        ASSERT_TRUE(f.router->on_notification("experimental/serverStatus", c.status));
        EXPECT_EQ(f.health->current(), c.expected);
    }
    Fixture f(false, true);
    ASSERT_TRUE(f.router->on_notification("window/showMessage",
                                          {{"type", 1}, {"message", "cargo metadata failed: /x"}}));
    EXPECT_EQ(f.health->current(),
              (ServerHealth{ServerState::Failed, "Rust project metadata failed", true}));
    ASSERT_TRUE(
        f.router->on_notification("window/showMessage", {{"type", 1}, {"message", "hello"}}));
    EXPECT_EQ(f.health->current().message, "Rust project metadata failed");
}

TEST(WaitUntilQuiescent, ReturnsWhenReadyCancelledOrStopped) {
    support::CancellationToken request;
    support::CancellationToken session;
    HealthChannel off;
    EXPECT_TRUE(wait_until_quiescent(off, false, request, session));

    auto health = std::make_shared<HealthChannel>();
    auto router = build_client_router({health, nullptr, false, true, {}});
    auto waiter = support::spawn_with_result("quiescent", [&](const support::CancellationToken&) {
        return wait_until_quiescent(*health, true, request, session);
    });
    ASSERT_TRUE(router->on_notification("experimental/serverStatus",
                                        {{"health", "ok"}, {"quiescent", false}}));
    EXPECT_FALSE(waiter.is_finished());
    ASSERT_TRUE(router->on_notification("experimental/serverStatus",
                                        {{"health", "ok"}, {"quiescent", true}}));
    auto outcome = waiter.wait();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
    // Already quiescent: at once.
    EXPECT_TRUE(wait_until_quiescent(*health, true, request, session));

    struct Case {
        bool cancel_request;
        const char* text;
    };
    for (const Case c : {Case{true, "language server request was cancelled"},
                         Case{false, "language server process failed: language server stopped"}}) {
        HealthChannel loading;
        support::CancellationToken r;
        support::CancellationToken s;
        auto pending =
            support::spawn_with_result("quiescent", [&](const support::CancellationToken&) {
                return wait_until_quiescent(loading, true, r, s);
            });
        (c.cancel_request ? r : s).cancel();
        auto ended = pending.wait();
        ASSERT_TRUE(ended);
        ASSERT_FALSE(*ended);
        EXPECT_EQ(ended->error().display(), c.text);
    }
}

TEST(ProjectFailureReason, ReducesTextsToFixedReasons) {
    const std::pair<std::string, std::optional<std::string_view>> cases[] = {
        {"error: unexpected argument '--workspace'",
         "Rust language server and Cargo are incompatible"},
        {"rust-analyzer supports only an outdated toolchain version",
         "Rust language server and Cargo are incompatible"},
        {"cargo metadata exited with an error", "Rust project metadata failed"},
        {"the workspace failed to load", "Rust project metadata failed"},
        {"offline mode", std::nullopt},
        {"offline: failed to download crate", "Rust dependency cache incomplete"},
        {"sysroot missing", "Rust standard library unavailable"},
        {"SYSROOT FAILED", "Rust standard library unavailable"},
        {std::string(8192, 'x') + "sysroot failed", std::nullopt},
        {std::string(8180, 'x') + "sysroot fail", "Rust standard library unavailable"},
        {std::string(8181, 'x') + "sysroot fail", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        EXPECT_EQ(health::project_failure_reason(text), reason);
    }
}

}  // namespace
}  // namespace kesto::lsp
