// The Rust repair context read from manifest trees in temporary folders.
#include "kesto-language-service/repair_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kesto-language-service/swift_preparation.h"
#include "kesto-language-service/tests/support/fake_language_server.h"

namespace kesto::lsp {
namespace {

namespace fs = std::filesystem;
using Issue = contract::KAPRustDependencyRepairIssue;

class RepairContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base = fs::canonical(folder.path());
        root = base / "ws";
        toolchain = base / "toolchain/bin";
        fs::create_directories(root);
        fs::create_directories(toolchain);
        write(base / "toolchain/lib/rustlib/src/rust/library/Cargo.toml",
              "[workspace]\nmembers = []\n");
        write(base / "toolchain/lib/rustlib/src/rust/library/Cargo.lock", "version = 3\n");
    }
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    contract::KAPRustDependencyRepairContext build(
        repair::ReadFilter filter = nullptr,
        const support::CancellationToken& token = support::CancellationToken::none()) {
        ProjectContext project{root, toolchain, root / "Cargo.toml",
                               SemanticServerId::RustAnalyzer};
        return repair::build_context(root, project, token, filter);
    }

    testing::TempFolder folder;
    fs::path base, root, toolchain;
};

TEST_F(RepairContextTest, AWholeTreeGivesEveryManifestAndLockWithDigestsInPathOrder) {
    write(root / "Cargo.toml",
          "[workspace]\nmembers = [\"crates/*\"]\n[dependencies]\nlocal = { path = \"local\" }\n"
          "serde = \"1\"\n");
    write(
        root / "Cargo.lock",
        "version = 3\n[[package]]\nname = \"serde\"\nversion = \"1.0.0\"\nsource = "
        "\"registry+https://github.com/rust-lang/crates.io-index\"\n[[package]]\nname = "
        "\"g\"\nversion = \"0.1.0\"\nsource = \"git+https://example.com/g.git?branch=main#abc\"\n");
    write(root / "crates/a/Cargo.toml", "[package]\nname = \"a\"\n");
    write(root / "crates/.hidden/Cargo.toml", "[package]\nname = \"hidden\"\n");
    // Listed as a member and as a path dependency: read once.
    write(root / "local/Cargo.toml", "[package]\nname = \"local\"\n");
    write(root / "crates/local-link/Cargo.toml",
          "[package]\nname = \"l\"\n[dependencies]\n"
          "local = { path = \"../../local\" }\n");
    const auto context = build();
    EXPECT_FALSE(context.issue) << contract::raw_value(*context.issue);
    ASSERT_TRUE(context.standardLibraryManifest);
    std::vector<std::string> paths;
    for (const auto& input : context.inputs) {
        paths.push_back(fs::path(input.path).lexically_relative(base).string());
        EXPECT_EQ(input.digest.size(), 64u);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "toolchain/lib/rustlib/src/rust/library/Cargo.lock",
                         "toolchain/lib/rustlib/src/rust/library/Cargo.toml", "ws/Cargo.lock",
                         "ws/Cargo.toml", "ws/crates/.hidden/Cargo.toml", "ws/crates/a/Cargo.toml",
                         "ws/crates/local-link/Cargo.toml", "ws/local/Cargo.toml"}));
}

