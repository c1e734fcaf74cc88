#include "kesto-agent/storage.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kesto-support/posix.h"
#include "kesto-support/sha256.h"

namespace kesto::agent {
namespace {

namespace fs = std::filesystem;

using Variables = std::map<std::string, std::string, std::less<>>;

Environment storage_environment_of(Variables variables,
                                   std::optional<std::string> account_home = std::nullopt) {
    return Environment::fixed(std::move(variables), [account_home] { return account_home; });
}

// A path, or the error text when the computation failed.
template <class Result>
std::string storage_outcome(const Result& result) {
    return result ? result->string() : "error: " + result.error();
}

struct LocationCase {
    const char* name;
    Variables variables;
    std::optional<std::string> account_home;
    std::string session_root;
    std::string credentials;
};

// Test names carry the case; its bytes would only clutter them.
void PrintTo(const LocationCase& c, std::ostream* out) {
    *out << c.name;
}

class StorageLocationTable : public ::testing::TestWithParam<LocationCase> {};

TEST_P(StorageLocationTable, RootAndCredentialDirectory) {
    const LocationCase& c = GetParam();
    const Environment environment = storage_environment_of(c.variables, c.account_home);
    EXPECT_EQ(storage_outcome(session_store_root(environment)), c.session_root);
    EXPECT_EQ(storage_outcome(provider_credential_directory(environment)), c.credentials);
}

const std::string kUnavailableStorage = "error: application support directory is unavailable";

INSTANTIATE_TEST_SUITE_P(
    Environments, StorageLocationTable,
    ::testing::Values(
        LocationCase{"HomeOnly",
                     {{"HOME", "/h"}},
                     "/pw",
                     "/h/.local/share/Kesto",
                     "/h/.local/share/Kesto/provider-credentials/orvanel"},
        LocationCase{"XdgDataHome",
                     {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}},
                     "/pw",
                     "/d/Kesto",
                     "/d/Kesto/provider-credentials/orvanel"},
        LocationCase{"RelativeXdgDataHomeIgnored",
                     {{"HOME", "/h"}, {"XDG_DATA_HOME", "d"}},
                     "/pw",
                     "/h/.local/share/Kesto",
                     "/h/.local/share/Kesto/provider-credentials/orvanel"},
        LocationCase{"EmptyXdgDataHomeIgnored",
                     {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}},
                     "/pw",
                     "/h/.local/share/Kesto",
                     "/h/.local/share/Kesto/provider-credentials/orvanel"},
        LocationCase{"SessionDirDoesNotMoveCredentials",
                     {{"HOME", "/h"}, {"KESTO_SESSION_DIR", "/s"}},
                     "/pw",
                     "/s",
                     "/h/.local/share/Kesto/provider-credentials/orvanel"},
        LocationCase{"RelativeSessionDirUnchanged",
                     {{"HOME", "/h"}, {"KESTO_SESSION_DIR", "rel/store/"}},
                     "/pw",
                     "rel/store/",
                     "/h/.local/share/Kesto/provider-credentials/orvanel"},
        LocationCase{"SessionDirNotTrimmed",
                     {{"HOME", "/h"}, {"KESTO_SESSION_DIR", " /s "}},
                     "/pw",
                     " /s ",
                     "/h/.local/share/Kesto/provider-credentials/orvanel"},
        LocationCase{"EmptySessionDirIsUnset",
                     {{"HOME", "/h"}, {"KESTO_SESSION_DIR", ""}},
                     "/pw",
                     "/h/.local/share/Kesto",
                     "/h/.local/share/Kesto/provider-credentials/orvanel"},
        LocationCase{"HomeUnsetUsesUserDatabase",
                     {},
                     "/pw",
                     "/pw/.local/share/Kesto",
                     "/pw/.local/share/Kesto/provider-credentials/orvanel"},
        LocationCase{"EmptyHomeUsesUserDatabase",
                     {{"HOME", ""}},
                     "/pw",
                     "/pw/.local/share/Kesto",
                     "/pw/.local/share/Kesto/provider-credentials/orvanel"},
        LocationCase{
            "NoHomeAnywhere", {{"HOME", ""}}, "", kUnavailableStorage, kUnavailableStorage},
        LocationCase{"NoHomeButSessionDir",
                     {{"KESTO_SESSION_DIR", "/s"}},
                     std::nullopt,
                     "/s",
                     kUnavailableStorage},
        LocationCase{"NoHomeButXdgDataHome",
                     {{"XDG_DATA_HOME", "/d"}},
                     std::nullopt,
                     "/d/Kesto",
                     "/d/Kesto/provider-credentials/orvanel"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StorageLocations, HomeUnsetFallsBackToTheRealUserDatabase) {
    struct passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') {
        GTEST_SKIP() << "the current user has no home folder in the user database";
    }
    const Environment environment = Environment::fixed({});  // only computes paths
    EXPECT_EQ(
        storage_outcome(provider_credential_directory(environment)),
        (fs::path(entry->pw_dir) / ".local/share/Kesto/provider-credentials/orvanel").string());
}

struct ScratchRootCase {
    const char* name;
    Variables variables;
    std::optional<std::string> account_home;
    std::string scratch_root;
};

// Test names carry the case; its bytes would only clutter them.
void PrintTo(const ScratchRootCase& c, std::ostream* out) {
    *out << c.name;
}

class ScratchRootTable : public ::testing::TestWithParam<ScratchRootCase> {};

TEST_P(ScratchRootTable, LanguageServiceScratchRoot) {
    const ScratchRootCase& c = GetParam();
    EXPECT_EQ(
        language_service_scratch_root(storage_environment_of(c.variables, c.account_home)).string(),
        c.scratch_root);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, ScratchRootTable,
    ::testing::Values(
        ScratchRootCase{"Home", {{"HOME", "/h"}}, "/pw", "/h/.cache/Kesto/language-service"},
        ScratchRootCase{"XdgCacheHome",
                        {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}},
                        "/pw",
                        "/c/Kesto/language-service"},
        ScratchRootCase{"UserDatabase", {}, "/pw", "/pw/.cache/Kesto/language-service"},
        ScratchRootCase{
            "NoHomeTmpdir", {{"TMPDIR", "/t"}}, std::nullopt, "/t/Kesto-language-service"},
        ScratchRootCase{"NoHomeNoTmpdir", {}, std::nullopt, "/tmp/Kesto-language-service"}),
    [](const auto& info) { return std::string(info.param.name); });

class StorageFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kesto-storage-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << support::errno_text(errno);
        dir_ = pattern;
        previous_umask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(previous_umask_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    static mode_t mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    Environment with_session_dir(const fs::path& root) const {
        return storage_environment_of(
            {{"HOME", (dir_ / "home").string()}, {"KESTO_SESSION_DIR", root.string()}},
            std::nullopt);
    }

    fs::path dir_;
    mode_t previous_umask_ = 0;
};

TEST_F(StorageFolders, MissingSessionDirIsCreatedWithPrivateWorkspaces) {
    const fs::path root = dir_ / "not" / "yet";
    auto opened = open_session_store(with_session_dir(root));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->root, root);
    EXPECT_EQ(opened->workspaces_directory, root / "SessionStore/v12/workspaces");
    EXPECT_TRUE(fs::is_directory(opened->workspaces_directory));
    EXPECT_EQ(mode_of(opened->workspaces_directory), 0700U);
    // Nothing but the store is made: the credential directory is the credential store's to create.
    EXPECT_FALSE(fs::exists(dir_ / "home"));
}

TEST_F(StorageFolders, DefaultRootIsTheApplicationDataFolder) {
    const Environment environment =
        storage_environment_of({{"HOME", (dir_ / "home").string()}}, std::nullopt);
    auto opened = open_session_store(environment);
    ASSERT_TRUE(opened) << opened.error();
    const fs::path data = dir_ / "home/.local/share/Kesto";
    EXPECT_EQ(opened->root, data);
    EXPECT_EQ(mode_of(data / "SessionStore/v12/workspaces"), 0700U);
    EXPECT_FALSE(fs::exists(data / "provider-credentials"));
}

TEST_F(StorageFolders, OpenWorkspacesDirectoryIsMadePrivate) {
    const fs::path workspaces = dir_ / "SessionStore/v12/workspaces";
    fs::create_directories(workspaces);
    ASSERT_EQ(::chmod(workspaces.c_str(), 0755), 0);
    const fs::path marker = workspaces / "kept";
    std::ofstream(marker) << "x";

    auto opened = open_session_store(with_session_dir(dir_));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(mode_of(workspaces), 0700U);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(StorageFolders, RefusedWorkspacesPaths) {
    struct Case {
        const char* name;
        void (*arrange)(const fs::path& root);
        std::string error;
    };
    const std::vector<Case> cases = {
        {"symbolic link to a directory",
         [](const fs::path& root) {
             fs::create_directories(root / "elsewhere");
             fs::create_directories(root / "SessionStore/v12");
             fs::create_directory_symlink(root / "elsewhere", root / "SessionStore/v12/workspaces");
         },
         "session repository initialization failed: session event log is corrupt: private "
         "storage path is not a real directory"},
        {"file in place of a parent",
         [](const fs::path& root) {
             fs::create_directories(root);
             std::ofstream(root / "SessionStore") << "not a folder";
         },
         "session repository initialization failed: session store I/O failed: " +
             std::system_category().message(ENOTDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir_ / c.name;
        c.arrange(root);
        auto opened = open_session_store(with_session_dir(root));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
    }
}

TEST_F(StorageFolders, NoHomeFailsBeforeTouchingTheDisk) {
    auto opened = open_session_store(storage_environment_of({}, std::nullopt));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "application support directory is unavailable");
}

TEST_F(StorageFolders, WorkspaceScratchFollowsTheCanonicalRoot) {
    const fs::path real = dir_ / "projects" / "app";
    fs::create_directories(real);
    fs::create_directory_symlink(real, dir_ / "link");
    const fs::path scratch_root = dir_ / "scratch";
    const fs::path canonical = fs::canonical(real);

    std::optional<fs::path> first;
    for (const fs::path& spelling :
         {real, dir_ / "link", dir_ / "projects" / "." / ".." / "projects" / "app"}) {
        SCOPED_TRACE(spelling.string());
        auto scratch = workspace_scratch_directory(scratch_root, spelling);
        ASSERT_TRUE(scratch) << scratch.error().describe();
        EXPECT_EQ(scratch->canonical_root, canonical);
        EXPECT_EQ(scratch->directory.parent_path(), scratch_root);
        const std::string name = scratch->directory.filename().string();
        EXPECT_EQ(name, support::sha256_hex(canonical.string()).substr(0, 24));
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
        if (first) {
            EXPECT_EQ(scratch->directory, *first);
        }
        first = scratch->directory;
    }
    EXPECT_FALSE(fs::exists(scratch_root));
}

TEST_F(StorageFolders, WorkspaceScratchFailures) {
    auto missing = workspace_scratch_directory(dir_ / "scratch", dir_ / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error_number, ENOENT);
    EXPECT_EQ(missing.error().message, std::system_category().message(ENOENT));

    auto nul = workspace_scratch_directory(dir_ / "scratch",
                                           fs::path(dir_.string() + std::string("/a\0b", 4)));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace kesto::agent
