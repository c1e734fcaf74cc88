// Editor diagnostics through the real agent: a trusted development session of the scripted server
// publishes diagnostics for the document the editor synchronised, and the agent pushes them to the
// application as a `workspace/diagnostics` notification.
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_driver.h"
#include "kesto-language-service/tests/support/fake_language_server.h"
#include "kesto-support/sha256.h"

namespace kesto::agent::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string identity_of(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return {};
    return std::to_string(static_cast<std::uint64_t>(info.st_dev)) + ":" +
           std::to_string(static_cast<std::uint64_t>(info.st_ino));
}

json content_hash(const std::string& text) {
    return {{"kind", "contentHash"}, {"value", "sha256:" + support::sha256_hex(text)}};
}

// The `workspace/diagnostics` notifications in the order the agent sent them: first those that the
// driver read past while it waited for an answer, then the agent's further output.
class DiagnosticsReader {
  public:
    explicit DiagnosticsReader(AgentDriver& agent) : agent_(agent) {}

    // The next one; null at the deadline.
    json next(std::chrono::milliseconds limit) {
        for (json& frame : agent_.take_skipped()) pending_.push_back(std::move(frame));
        while (!pending_.empty()) {
            json frame = std::move(pending_.front());
            pending_.pop_front();
            if (frame.value("method", "") == "workspace/diagnostics") return frame;
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0)) return nullptr;
            auto line = agent_.read_line(left);
            if (!line) return nullptr;
            json frame = json::parse(*line, nullptr, false);
            if (frame.is_object() && frame.value("method", "") == "workspace/diagnostics")
                return frame;
        }
    }

  private:
    AgentDriver& agent_;
    std::deque<json> pending_;
};

// One development server: how its project is laid out, where the scripted server goes, and what
// the agent's environment needs to find it.
struct DevelopmentServer {
    const char* server_id;
    const char* document;  // relative to the workspace root
    const char* language_source;
    const char* expected_source;
    const char* expected_provenance;
};

class EditorDiagnosticsThroughTheAgent : public ::testing::TestWithParam<DevelopmentServer> {
  protected:
    void SetUp() override {
        base = fs::canonical(folder.path());
        root = base / "ws";
        home = base / "home";
        bin = base / "bin";
        fs::create_directories(root);
        fs::create_directories(home);
        fs::create_directories(bin);
    }

    void write(const fs::path& relative, const std::string& text) const {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    }

    // Lays out the project of `server` and installs the scripted server where the agent looks for
    // it; gives the program's path.
    fs::path install(const DevelopmentServer& server,
                     const lsp::testing::FakeServerScript& script) {
        const std::string id = server.server_id;
        if (id == "sourcekit-lsp") {
            write("pkg/Package.swift", "// swift-tools-version:5.9\n");
            return script.install_as(bin, "sourcekit-lsp");
        }
        // rust-analyzer comes from the project's toolchain, which rustup names.
        write("crate/Cargo.toml", "[package]\nname = \"demo\"\n");
        const fs::path toolchain = home / ".rustup/toolchains/stable/bin";
        write_script(toolchain / "rustc", "exit 0\n");
        write_script(toolchain / "cargo",
                     "echo \"" + (root / "crate/Cargo.toml").string() + "\"\n");
        write_script(home / ".cargo/bin/rustup",
                     "echo \"" + (toolchain / "cargo").string() + "\"\n");
        return script.install_as(toolchain, "rust-analyzer");
    }

    lsp::testing::TempFolder folder;
    fs::path base, root, home, bin;
};

