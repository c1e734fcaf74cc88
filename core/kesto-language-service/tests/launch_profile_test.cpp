#include <fstream>

#include <gtest/gtest.h>

#include "kesto-language-service/profile.h"
#include "kesto-language-service/session.h"
#include "kesto-language-service/tests/support/fake_language_server.h"

namespace kesto::lsp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(LaunchProfile, EachServerGetsItsFixedArguments) {
    using S = SemanticServerId;
    const ProjectContext package{"/p", "/t", fs::path("/p/Package.swift"), S::SourcekitLsp};
    const ProjectContext loose{"/p", "/t", std::nullopt, S::SourcekitLsp};
    const auto swift = [](const std::string& type) {
        return std::vector<std::string>{"--scratch-path",
                                        "/s/build",
                                        "--generated-files-path",
                                        "/s/generated",
                                        "--default-workspace-type",
                                        type,
                                        "--compilation-db-search-path",
                                        ".kesto-no-build-database"};
    };
    const struct {
        ServerProfile profile;
        std::optional<ProjectContext> project;
        std::vector<std::string> args;
    } cases[] = {
        {{false, false, S::Clangd},
         std::nullopt,
         {"--enable-config=false", "--background-index=false", "--clang-tidy=false",
          "--pch-storage=memory", "--offset-encoding=utf-16", "--limit-references=100",
          "--limit-results=100", "--log=error"}},
        {{false, false, S::Pyright}, std::nullopt, {"--stdio"}},
        {{false, false, S::TypeScriptLanguageServer}, std::nullopt, {"--stdio"}},
        {{false, false, S::Gopls}, std::nullopt, {"serve"}},
        {{true, true, S::RustAnalyzer}, std::nullopt, {}},
        {{false, true, S::SourcekitLsp}, package, swift("swiftPM")},
        {{false, false, S::SourcekitLsp}, package, swift("compilationDatabase")},
        {{false, true, S::SourcekitLsp}, loose, swift("compilationDatabase")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(server_id_name(c.profile.server)));
        ServerLaunch launch;
        launch.project = c.project;
        c.profile.append_safe_args(launch, "/s");
        EXPECT_EQ(launch.args, c.args);
    }
}

TEST(LaunchProfile, RustOptionsFollowTrustAndTheManifest) {
    const ServerProfile untrusted{true, false, SemanticServerId::RustAnalyzer};
    const ServerProfile trusted{true, true, SemanticServerId::RustAnalyzer};
    const ProjectContext cargo{"/p", "/t", fs::path("/p/Cargo.toml"),
                               SemanticServerId::RustAnalyzer};
    const auto off = *untrusted.initialization_options(std::nullopt);
    EXPECT_EQ(off["cargo"]["buildScripts"],
              json({{"enable", false}, {"overrideCommand", nullptr}}));
    EXPECT_EQ(off["cargo"]["extraArgs"], json({"--offline"}));
    EXPECT_EQ(off["cargo"]["extraEnv"], json({{"CARGO_NET_OFFLINE", "true"}}));
    EXPECT_EQ(off["checkOnSave"], false);
    EXPECT_EQ(off["diagnostics"]["enable"], false);
    EXPECT_EQ(off["procMacro"], json({{"enable", false}, {"attributes", {{"enable", false}}}}));
    EXPECT_EQ(off["files"]["watcher"], "server");
    EXPECT_FALSE(off.contains("linkedProjects"));
    const auto on = *trusted.initialization_options(cargo);
    EXPECT_EQ(on["cargo"]["extraArgs"], json({"--offline", "--locked"}));
    EXPECT_EQ(on["cargo"]["buildScripts"]["enable"], true);
    EXPECT_EQ(on["checkOnSave"], true);
    EXPECT_EQ(on["procMacro"]["attributes"]["enable"], true);
    EXPECT_EQ(on["linkedProjects"], json({"/p/Cargo.toml"}));
    EXPECT_EQ(on["rustfmt"]["overrideCommand"], nullptr);
    EXPECT_EQ(
        *ServerProfile({false, true, SemanticServerId::SourcekitLsp}).initialization_options(cargo),
        json({{"backgroundIndexing", false}}));
    EXPECT_FALSE(ServerProfile({false, true, SemanticServerId::Clangd})
                     .initialization_options(std::nullopt));
}

