// The language service over real processes: clangd on a small project, and the scripted server
// installed under a server's name on the service's search path.
#include "kesto-language-service/language_service.h"
#include "kesto-language-service/status.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "kesto-language-service/tests/support/fake_language_server.h"
#include "kesto-support/testing/manual_clock.h"

namespace kesto::lsp {
namespace {

namespace fs = std::filesystem;
using Clock = support::Deadline::Clock;
using Kind = LanguageServiceError::Kind;
using testing::FakeServerScript;
using testing::TempFolder;

std::vector<std::string> proc_list(pid_t pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> out;
    std::string item;
    for (const char c : text.str()) {
        if (c == '\0') {
            out.push_back(item);
            item.clear();
        } else {
            item.push_back(c);
        }
    }
    return out;
}

bool group_gone(pid_t pid) {
    return ::kill(-pid, 0) != 0 && errno == ESRCH;
}

class LanguageServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base = fs::canonical(folder.path());
        root = base / "ws";
        fs::create_directories(root);
        fs::create_directories(base / "home");
    }

    std::shared_ptr<LanguageService> service(
        const fs::path& path_folder, std::shared_ptr<const support::Clock> clock = nullptr) {
        LanguageService::Options options;
        options.environment.variables = {{"PATH", path_folder.string()},
                                         {"HOME", (base / "home").string()},
                                         {"XDG_CACHE_HOME", (base / "cache").string()},
                                         {"UNRELATED", "must not reach the server"}};
        options.clock = std::move(clock);
        auto created = LanguageService::create(root, std::move(options));
        EXPECT_TRUE(created);
        return *created;
    }

    void write(const std::string& name, const std::string& text) const {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name) << text;
    }

    TempFolder folder;
    fs::path base;
    fs::path root;
};

