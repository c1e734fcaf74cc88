// Typed requests against the real clangd over a tiny project with a compilation database.
#include <fstream>

#include <gtest/gtest.h>

#include "kesto-language-service/session.h"
#include "kesto-language-service/tests/support/fake_language_server.h"

namespace kesto::lsp {
namespace {

using Clock = support::Deadline::Clock;

constexpr const char* kClangd = "/usr/bin/clangd";

class ClangdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kClangd)) GTEST_SKIP() << "clangd is not installed";
        root = std::filesystem::canonical(folder.path()) / "project";
        std::filesystem::create_directories(root);
        write("lib.h", "#pragma once\nint twice(int value);\n");
        main_text = "#include \"lib.h\"\n\nint main() {\n    return twice(21);\n}\n";
        write("main.cpp", main_text);
        nlohmann::json database = nlohmann::json::array();
        // No definition of `twice` anywhere: its declaration is where definition must lead.
        for (const char* file : {"main.cpp"}) {
            database.push_back({{"directory", root.string()},
                                {"file", (root / file).string()},
                                {"arguments", {"/usr/bin/c++", "-std=c++17", "-c", file}}});
        }
        write("compile_commands.json", database.dump());

        const auto scratch = folder.path() / "scratch";
        for (const char* sub : {"home", "tmp", "cache"})
            std::filesystem::create_directories(scratch / sub);
        SessionLaunch launch;
        launch.server.program = std::filesystem::canonical(kClangd);
        launch.scratch = scratch;
        auto started = ServerSession::spawn(std::move(launch));
        ASSERT_TRUE(started);
        session = *started;
        auto initialize = session->socket().send_raw(
            "initialize",
            {{"processId", nullptr},
             {"rootUri", uri("")},
             {"capabilities",
              {{"general", {{"positionEncodings", {"utf-16"}}}},
               {"textDocument",
                {{"hover", {{"contentFormat", {"plaintext"}}}},
                 {"documentSymbol", {{"hierarchicalDocumentSymbolSupport", true}}}}}}}});
        initialize.wait(support::Deadline::after(std::chrono::seconds(20)), {&session->token()});
        ASSERT_TRUE(initialize.ready());
        ASSERT_TRUE(initialize.take());
        session->socket().notify("initialized", nlohmann::json::object());
        session->socket().notify("textDocument/didOpen", {{"textDocument",
                                                           {{"uri", uri("main.cpp")},
                                                            {"languageId", "cpp"},
                                                            {"version", 1},
                                                            {"text", main_text}}}});
    }

    void TearDown() override {
        if (session) {
            const pid_t pid = session->pid();
            session->stop();
            session->join();
            EXPECT_NE(::kill(-pid, 0), 0);
        }
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(root / name) << text;
    }
    std::string uri(const std::string& name) const {
        return "file://" + (name.empty() ? root.string() : (root / name).string());
    }

    testing::TempFolder folder;
    std::filesystem::path root;
    std::string main_text;
    std::shared_ptr<ServerSession> session;
};

TEST_F(ClangdTest, DefinitionOfACallIsItsDeclaration) {
    const auto reply = session->request<Definition>(
        {uri("main.cpp"), {3, 12}}, support::CancellationToken::none(), Clock::now());
    ASSERT_TRUE(reply) << to_service_error(reply.error(), Definition::method).display();
    ASSERT_TRUE(reply->has_value());
    std::vector<Location> locations;
    if (const auto* one = std::get_if<Location>(&**reply)) locations.push_back(*one);
    if (const auto* many = std::get_if<std::vector<Location>>(&**reply)) locations = *many;
    ASSERT_EQ(locations.size(), 1u);
    EXPECT_EQ(locations[0].uri, uri("lib.h"));
    EXPECT_EQ(locations[0].range.start.line, 1u);
}

TEST_F(ClangdTest, HoverAndDocumentSymbolsAnswerThroughTheirTypes) {
    const auto hover = session->request<HoverRequest>(
        {uri("main.cpp"), {3, 12}}, support::CancellationToken::none(), Clock::now());
    ASSERT_TRUE(hover) << to_service_error(hover.error(), HoverRequest::method).display();
    ASSERT_TRUE(hover->has_value());
    EXPECT_NE((*hover)->contents.dump().find("twice"), std::string::npos);

    const auto symbols = session->request<DocumentSymbols>(
        {uri("main.cpp")}, support::CancellationToken::none(), Clock::now());
    ASSERT_TRUE(symbols) << to_service_error(symbols.error(), DocumentSymbols::method).display();
    ASSERT_TRUE(symbols->has_value());
    const auto& tree = std::get<std::vector<DocumentSymbol>>(**symbols);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].name, "main");
    EXPECT_EQ(tree[0].kind, 12u);  // function
}

}  // namespace
}  // namespace kesto::lsp
