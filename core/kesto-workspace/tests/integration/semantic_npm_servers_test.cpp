// Definitions from the real Pyright and TypeScript language servers, installed from npm by the
// setup into a folder the test puts on the search path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kesto-language-service/tests/support/fake_language_server.h"
#include "kesto-workspace/local_workspace.h"

namespace kesto::workspace {
namespace {

namespace fs = std::filesystem;

TEST(NpmLanguageServers, PyrightAndTypeScriptAnswerDefinitions) {
    const auto bin = lsp::testing::npm_servers_bin();
    if (!fs::exists(bin / "pyright-langserver") || !fs::exists("/usr/bin/node")) {
        GTEST_SKIP() << "the npm language servers are not installed (scripts/setup)";
    }
    lsp::testing::TempFolder folder;
    const auto base = fs::canonical(folder.path());
    const auto root = base / "ws";
    const auto write = [&](const std::string& name, const std::string& text) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name) << text;
    };
    write("lib.py", "def twice(value):\n    return 2 * value\n");
    write("main.py", "from lib import twice\n\nprint(twice(21))\n");
    write("lib.ts", "export function twice(value: number): number {\n    return 2 * value;\n}\n");
    write("main.ts", "import { twice } from \"./lib\";\n\nconsole.log(twice(21));\n");
    write("tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n");

    LocalWorkspaceOptions options;
    options.excludes_file = "/dev/null";
    options.language_environment =
        lsp::ProbeEnvironment{{{"PATH", bin.string() + ":/usr/bin:/bin"},
                               {"HOME", (base / "home").string()},
                               {"XDG_CACHE_HOME", (base / "cache").string()}}};
    auto ws = LocalWorkspace::open("ws-1", root, {}, std::move(options));
    ASSERT_TRUE(ws) << ws.error().text();
    const auto token = support::CancellationToken::none();

    struct Case {
        std::string path;
        protocol::Position position;
        protocol::SemanticServerId server;
        std::vector<std::string> targets;
    };
    const Case cases[] = {
        {"main.py", {2, 7}, protocol::SemanticServerId::Pyright, {"lib.py"}},
        // Depending on how far it has loaded the project, the TypeScript server leads to the
        // function itself or to the import that brings the name in; both are on the first line.
        {"main.ts",
         {2, 13},
         protocol::SemanticServerId::TypescriptLanguageServer,
         {"lib.ts", "main.ts"}},
    };
    for (const auto& c : cases) {
        // A server still loading its project may answer nothing (the text search then stands
        // in); the first request starts and warms it.
        const auto ask = [&] {
            return (*ws)->semantic_locations({c.path, c.position}, SemanticLocationKind::Definition,
                                             false, token);
        };
        ASSERT_TRUE(ask());
        auto found = ask();
        ASSERT_TRUE(found) << c.path << ": " << found.error().text();
        EXPECT_FALSE(found->fallback_used) << c.path;
        EXPECT_EQ(found->server_id, c.server);
        ASSERT_FALSE(found->locations.empty()) << c.path;
        EXPECT_THAT(c.targets, ::testing::Contains(found->locations[0].path)) << c.path;
        EXPECT_EQ(found->locations[0].range.start.line, 0u) << c.path;
    }
    (*ws)->shutdown_semantic_navigation();
}

}  // namespace
}  // namespace kesto::workspace