TEST_P(EditorDiagnosticsThroughTheAgent, APublishedErrorReachesTheApplication) {
    const DevelopmentServer& server = GetParam();
    const std::string text = "let answer = undefinedName\n";
    write(server.document, text);
    const std::string uri = "file://" + (root / server.document).string();

    // The server reports one error for the document as soon as the editor opens it, and a
    // diagnostic for a file outside the workspace, which is only counted.
    lsp::testing::FakeServerScript script(base);
    script.on(
        "textDocument/didOpen",
        json::array(
            {{{"send",
               {{"jsonrpc", "2.0"},
                {"method", "textDocument/publishDiagnostics"},
                {"params",
                 {{"uri", "file:///elsewhere/other.file"},
                  {"diagnostics",
                   {{{"range",
                      {{"start", {{"line", 0}, {"character", 0}}},
                       {"end", {{"line", 0}, {"character", 1}}}}},
                     {"message", "outside"}}}}}}}}},
             {{"send",
               {{"jsonrpc", "2.0"},
                {"method", "textDocument/publishDiagnostics"},
                {"params",
                 {{"uri", uri},
                  {"diagnostics",
                   {{{"range",
                      {{"start", {{"line", 0}, {"character", 13}}},
                       {"end", {{"line", 0}, {"character", 26}}}}},
                     {"severity", 1},
                     {"source", server.language_source},
                     {"code", "E0425"},
                     {"message", "cannot find value `undefinedName` in this scope"}}}}}}}}}}));
    install(server, script);

    AgentDriver agent(
        AgentDriver::Options{.environment = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                             {"HOME", home.string()},
                                             {"XDG_CACHE_HOME", (base / "cache").string()},
                                             {"XDG_DATA_HOME", (base / "data").string()}}});
    agent.handshake();
    const json opened = agent.request("open", "workspace/open", workspace_open_params(root));
    ASSERT_TRUE(opened.contains("result")) << opened.dump();

    const json trust = agent.request("trust", "workspace/developmentTrust.configure",
                                     {{"workspaceId", "w1"},
                                      {"canonicalRoot", root.string()},
                                      {"workspaceIdentity", identity_of(root)},
                                      {"trusted", true}});
    ASSERT_TRUE(trust.contains("result")) << trust.dump();

    const json synced = agent.request("sync", "workspace/semantic.sync",
                                      {{"workspaceId", "w1"},
                                       {"path", server.document},
                                       {"expectedRevision", content_hash(text)},
                                       {"overlayGeneration", 0},
                                       {"saved", false}});
    ASSERT_TRUE(synced.contains("result")) << synced.dump() << agent.standard_error();
    const auto generation = synced["result"]["editorSessionGeneration"];

    // The new session may be announced first, before the server has published its error.
    DiagnosticsReader diagnostics(agent);
    json notification = diagnostics.next(std::chrono::seconds(10));
    while (notification.is_object() && notification["params"]["files"].empty()) {
        notification = diagnostics.next(std::chrono::seconds(10));
    }
    ASSERT_TRUE(notification.is_object()) << "no diagnostics arrived\n" << agent.standard_error();
    const json& event = notification["params"];
    EXPECT_EQ(event["workspaceId"], "w1");
    EXPECT_EQ(event["serverId"], server.server_id);
    EXPECT_EQ(event["sessionGeneration"], generation);
    EXPECT_EQ(event["externalCount"], 1) << event.dump();
    ASSERT_EQ(event["files"].size(), 1u) << event.dump();
    EXPECT_EQ(event["files"][0]["path"], server.document);
    ASSERT_EQ(event["files"][0]["diagnostics"].size(), 1u) << event.dump();
    const json& diagnostic = event["files"][0]["diagnostics"][0];
    EXPECT_EQ(diagnostic["message"], "cannot find value `undefinedName` in this scope");
    EXPECT_EQ(diagnostic["severity"], "error");
    EXPECT_EQ(diagnostic["source"], server.expected_source);
    EXPECT_EQ(diagnostic["provenance"], server.expected_provenance);
    EXPECT_EQ(diagnostic["code"], "E0425");
    EXPECT_EQ(diagnostic["range"]["start"]["character"], 13);

    // Nothing changed since: the next ticks stay silent.
    EXPECT_TRUE(diagnostics.next(std::chrono::milliseconds(400)).is_null());
}

INSTANTIATE_TEST_SUITE_P(Servers, EditorDiagnosticsThroughTheAgent,
                         ::testing::Values(DevelopmentServer{"sourcekit-lsp",
                                                             "pkg/Sources/main.swift", "swift",
                                                             "sourcekit", "unversioned"},
                                           DevelopmentServer{"rust-analyzer", "crate/src/main.rs",
                                                             "rustc", "rustc", "disk"}),
                         [](const ::testing::TestParamInfo<DevelopmentServer>& info) {
                             return std::string(info.param.server_id) == "sourcekit-lsp" ? "Swift"
                                                                                         : "Rust";
                         });

}  // namespace
}  // namespace kesto::agent::testing