TEST_F(LanguageServiceTest, ClangdAnswersDefinitionThroughAnAcquiredSession) {
    if (!fs::exists("/usr/bin/clangd")) GTEST_SKIP() << "clangd is not installed";
    write("lib.h", "#pragma once\nint twice(int value);\n");
    const std::string main_text = "#include \"lib.h\"\n\nint main() {\n    return twice(21);\n}\n";
    write("main.cpp", main_text);
    const nlohmann::json database = {
        {{"directory", root.string()},
         {"file", (root / "main.cpp").string()},
         {"arguments", {"/usr/bin/c++", "-std=c++17", "-c", "main.cpp"}}}};
    write("compile_commands.json", database.dump());

    auto ls = service("/usr/bin");
    auto session = ls->acquire_session("main.cpp", support::CancellationToken::none());
    ASSERT_TRUE(session) << session.error().display();
    const pid_t pid = (*session)->pid();
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ((*session)->generation() > 0, true);
    EXPECT_FALSE((*session)->project());
    EXPECT_FALSE((*session)->semantic_capabilities().hover);  // only development servers read
    EXPECT_TRUE((*session)->semantic_capabilities().definition);

    const auto argv = proc_list(pid, "cmdline");
    const std::vector<std::string> flags(argv.begin() + 1, argv.end());
    EXPECT_EQ(flags, (std::vector<std::string>{"--enable-config=false", "--background-index=false",
                                               "--clang-tidy=false", "--pch-storage=memory",
                                               "--offset-encoding=utf-16", "--limit-references=100",
                                               "--limit-results=100", "--log=error"}));
    std::set<std::string> names;
    for (const auto& entry : proc_list(pid, "environ"))
        names.insert(entry.substr(0, entry.find('=')));
    EXPECT_EQ(names,
              (std::set<std::string>{"PATH", "HOME", "TMPDIR", "XDG_CACHE_HOME", "CARGO_HOME",
                                     "CARGO_TARGET_DIR", "CARGO_NET_OFFLINE", "NO_COLOR"}));
    const auto scratch = ls->project_scratch(SemanticServerId::Clangd, std::nullopt);
    EXPECT_EQ(scratch, base / "cache/Kesto/language-service" / ls->scratch().filename() / "clangd");
    EXPECT_TRUE(fs::is_directory(scratch / "cargo-home"));

    const auto uri = (*session)->uri_for_logical_path("main.cpp");
    ASSERT_TRUE(uri);
    const auto open = (*session)->sync_documents(support::CancellationToken::none(),
                                                 {{"main.cpp", "cpp", main_text, {}}});
    ASSERT_TRUE(open) << open.error().display();
    EXPECT_EQ(*open, std::set<std::string>{"main.cpp"});
    EXPECT_GE(Clock::now() - (*session)->started_at(), kSessionWarmUp);
    const auto reply = (*session)->request<Definition>(
        {*uri, {3, 12}}, support::CancellationToken::none(), Clock::now());
    ASSERT_TRUE(reply) << to_service_error(reply.error(), Definition::method).display();
    const auto locations = (*session)->normalize_definition_response(*reply);
    ASSERT_TRUE(locations) << locations.error().display();
    ASSERT_EQ(locations->locations.size(), 1u);
    EXPECT_EQ(locations->locations[0].path, "lib.h");
    EXPECT_EQ(locations->locations[0].range.start.line, 1u);

    const auto calls =
        (*session)->call_hierarchy("main.cpp", {3, 12}, support::CancellationToken::none());
    ASSERT_TRUE(calls) << calls.error().display();
    ASSERT_TRUE(calls->root);
    EXPECT_EQ(calls->root->name, "twice");
    EXPECT_EQ(calls->root->location.path, "lib.h");
    ASSERT_EQ(calls->incoming.size(), 1u);
    EXPECT_EQ(calls->incoming[0].symbol.name, "main");
    EXPECT_EQ(calls->incoming[0].call_sites.at(0).start.line, 3u);

    // Every C and C++ document of the workspace shares the session.
    write("other/part.h", "int part();\n");
    auto again = ls->acquire_session("other/part.h", support::CancellationToken::none());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->get(), session->get());

    const ServerProfile clangd{false, false, SemanticServerId::Clangd};
    const auto running = session_status(clangd, **session);
    EXPECT_EQ(running.state, contract::KAPSemanticServerState::connected);
    EXPECT_EQ(running.message, "project health unconfirmed");
    EXPECT_EQ(running.source, "userPath");
    EXPECT_TRUE(running.safeProfile);
    EXPECT_TRUE(running.capabilities.definition);
    EXPECT_FALSE(running.capabilities.hover);

    ls->shutdown();
    EXPECT_FALSE(ls->session(SemanticServerId::Clangd));
    EXPECT_EQ(session_status(clangd, **session).state, contract::KAPSemanticServerState::failed);
    session->reset();
    again->reset();
    EXPECT_TRUE(testing::eventually([&] { return group_gone(pid); }));
    EXPECT_EQ(ls->acquire_session("main.cpp", support::CancellationToken::none()).error().kind,
              Kind::Cancelled);
}

TEST_F(LanguageServiceTest, StartsThatFailRefuseTheServerAfterThreeAndCoolDown) {
    write("a.go", "package a\n");
    FakeServerScript script(base);
    script.on("initialize", {{{"exit", 3}}});
    const auto bin = base / "bin";
    script.install_as(bin, "gopls");
    auto clock = std::make_shared<support::testing::ManualClock>();
    auto ls = service(bin, clock);
    const auto starts = [&] { return script.received_of("initialize").size(); };

    for (int i = 1; i <= 3; ++i) {
        const auto failed = ls->acquire_session("a.go", support::CancellationToken::none());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(),
                  "language server process failed: language server exited during initialization");
        EXPECT_EQ(starts(), static_cast<std::size_t>(i));
        EXPECT_FALSE(ls->starting(SemanticServerId::Gopls));
        clock->advance(std::chrono::seconds(10));
    }
    ASSERT_TRUE(ls->start_record(SemanticServerId::Gopls));
    EXPECT_EQ(ls->start_record(SemanticServerId::Gopls)->failures, 3u);
    EXPECT_EQ(ls->start_record(SemanticServerId::Gopls)->message, "language server process failed");

    clock->advance(std::chrono::seconds(19));  // 29 s after the third failure
    auto refused = ls->acquire_session("a.go", support::CancellationToken::none());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::CoolingDown);
    EXPECT_EQ(starts(), 3u);

    clock->advance(std::chrono::seconds(1));  // 30 s: the record goes and the server starts again
    auto retried = ls->acquire_session("a.go", support::CancellationToken::none());
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().kind, Kind::ProcessFailed);
    EXPECT_EQ(starts(), 4u);
    EXPECT_EQ(ls->start_record(SemanticServerId::Gopls)->failures, 1u);

    // A cancelled acquisition is no failure; a switched-off server and an unknown language are
    // refused before anything starts.
    support::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(ls->acquire_session("a.go", cancelled).error().kind, Kind::Cancelled);
    EXPECT_EQ(ls->start_record(SemanticServerId::Gopls)->failures, 1u);
    EXPECT_EQ(
        ls->acquire_session("notes.txt", support::CancellationToken::none()).error().display(),
        "unsupported language for path: notes.txt");
    ls->configure(SemanticServerId::Gopls, {std::nullopt, false});
    EXPECT_EQ(ls->acquire_session("a.go", support::CancellationToken::none()).error().display(),
              "language server is disabled: Gopls");
    EXPECT_FALSE(ls->start_record(SemanticServerId::Gopls));
    EXPECT_EQ(starts(), 4u);
}

