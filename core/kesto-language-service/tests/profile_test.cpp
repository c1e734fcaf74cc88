#include "kesto-language-service/profile.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "kesto-language-service/tests/support/fake_language_server.h"

namespace kesto::lsp {
namespace {

namespace fs = std::filesystem;

class ProfileTest : public ::testing::Test {
  protected:
    fs::path base() const { return fs::canonical(folder.path()); }

    // A file with the given mode, its folders made as needed.
    fs::path file(const fs::path& relative, mode_t mode = 0755) {
        const fs::path path = base() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path;
    }
    fs::path link(const fs::path& relative, const fs::path& target) {
        const fs::path path = base() / relative;
        fs::create_directories(path.parent_path());
        fs::create_symlink(target, path);
        return path;
    }
    ProbeEnvironment env(const std::string& path) const {
        return {{{"PATH", path}, {"HOME", (base() / "home").string()}}};
    }

    testing::TempFolder folder;
};

TEST_F(ProfileTest, SearchPathTakesTheFirstFolderThenTheFirstName) {
    file("a/basedpyright-langserver");
    file("b/pyright-langserver");
    file("b/basedpyright-langserver");
    const auto a = (base() / "a").string();
    const auto b = (base() / "b").string();
    struct Case {
        std::string path;
        fs::path expected;
    };
    const Case cases[] = {
        {a + ":" + b, base() / "a/basedpyright-langserver"},
        {b + ":" + a, base() / "b/pyright-langserver"},
        {b + "/:" + a + ":" + b, base() / "b/pyright-langserver"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto found = resolve_from_search_paths(
            SemanticServerId::Pyright, {"pyright-langserver", "basedpyright-langserver"}, {},
            env(c.path));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->program, c.expected);
        EXPECT_EQ(found->source, ServerSource::UserPath);
    }
}

TEST_F(ProfileTest, SearchPathSkipsWhatCannotRunAndFindsTheRuntimeBehindItsLink) {
    file("early/gopls", 0644);
    file("late/gopls");
    file("real/go");
    link("links/go", base() / "real/go");
    const auto found = resolve_from_search_paths(
        SemanticServerId::Gopls, {"gopls"}, {"go"},
        env((base() / "early").string() + ":" + (base() / "links").string() + ":" +
            (base() / "late").string()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->program, base() / "late/gopls");
    EXPECT_EQ(found->runtime_dir, base() / "real");

    // Found in the home's user folders too, and missing everywhere is "not installed".
    file("home/go/bin/gopls");
    const auto in_home = resolve_from_search_paths(SemanticServerId::Gopls, {"gopls"}, {}, env(""));
    ASSERT_TRUE(in_home);
    EXPECT_EQ(in_home->program, base() / "home/go/bin/gopls");
    EXPECT_FALSE(in_home->runtime_dir);
    const auto missing =
        resolve_from_search_paths(SemanticServerId::Gopls, {"no-such-server-x"}, {}, env(""));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "language server is not installed: Gopls");
}

TEST_F(ProfileTest, ManagedInstallsStayInTheirServerFolder) {
    const fs::path root = base() / "managed";
    const ServerProfile config{true, false, SemanticServerId::Gopls};
    file("managed/gopls/0.9.1/x86_64/bin/gopls");
    link("managed/gopls/current", root / "gopls/0.9.1/x86_64");
    const auto current = resolve_managed(config, std::nullopt, root);
    ASSERT_TRUE(current && *current);
    EXPECT_EQ((*current)->version, "0.9.1");
    EXPECT_EQ((*current)->source, ServerSource::Managed);
    const auto pinned = resolve_managed(config, "0.9.1", root);
    ASSERT_TRUE(pinned && *pinned);
    EXPECT_EQ((*pinned)->program, root / "gopls/0.9.1/x86_64/bin/gopls");
    EXPECT_EQ((*pinned)->version, "0.9.1");

    for (const std::string& version :
         std::vector<std::string>{"1.2/3", "1 2", "", std::string(65, 'a')}) {
        SCOPED_TRACE(version);
        const auto refused = resolve_managed(config, version, root);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  "invalid workspace path: invalid managed server version");
    }
    EXPECT_TRUE(resolve_managed(config, "1.2.3-beta_1", root));
    EXPECT_FALSE(*resolve_managed(config, "2.0", root));
    EXPECT_FALSE(*resolve_managed({false, false, SemanticServerId::Gopls}, std::nullopt, root));

