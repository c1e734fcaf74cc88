#include "orvanel-llm-provider/credential_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace orvanel {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class CredentialDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kesto-credentials-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static ::mode_t mode_of(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return status.st_mode & 07777;
    }

    fs::path root_;
};

// SHA-256 of "abc".
constexpr std::string_view kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST_F(CredentialDirectoryTest, DerivesTheFileSetFromTheIdentityAndTheDigest) {
    const fs::path directory = root_ / "provider-credentials" / "orvanel";

    const auto set = credential_file_path(directory, "abc", OrvanelClientIdentity::VClaude);

    ASSERT_TRUE(set.has_value()) << set.error().message;
    const std::string key = "vclaude-" + std::string(kAbcDigest);
    EXPECT_EQ(set->directory, directory);
    EXPECT_EQ(set->key, key);
    EXPECT_EQ(set->credential_file, directory / (key + ".json"));
    EXPECT_EQ(set->lock_file, directory / ("." + key + ".lock"));
    EXPECT_EQ(set->temporary_prefix, "." + key + ".oauth-");
    // The missing parents were created and the directory is owner-only.
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_EQ(mode_of(directory), 0700u);
}

TEST_F(CredentialDirectoryTest, KeysDifferByIdentityAndByLetterCase) {
    const auto claude = credential_file_path(root_, "Gateway", OrvanelClientIdentity::VClaude);
    const auto codex = credential_file_path(root_, "Gateway", OrvanelClientIdentity::VCodex);
    const auto lower = credential_file_path(root_, "gateway", OrvanelClientIdentity::VClaude);

    ASSERT_TRUE(claude && codex && lower);
    EXPECT_EQ(claude->key.substr(0, 8), "vclaude-");
    EXPECT_EQ(codex->key.substr(0, 7), "vcodex-");
    EXPECT_EQ(claude->key.substr(8), codex->key.substr(7));
    EXPECT_NE(claude->credential_file, codex->credential_file);
    EXPECT_NE(claude->key, lower->key);
}

TEST_F(CredentialDirectoryTest, KeepsProviderIdCharactersOutOfFileNames) {
    const auto set = credential_file_path(root_, "../../etc/passwd", OrvanelClientIdentity::VCodex);

    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->credential_file.parent_path(), root_);
    EXPECT_EQ(set->key.find('/'), std::string::npos);
    EXPECT_EQ(set->key.size(), std::string("vcodex-").size() + 64);
}

TEST_F(CredentialDirectoryTest, BoundsTheProviderIdBeforeTouchingTheDisk) {
    const std::pair<std::string, bool> cases[] = {
        {std::string(200, 'p'), true},
        {std::string(201, 'p'), false},
        {"", false},
        {" ", true},  // the characters are not examined here
    };
    for (const auto& [provider_id, accepted] : cases) {
        const fs::path directory = root_ / ("d" + std::to_string(provider_id.size()));
        const auto set =
            credential_file_path(directory, provider_id, OrvanelClientIdentity::VClaude);

        EXPECT_EQ(set.has_value(), accepted) << provider_id.size();
        if (!accepted) {
            EXPECT_EQ(set.error().kind, CredentialFileError::Kind::InvalidProviderId);
            EXPECT_EQ(set.error().message, "provider ID is invalid");
            EXPECT_FALSE(fs::exists(directory));
        }
    }
}

TEST_F(CredentialDirectoryTest, NarrowsAnExistingDirectoryToOwnerOnly) {
    const fs::path directory = root_ / "open";
    ASSERT_TRUE(fs::create_directory(directory));
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);

    ASSERT_TRUE(secure_credential_directory(directory).has_value());

    EXPECT_EQ(mode_of(directory), 0700u);
}

TEST_F(CredentialDirectoryTest, RefusesALinkToADirectoryAndARegularFile) {
    const fs::path target = root_ / "target";
    ASSERT_TRUE(fs::create_directory(target));
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    const fs::path link = root_ / "link";
    fs::create_directory_symlink(target, link);
    const fs::path file = root_ / "file";
    std::ofstream(file) << "x";

    for (const fs::path& path : {link, file}) {
        const auto set = credential_file_path(path, "abc", OrvanelClientIdentity::VClaude);
        ASSERT_FALSE(set.has_value()) << path;
        EXPECT_EQ(set.error().kind, CredentialFileError::Kind::Storage) << path;
    }
    // The link's target kept its permissions.
    EXPECT_EQ(mode_of(target), 0755u);
}

}  // namespace
}  // namespace orvanel