TEST_F(LanguageServiceTest, HandshakeRefusalsLeaveNoServerBehind) {
    write("a.py", "x = 1\n");
    const auto bin = base / "bin";
    const struct {
        const char* name;
        nlohmann::json initialize;
        std::string error;
    } cases[] = {
        {"utf-8",
         {{{"reply", {{"capabilities", {{"positionEncoding", "utf-8"}}}}}}},
         "language server protocol failed: server selected a non-UTF-16 position encoding"},
        {"upper-case",
         {{{"reply", {{"capabilities", {{"positionEncoding", "UTF-16"}}}}}}},
         "language server protocol failed: server selected a non-UTF-16 position encoding"},
        {"error reply",
         {{{"reply_error", {{"code", -32603}, {"message", "secret server words"}}}}},
         "language server protocol failed: server response code -32603"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServerScript script(base);
        script.on("initialize", c.initialize);
        script.on_start({{{"touch", (base / "started").string()}}});
        script.install_as(bin, "pyright-langserver");
        auto ls = service(bin);
        const auto failed = ls->acquire_session("a.py", support::CancellationToken::none());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), c.error);
        EXPECT_FALSE(ls->session(SemanticServerId::Pyright));
    }

    // utf-16 is accepted, and the child runs with "--stdio" in the workspace root.
    FakeServerScript accepting(base);
    accepting.on("initialize", {{{"reply",
                                  {{"capabilities",
                                    {{"positionEncoding", "utf-16"},
                                     {"hoverProvider", true},
                                     {"textDocumentSync", {{"change", 2}}}}}}}}});
    accepting.install_as(bin, "pyright-langserver");
    auto ls = service(bin);
    auto session = ls->acquire_session("a.py", support::CancellationToken::none());
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_TRUE((*session)->incremental_sync());
    EXPECT_EQ(proc_list((*session)->pid(), "cmdline").back(), "--stdio");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string((*session)->pid()) + "/cwd"), root);
    ASSERT_TRUE(accepting.wait_received([](const auto& messages) {
        for (const auto& m : messages) {
            if (m.value("method", "") == "initialized") return true;
        }
        return false;
    }));
    const auto initialize = accepting.received_of("initialize").at(0)["params"];
    EXPECT_EQ(initialize["rootUri"], "file://" + root.string() + "/");
    EXPECT_EQ(initialize["workspaceFolders"][0]["name"], "workspace");
    EXPECT_EQ(initialize["clientInfo"]["name"], "Kesto");
    EXPECT_FALSE(initialize.contains("initializationOptions"));
    EXPECT_EQ(initialize["capabilities"],
              editor::client_capabilities(SemanticServerId::Pyright, false));
}

