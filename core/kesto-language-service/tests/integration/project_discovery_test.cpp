// Project discovery through fake rustup and cargo programs in a temporary home.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "kesto-language-service/profile.h"
#include "kesto-language-service/tests/support/fake_language_server.h"

namespace kesto::lsp {
namespace {

namespace fs = std::filesystem;

class RustDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base = fs::canonical(folder.path());
        home = base / "home";
        workspace = base / "workspace";
        toolchain = home / ".rustup/toolchains/stable/bin";
        fs::create_directories(workspace / "crates/member/src");
        script(toolchain / "rustc", "exit 0\n");
        // cargo records that it ran, then prints the manifest named in the workspace (or fails).
        script(toolchain / "cargo", "echo ran > \"" + (base / "cargo-ran").string() +
                                        "\"\n"
                                        "test -f \"" +
                                        (base / "cargo-fails").string() +
                                        "\" && exit 1\n"
                                        "cat \"" +
                                        (base / "cargo-answer").string() + "\"\n");
        rustup_answer((toolchain / "cargo").string());
    }

    void script(const fs::path& path, const std::string& body) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    }
    void rustup_answer(const std::string& cargo, const std::string& extra = "") {
        script(home / ".cargo/bin/rustup", extra + "echo \"" + cargo + "\"\n");
    }
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    ProbeEnvironment env() const {
        return {
            {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"RUSTUP_TOOLCHAIN", "nightly"}}};
    }
    support::Expected<ProjectContext, LanguageServiceError> discover(
        const std::string& relative,
        support::Deadline deadline = support::Deadline::after(std::chrono::seconds(4))) {
        return discover_rust_project(workspace, relative, base / "scratch", env(), {deadline});
    }

    testing::TempFolder folder;
    fs::path base, home, workspace, toolchain;
};

TEST_F(RustDiscoveryTest, WithoutAManifestTheDocumentFolderIsTheRootAndCargoNeverRuns) {
    write(workspace / "crates/member/src/lib.rs", "");
    const auto context = discover("crates/member/src/lib.rs");
    ASSERT_TRUE(context) << context.error().display();
    EXPECT_EQ(context->root, workspace / "crates/member/src");
    EXPECT_EQ(context->toolchain_dir, toolchain);
    EXPECT_FALSE(context->manifest);
    EXPECT_FALSE(fs::exists(base / "cargo-ran"));
}

TEST_F(RustDiscoveryTest, MemberDocumentGetsTheWorkspaceThatCargoNames) {
    write(workspace / "Cargo.toml", "[workspace]\n");
    write(workspace / "crates/member/Cargo.toml", "[package]\n");
    write(base / "cargo-answer", (workspace / "Cargo.toml").string() + "\n");
    const auto context = discover("crates/member/src/lib.rs");
    ASSERT_TRUE(context) << context.error().display();
    EXPECT_EQ(context->root, workspace);
    EXPECT_EQ(context->manifest, workspace / "Cargo.toml");
    EXPECT_EQ(context->server, SemanticServerId::RustAnalyzer);
}

TEST_F(RustDiscoveryTest, UntrustedOrFailingAnswersAreRefused) {
    write(workspace / "crates/member/Cargo.toml", "[package]\n");
    write(base / "outside/Cargo.toml", "");
    script(base / "usr-local/cargo", "exit 0\n");
    script(base / "usr-local/rustc", "exit 0\n");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string relative;
        std::string text;
    };
    const std::string toolchain_text =
        "the workspace language toolchain is not installed or could not be resolved";
    const Case cases[] = {
        {"cargo outside the toolchains",
         [&] { rustup_answer((base / "usr-local/cargo").string()); }, "crates/member/src/lib.rs",
         toolchain_text},
        {"no rustc beside cargo", [&] { fs::remove(toolchain / "rustc"); },
         "crates/member/src/lib.rs", toolchain_text},
        {"rustup fails", [&] { script(home / ".cargo/bin/rustup", "exit 1\n"); },
         "crates/member/src/lib.rs", toolchain_text},
        {"manifest outside the workspace",
         [&] { write(base / "cargo-answer", (base / "outside/Cargo.toml").string()); },
         "crates/member/src/lib.rs", "language server returned a URI outside the workspace"},
        {"cargo fails", [&] { write(base / "cargo-fails", ""); }, "crates/member/src/lib.rs",
         "language server process failed: Rust project discovery failed"},
        {"parent component", [] {}, "crates/../x.rs", "invalid workspace path: crates/../x.rs"},
        {"current component", [] {}, "./x.rs", "invalid workspace path: ./x.rs"},
        {"absolute", [] {}, "/etc/x.rs", "invalid workspace path: /etc/x.rs"},
        {"empty", [] {}, "", "invalid workspace path: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        write(base / "cargo-answer", (workspace / "crates/member/Cargo.toml").string());
        fs::remove(base / "cargo-fails");
        c.arrange();
        const auto context = discover(c.relative);
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error().display(), c.text);
    }
}

TEST_F(RustDiscoveryTest, ProbeBeyondItsDeadlineIsKilled) {
    const auto pid_file = base / "rustup.pid";
    rustup_answer((toolchain / "cargo").string(),
                  "echo $$ > \"" + pid_file.string() + "\"\nexec sleep 30\n");
    const auto started = std::chrono::steady_clock::now();
    const auto context = discover("x.rs", support::Deadline::after(std::chrono::milliseconds(300)));
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().display(), "language server request timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(SwiftDiscovery, FindsThePackageAndTheToolchainOfTheServer) {
    testing::TempFolder folder;
    const auto base = fs::canonical(folder.path());
    fs::create_directories(base / "ws/Pkg/Sources/App");
    std::ofstream(base / "ws/Pkg/Package.swift") << "// swift-tools-version:5.9\n";
    fs::create_directories(base / "tools");
    std::ofstream(base / "tools/sourcekit-lsp") << "#!/bin/sh\n";
    ::chmod((base / "tools/sourcekit-lsp").c_str(), 0755);
    const ProbeEnvironment env{
        {{"PATH", (base / "tools").string()}, {"HOME", (base / "home").string()}}};
    const auto context =
        discover_project({false, false, SemanticServerId::SourcekitLsp}, base / "ws",
                         "Pkg/Sources/App/main.swift", base / "scratch", env, {});
    ASSERT_TRUE(context) << context.error().display();
    EXPECT_EQ(context->root, base / "ws/Pkg");
    EXPECT_EQ(context->manifest, base / "ws/Pkg/Package.swift");
    EXPECT_EQ(context->toolchain_dir, base / "tools");
    EXPECT_EQ(context->server, SemanticServerId::SourcekitLsp);
    const auto resolved = resolve_server_launch({false, false, SemanticServerId::SourcekitLsp},
                                                std::nullopt, *context, env);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->program, base / "tools/sourcekit-lsp");
}

}  // namespace
}  // namespace kesto::lsp