    file("elsewhere/gopls");
    file("managed/gopls/other/x86_64/bin/renamed");
    link("managed/gopls/escape/x86_64/bin/gopls", base() / "elsewhere/gopls");
    link("managed/gopls/rename/x86_64/bin/gopls", root / "gopls/other/x86_64/bin/renamed");
    for (const std::string version : {"escape", "rename"}) {
        SCOPED_TRACE(version);
        const auto refused = resolve_managed(config, version, root);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  "language server process failed: managed language-server path failed validation");
    }
}

TEST_F(ProfileTest, RustAnalyzerComesOnlyFromTheToolchainFolder) {
    const fs::path bin = base() / "toolchain/bin";
    fs::create_directories(bin);
    auto missing = resolve_rust_analyzer(bin);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, LanguageServiceError::Kind::NotInstalled);

    file("other/rust-analyzer");
    link("toolchain/bin/rust-analyzer", base() / "other/rust-analyzer");
    auto escaped = resolve_rust_analyzer(bin);
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().kind, LanguageServiceError::Kind::ToolchainUnavailable);

    fs::remove(bin / "rust-analyzer");
    file("toolchain/bin/rust-analyzer", 0644);
    auto not_executable = resolve_rust_analyzer(bin);
    ASSERT_FALSE(not_executable);
    EXPECT_EQ(not_executable.error().kind, LanguageServiceError::Kind::ToolchainUnavailable);

    ::chmod((bin / "rust-analyzer").c_str(), 0755);
    auto found = resolve_rust_analyzer(bin);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source, ServerSource::RustupToolchain);
}

TEST_F(ProfileTest, ResolverOrdersToolchainManagedAndSearch) {
    const ProjectContext context{base() / "project", base() / "toolchain/bin", std::nullopt,
                                 SemanticServerId::RustAnalyzer};
    fs::create_directories(context.toolchain_dir);
    file("path/rust-analyzer");
    file("path/sourcekit-lsp");
    file("path/clangd");
    file("home/.cargo/registry/.keep");
    auto environment = env((base() / "path").string());
    environment.variables.emplace_back("XDG_DATA_HOME", (base() / "data").string());
    const ServerProfile rust{true, false, SemanticServerId::RustAnalyzer};

    auto without_context = resolve_server_launch(rust, std::nullopt, std::nullopt, environment);
    ASSERT_FALSE(without_context);
    EXPECT_EQ(without_context.error().kind, LanguageServiceError::Kind::ToolchainUnavailable);
    // Never from the search path, even when one is there.
    auto nowhere = resolve_server_launch(rust, std::nullopt, context, environment);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().display(), "language server is not installed: RustAnalyzer");
    // A missing toolchain server falls through to the managed install.
    file("data/Kesto/language-servers/rust-analyzer/current/bin/rust-analyzer");
    auto managed = resolve_server_launch(rust, std::nullopt, context, environment);
    ASSERT_TRUE(managed);
    EXPECT_EQ(managed->source, ServerSource::Managed);
    EXPECT_EQ(managed->runtime_dir, context.toolchain_dir);
    EXPECT_EQ(managed->cargo_registry, base() / "home/.cargo/registry");
    EXPECT_FALSE(managed->cargo_git);
    EXPECT_EQ(managed->project, context);

    auto clangd = resolve_server_launch({false, false, SemanticServerId::Clangd}, std::nullopt,
                                        std::nullopt, environment);
    ASSERT_TRUE(clangd);
    EXPECT_EQ(clangd->program, base() / "path/clangd");
    EXPECT_EQ(clangd->source, ServerSource::UserPath);

    // sourcekit-lsp must come from the toolchain its project was discovered with.
    const ProjectContext swift{base() / "project", base() / "toolchain/bin", std::nullopt,
                               SemanticServerId::SourcekitLsp};
    auto foreign = resolve_server_launch({false, false, SemanticServerId::SourcekitLsp},
                                         std::nullopt, swift, environment);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind, LanguageServiceError::Kind::ToolchainUnavailable);
}

TEST_F(ProfileTest, CargoCachesOnlyUnderAHomeDotCargo) {
    file("home/.cargo/registry/.keep");
    file("home/.cargo/git/.keep");
    auto caches = resolve_cargo_cache(env(""));
    EXPECT_EQ(caches.first, base() / "home/.cargo/registry");
    EXPECT_EQ(caches.second, base() / "home/.cargo/git");
    fs::rename(base() / "home/.cargo", base() / "home/cargo-elsewhere");
    link("home/.cargo", base() / "home/cargo-elsewhere");
    caches = resolve_cargo_cache(env(""));
    EXPECT_FALSE(caches.first);
    EXPECT_FALSE(caches.second);
}

}  // namespace
}  // namespace kesto::lsp