TEST_F(LanguageServiceTest, DocumentsFollowTheirBatches) {
    write("a.py", "x = 1\n");
    FakeServerScript script(base);
    script.on("initialize", {{{"reply", {{"capabilities", {{"textDocumentSync", 2}}}}}}});
    const auto bin = base / "bin";
    script.install_as(bin, "pyright-langserver");
    auto ls = service(bin);
    auto session = ls->acquire_session("a.py", support::CancellationToken::none());
    ASSERT_TRUE(session) << session.error().display();
    const auto none = support::CancellationToken::none();
    const auto notes = [&] {
        std::vector<nlohmann::json> out;
        for (const auto& m : script.received()) {
            const auto method = m.value("method", "");
            if (method.rfind("textDocument/", 0) == 0) out.push_back(m);
        }
        return out;
    };

    // Invalid paths fail before anything is sent.
    EXPECT_EQ(
        (*session)
            ->sync_documents(none, {{"a.py", "python", "x", {}}, {"../b.py", "python", "y", {}}})
            .error()
            .kind,
        Kind::InvalidWorkspacePath);
    const std::vector<SyncDocument> batch = {{"a.py", "python", "a\nbc", {}},
                                             {"b.py", "python", "b", {}}};
    ASSERT_TRUE((*session)->sync_documents(none, batch));
    // The first batch waits until the server has run for three seconds.
    EXPECT_GE(Clock::now() - (*session)->started_at(), kSessionWarmUp);
    const auto before = Clock::now();
    ASSERT_TRUE((*session)->sync_documents(none, batch));  // unchanged: nothing sent, no wait
    EXPECT_LT(Clock::now() - before, kSyncSettle);
    EXPECT_EQ((*session)->document_version(), 2);
    ASSERT_TRUE((*session)->sync_documents(none, {{"a.py", "python", "new", {}}}));
    ASSERT_TRUE(script.wait_received([](const auto& messages) { return messages.size() >= 6; }));
    const auto seen = notes();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0]["params"]["textDocument"]["version"], 1);
    EXPECT_EQ(seen[1]["params"]["textDocument"]["version"], 2);
    EXPECT_EQ(seen[2]["method"], "textDocument/didClose");
    EXPECT_EQ(seen[2]["params"]["textDocument"]["uri"], "file://" + root.string() + "/b.py");
    EXPECT_EQ(seen[3]["method"], "textDocument/didChange");
    EXPECT_EQ(seen[3]["params"]["textDocument"]["version"], 3);
    EXPECT_EQ(seen[3]["params"]["contentChanges"][0]["range"]["end"],
              nlohmann::json({{"line", 1}, {"character", 2}}));
    EXPECT_EQ(seen[3]["params"]["contentChanges"][0]["text"], "new");
    EXPECT_EQ((*session)->sync_generation(), 4u);
}

TEST_F(LanguageServiceTest, ReadingAndEditorSessionsOfASwiftPackage) {
    write("pkg/Package.swift", "// package\n");
    write("pkg/Sources/a.swift", "let a = 1\n");
    write("loose/b.swift", "let b = 2\n");
    FakeServerScript script(base);
    const auto bin = base / "bin";
    script.install_as(bin, "sourcekit-lsp");
    auto ls = service(bin);
    const auto none = support::CancellationToken::none();
    const SyncDocument a{"pkg/Sources/a.swift", "swift", "let a = 1\n", {}};
    const SyncDocument b{"loose/b.swift", "swift", "let b = 2\n", {}};

    EXPECT_EQ(ls->reading_session("x.py", {}, false, none).error().kind, Kind::UnsupportedLanguage);
    auto reading = ls->reading_session(a.path, {a, b}, false, none);
    ASSERT_TRUE(reading) << reading.error().display();
    ASSERT_TRUE((*reading)->project());
    EXPECT_EQ((*reading)->project()->root, root / "pkg");
    EXPECT_FALSE((*reading)->trusted());
    EXPECT_EQ((*reading)->diagnostics()->check_state(), CheckState::analysis);
    const auto argv = proc_list((*reading)->pid(), "cmdline");
    EXPECT_EQ(argv.at(6), "compilationDatabase");

    {
        auto held = ls->operation_permit(SemanticServerId::SourcekitLsp, none);
        ASSERT_TRUE(held);
        EXPECT_EQ(ls->reading_session(a.path, {}, true, none).error().kind, Kind::ProjectLoading);
    }
    auto reused = ls->reading_session(a.path, {}, true, none);
    ASSERT_TRUE(reused) << reused.error().display();
    EXPECT_EQ(reused->get(), reading->get());

    // The editor needs a trusted session of the document's generation and never starts one.
    EXPECT_EQ(ls->editor_session({a.path, (*reading)->generation()}, {a}, none).error().kind,
              Kind::NotTrusted);
    EXPECT_FALSE(ls->session(SemanticServerId::SourcekitLsp));
    ls->change_trust(*development::directory_identity(root));
    EXPECT_EQ(ls->editor_session({a.path, 0}, {a}, none).error().kind, Kind::ProjectLoading);
    EXPECT_FALSE(ls->session(SemanticServerId::SourcekitLsp));

    auto trusted = ls->reading_session(a.path, {}, false, none);
    ASSERT_TRUE(trusted) << trusted.error().display();
    EXPECT_TRUE((*trusted)->trusted());
    EXPECT_EQ(proc_list((*trusted)->pid(), "cmdline").at(6), "swiftPM");
    EXPECT_EQ(ls->editor_session({a.path, (*trusted)->generation() - 1}, {a}, none).error().kind,
              Kind::ProjectLoading);
    auto editor = ls->editor_session({a.path, (*trusted)->generation()}, {a, b}, none);
    ASSERT_TRUE(editor) << editor.error().display();
    EXPECT_EQ(editor->first.get(), trusted->get());
    // Only the document of the session's own package was opened.
    EXPECT_EQ(editor->second, 1u);
    EXPECT_EQ(ls->sync_project_documents(**trusted, {a, {"notes.txt", "plaintext", "", {}}}, none)
                  .error()
                  .kind,
              Kind::UnsupportedLanguage);
    ls->shutdown();
    EXPECT_EQ(ls->reading_session(a.path, {}, false, none).error().kind, Kind::Cancelled);
}