TEST(LaunchProfile, FoldersDeveloperDirAndSwiftConfiguration) {
    testing::TempFolder folder;
    const auto base = fs::canonical(folder.path());
    EXPECT_EQ(scratch_root({{{"HOME", "/home/u"}}}),
              fs::path("/home/u/.cache/Kesto/language-service"));
    EXPECT_EQ(scratch_root({{{"XDG_CACHE_HOME", "/c"}, {"HOME", "/home/u"}}}),
              fs::path("/c/Kesto/language-service"));
    EXPECT_EQ(scratch_root({}).filename(), "Kesto-language-service");
    EXPECT_FALSE(managed_root({}));

    // Only a folder that resolves below a trusted place counts, and its resolved path is given.
    fs::create_directories(base / "ApplicationsX");
    EXPECT_FALSE(trusted_developer_dir({{{"DEVELOPER_DIR", (base / "ApplicationsX").string()}}}));
    EXPECT_FALSE(trusted_developer_dir({}));
    EXPECT_FALSE(trusted_developer_dir({{{"DEVELOPER_DIR", "/ApplicationsX/Xcode"}}}));

    const auto ws = base / "ws";
    fs::create_directories(ws / "pkg/sub");
    EXPECT_TRUE(validate_swift_configuration(ws, ws / "pkg/sub"));
    fs::create_directories(base / ".bsp");  // above the workspace root: not looked at
    EXPECT_TRUE(validate_swift_configuration(ws, ws / "pkg/sub"));
    fs::create_directories(ws / ".bsp");
    const auto refused = validate_swift_configuration(ws, ws / "pkg/sub");
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().display(),
        "invalid workspace path: Swift project configuration overrides the fixed analysis profile; "
        "external build server configuration is not supported");
}

TEST(LaunchProfile, ChildEnvironmentHoldsOnlyItsVariables) {
    SessionLaunch launch;
    launch.scratch = "/s";
    launch.server.program = "/opt/go/bin/gopls";
    launch.server.runtime_dir = "/opt/go/bin/";
    const auto same = server_environment(launch);
    EXPECT_EQ(same.front(),
              std::make_pair(std::string("PATH"),
                             std::string("/opt/go/bin:/usr/bin:/bin:/usr/sbin:/sbin")));
    launch.server.runtime_dir = "/usr/lib/go/bin";
    launch.server.python_site_packages = "/site";
    const auto env = server_environment(launch);
    std::vector<std::string> names;
    for (const auto& [name, value] : env) names.push_back(name);
    EXPECT_EQ(env.front().second, "/opt/go/bin:/usr/lib/go/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(names,
              (std::vector<std::string>{"PATH", "HOME", "TMPDIR", "XDG_CACHE_HOME", "CARGO_HOME",
                                        "CARGO_TARGET_DIR", "CARGO_NET_OFFLINE", "NO_COLOR",
                                        "PYTHONPATH", "PYTHONNOUSERSITE"}));
}

TEST(LaunchProfile, CacheLinksAreKeptReplacedOrRemoved) {
    testing::TempFolder folder;
    const auto base = fs::canonical(folder.path());
    ASSERT_TRUE(create_scratch_folders(base / "s"));
    ASSERT_TRUE(create_scratch_folders(base / "s"));  // a second start finds them all
    for (const char* sub :
         {"home", "tmp", "cache", "cargo-home", "cargo-target", "build", "generated"}) {
        EXPECT_TRUE(fs::is_directory(base / "s" / sub)) << sub;
    }
    fs::create_directories(base / "registry");
    fs::create_directories(base / "other");
    const auto link = base / "s/cargo-home/registry";
    ASSERT_TRUE(link_cache_folder(link, base / "registry"));
    EXPECT_EQ(fs::read_symlink(link), base / "registry");
    ASSERT_TRUE(link_cache_folder(link, base / "registry"));
    fs::remove(link);
    fs::create_directories(link / "inside");
    ASSERT_TRUE(link_cache_folder(link, base / "registry"));  // a real folder is replaced
    EXPECT_EQ(fs::read_symlink(link), base / "registry");
    ASSERT_TRUE(link_cache_folder(link, std::nullopt));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

}  // namespace
}  // namespace kesto::lsp