TEST_F(RepairContextTest, EachProblemBecomesTheContextsIssue) {
    struct Case {
        const char* name;
        std::string manifest;
        std::string lock;
        Issue issue;
    };
    const std::string lock = "version = 3\n";
    const Case cases[] = {
        {"no lock file", "[package]\nname = \"x\"\n", "", Issue::missingLockfile},
        {"another registry in the lock", "[package]\nname = \"x\"\n",
         "[[package]]\nname = \"y\"\nsource = \"registry+https://other.example/index\"\n",
         Issue::unsupportedSource},
        {"plain http git source", "[package]\nname = \"x\"\n",
         "[[package]]\nname = \"y\"\nsource = \"git+http://example.com/y\"\n",
         Issue::unsupportedSource},
        {"git source with a user", "[package]\nname = \"x\"\n",
         "[[package]]\nname = \"y\"\nsource = \"git+https://me@example.com/y\"\n",
         Issue::unsupportedSource},
        {"registry dependency", "[dependencies]\nz = { version = \"1\", registry = \"corp\" }\n",
         lock, Issue::unsupportedSource},
        {"path leaving the workspace", "[dependencies]\nz = { path = \"../../outside\" }\n", lock,
         Issue::invalidManifest},
        {"recursive member pattern", "[workspace]\nmembers = [\"crates/**\"]\n", lock,
         Issue::limitExceeded},
        {"member pattern leaving", "[workspace]\nmembers = [\"../x\"]\n", lock, Issue::unsafePath},
        {"member that is no text", "[workspace]\nmembers = [1]\n", lock, Issue::invalidManifest},
        {"not TOML", "[package\n", lock, Issue::invalidManifest},
        {"oversized manifest", "# " + std::string(1'048'576, 'x') + "\n", lock,
         Issue::limitExceeded},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        write(root / "Cargo.toml", c.manifest);
        if (!c.lock.empty()) write(root / "Cargo.lock", c.lock);
        const auto context = build();
        ASSERT_TRUE(context.issue) << c.name;
        EXPECT_EQ(*context.issue, c.issue) << c.name;
        EXPECT_FALSE(context.standardLibraryManifest) << c.name;
    }
    write(base / "outside/Cargo.toml", "[package]\nname = \"o\"\n");
    fs::remove_all(root);
    write(root / "Cargo.toml", "[dependencies]\nz = { path = \"../outside\" }\n");
    write(root / "Cargo.lock", lock);
    EXPECT_EQ(build().issue, Issue::unsafePath);
}

TEST_F(RepairContextTest, TheFilterTheMissingSourcesAndCancellationStopTheReading) {
    write(root / "Cargo.toml", "[package]\nname = \"x\"\n");
    write(root / "Cargo.lock", "version = 3\n");
    const auto refuse_lock = std::make_shared<const std::function<bool(const fs::path&)>>(
        [](const fs::path& path) { return path.filename() != "Cargo.lock"; });
    EXPECT_EQ(build(refuse_lock).issue, Issue::unsafePath);

    fs::remove_all(base / "toolchain/lib");
    auto context = build();
    EXPECT_EQ(context.issue, Issue::missingRustSource);
    EXPECT_EQ(context.inputs.size(), 2u);  // the project's own files were read first

    support::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(build(nullptr, cancelled).issue, Issue::limitExceeded);
}

TEST(SwiftPreparationFailure, TheFirstMatchingAdviceWins) {
    struct Case {
        bool normal;
        int code;
        std::string output;
        std::string text;
    };
    const std::string dependencies =
        "Locked dependencies are unavailable or outdated. Resolve them in Terminal, then retry.";
    const Case cases[] = {
        {true, 1, "error: PACKAGE.RESOLVED mismatch", "(exit 1). " + dependencies},
        {true, 2, "toolchain broke; dependencies could not be resolved",
         "(exit 2). " + dependencies},
        {true, 1, "missing SDK",
         "(exit 1). Check the installed Swift toolchain and SDK in "
         "Terminal, then retry."},
        {true, 1, "Invalid manifest",
         "(exit 1). The package manifest could not be loaded. Check "
         "Package.swift in Terminal, then retry."},
        {false, 9, "",
         "(exit -1). The package did not build. Check its build errors in Terminal, "
         "then retry."},
    };
    for (const auto& c : cases) {
        const auto error = swift::preparation_failure(c.normal, c.code, c.output);
        EXPECT_EQ(error.display(),
                  "language server process failed: Swift preparation failed " + c.text)
            << c.output;
    }
}

}  // namespace
}  // namespace kesto::lsp