TEST_F(LanguageServiceTest, CallHierarchyIsBoundedAndKeepsWhatEachDirectionSupports) {
    write("a.py", "def f(): pass\n");
    const auto range = [](int line) {
        return nlohmann::json{{"start", {{"line", line}, {"character", 0}}},
                              {"end", {{"line", line}, {"character", 1}}}};
    };
    const auto item = [&](const std::string& name, const std::string& file, nlohmann::json data) {
        return nlohmann::json{{"name", name},
                              {"kind", 12},
                              {"uri", "file://" + (root / file).string()},
                              {"range", range(0)},
                              {"selectionRange", range(0)},
                              {"data", std::move(data)}};
    };
    nlohmann::json outgoing = nlohmann::json::array();
    for (int i = 0; i < 60; ++i) {
        nlohmann::json ranges = nlohmann::json::array();
        for (int r = 0; r < (i == 0 ? 51 : 1); ++r) ranges.push_back(range(r));
        outgoing.push_back(
            {{"to", item("g" + std::to_string(i), "b.py", nullptr)}, {"fromRanges", ranges}});
    }
    FakeServerScript script(base);
    script.on("initialize", {{{"reply", {{"capabilities", {{"callHierarchyProvider", true}}}}}}});
    script.on("textDocument/prepareCallHierarchy",
              {{{"reply", {item("f", "a.py", {{"opaque", 7}}), item("other", "a.py", nullptr)}}}});
    script.on("callHierarchy/incomingCalls",
              {{{"reply_error", {{"code", -32601}, {"message", "no"}}}}});
    script.on("callHierarchy/outgoingCalls", {{{"reply", outgoing}}});
    const auto bin = base / "bin";
    script.install_as(bin, "pyright-langserver");
    auto ls = service(bin);
    auto session = ls->acquire_session("a.py", support::CancellationToken::none());
    ASSERT_TRUE(session) << session.error().display();
    const auto calls =
        (*session)->call_hierarchy("a.py", {0, 4}, support::CancellationToken::none());
    ASSERT_TRUE(calls) << calls.error().display();
    EXPECT_EQ(calls->root->name, "f");
    EXPECT_FALSE(calls->incoming_supported);
    EXPECT_TRUE(calls->incoming.empty());
    EXPECT_TRUE(calls->outgoing_supported);
    ASSERT_EQ(calls->outgoing.size(), 50u);
    EXPECT_EQ(calls->outgoing[0].call_sites.size(), 50u);
    EXPECT_EQ(calls->outgoing[0].symbol.location.path, "b.py");
    EXPECT_TRUE(calls->truncated);
    // Both directions were asked with the first prepared item as the server sent it.
    const auto asked = script.received_of("callHierarchy/outgoingCalls");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["params"]["item"]["data"], nlohmann::json({{"opaque", 7}}));
    EXPECT_EQ(script.received_of("callHierarchy/incomingCalls").size(), 1u);

    // A server without the capability is refused before anything is sent.
    FakeServerScript plain(base / "plain");
    fs::create_directories(base / "plain");
    plain.install_as(base / "bin2", "pyright-langserver");
    auto other = service(base / "bin2");
    auto without = other->acquire_session("a.py", support::CancellationToken::none());
    ASSERT_TRUE(without);
    EXPECT_EQ((*without)
                  ->call_hierarchy("a.py", {0, 0}, support::CancellationToken::none())
                  .error()
                  .display(),
              "language server does not advertise callHierarchy");
}

TEST_F(LanguageServiceTest, UnansweredInitializeTimesOutAndKillsTheGroup) {
    write("a.ts", "let x = 1;\n");
    FakeServerScript script(base);
    script.on("initialize", {{{"wait_file", (base / "never").string()}}});
    const auto bin = base / "bin";
    script.install_as(bin, "typescript-language-server");
    auto ls = service(bin);
    const auto started = Clock::now();
    const auto failed = ls->acquire_session("a.ts", support::CancellationToken::none());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::TimedOut);
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(20));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(25));
    ASSERT_EQ(script.received_of("initialize").size(), 1u);
    // No process of that program is left.
    bool left = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        const auto exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe == bin / "typescript-language-server") left = true;
    }
    EXPECT_FALSE(left);
    EXPECT_EQ(ls->start_record(SemanticServerId::TypeScriptLanguageServer)->failures, 1u);
}

TEST_F(LanguageServiceTest, FacadeStateWithoutServers) {
    auto ls = service(base / "bin");
    EXPECT_EQ(ls->configuration(SemanticServerId::Gopls), ServerConfiguration{});
    const auto swift_a = ls->project_scratch(SemanticServerId::SourcekitLsp, fs::path("/p/a"));
    const auto swift_b = ls->project_scratch(SemanticServerId::SourcekitLsp, fs::path("/p/b"));
    EXPECT_NE(swift_a, swift_b);
    EXPECT_EQ(swift_a.filename().string().size(), 64u);
    EXPECT_EQ(ls->project_scratch(SemanticServerId::Gopls, fs::path("/p/a")),
              ls->scratch() / "gopls");
    EXPECT_EQ(ls->scratch().filename().string().size(), 24u);

    // A workspace opened through a link shares the scratch folder of its real root.
    fs::create_directory_symlink(root, base / "link");
    LanguageService::Options options;
    options.environment.variables = {{"XDG_CACHE_HOME", (base / "cache").string()}};
    EXPECT_EQ((*LanguageService::create(base / "link", options))->scratch(), ls->scratch());

    EXPECT_FALSE(ls->editor_diagnostics("w", SemanticServerId::RustAnalyzer, 0, 0));
    const auto empty = ls->editor_diagnostics("w", SemanticServerId::RustAnalyzer, 0, 3);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->workspaceId, "w");
    EXPECT_TRUE(empty->files.empty());
    EXPECT_EQ(empty->serverId, contract::KAPEditorDiagnosticsEventServerId::rustAnalyzer);

    // Trust is bound to the root folder's identity.
    const auto identity = development::directory_identity(root);
    ASSERT_TRUE(identity);
    EXPECT_FALSE(ls->project_is_trusted(root));
    ls->change_trust(*identity);
    fs::create_directories(root / "crate");
    fs::create_directory_symlink(root / "crate", root / "alias");
    EXPECT_TRUE(ls->project_is_trusted(root / "crate"));
    EXPECT_FALSE(ls->project_is_trusted(root / "alias"));
    EXPECT_FALSE(ls->project_is_trusted(base));
    EXPECT_EQ(ls->trust_generation(), 1u);
    std::ofstream(root / "file") << "x";
    EXPECT_EQ(development::directory_identity(root / "file").error().kind,
              Kind::UriOutsideWorkspace);
    EXPECT_EQ(development::directory_identity(root / "missing").error().kind, Kind::Io);

    ls->shutdown();
    ls->shutdown();
    EXPECT_EQ(ls->operation_permit(SemanticServerId::Gopls, support::CancellationToken::none())
                  .error()
                  .kind,
              Kind::Cancelled);
}

}  // namespace
}  // namespace kesto::lsp
