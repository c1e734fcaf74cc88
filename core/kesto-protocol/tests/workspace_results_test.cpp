#include "kesto-protocol/workspace_results.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kesto-protocol/responses.h"

namespace kesto::protocol {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceOpenResult, WritesSortedKeysAndKeepsCapabilityOrder) {
    WorkspaceOpenResult result;
    result.workspace_id = "ws-1";
    result.overlay_generation = 7;

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"agentAccessMode":"readOnlyByDefault",)"
              R"("agentMutationCapabilities":["replaceText","createFile","deleteFile"],)"
              R"("backend":"localFs","grantKind":"nativePath","overlayGeneration":7,)"
              R"("workspaceId":"ws-1"})");
}

TEST(OverlayUpdateResult, WritesLargestGenerationUnsigned) {
    const OverlayUpdateResult result{std::numeric_limits<std::uint64_t>::max(), 0};

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"acceptedGeneration":18446744073709551615,"documentCount":0})");
}

TEST(FileSearchResult, WritesNullLimitReasonAndPathOnlyMatches) {
    const FileSearchResult result{{{"src/a.rs"}, {"b.txt"}}, 12, false, std::nullopt};

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"entriesScanned":12,"limitReason":null,)"
              R"("matches":[{"path":"src/a.rs"},{"path":"b.txt"}],"truncated":false})");
}

TEST(SearchResults, WriteEachLimitReasonByItsOwnEnumeration) {
    const std::pair<FileSearchLimitReason, std::string_view> file_reasons[] = {
        {FileSearchLimitReason::Matches, "matches"},
        {FileSearchLimitReason::Entries, "entries"},
        {FileSearchLimitReason::WallTime, "wallTime"},
    };
    for (const auto& [reason, name] : file_reasons) {
        const FileSearchResult result{{}, 0, true, reason};
        EXPECT_EQ(result.to_json_value().at("limitReason"), name);
    }

    const std::pair<WorkspaceContentSearchLimitReason, std::string_view> content_reasons[] = {
        {WorkspaceContentSearchLimitReason::Matches, "matches"},
        {WorkspaceContentSearchLimitReason::OutputBytes, "outputBytes"},
        {WorkspaceContentSearchLimitReason::WallTime, "wallTime"},
    };
    for (const auto& [reason, name] : content_reasons) {
        const WorkspaceContentSearchResult result{{}, 0, true, reason};
        EXPECT_EQ(result.to_json_value().at("limitReason"), name);
    }
}

TEST(WorkspaceContentSearchResult, WritesMatchWithFullRangeAndNullLimitReason) {
    const WorkspaceContentSearchResult result{
        {{"src/main.rs", {{3, 4}, {3, 9}}, "let value = 1;", false}}, 40, false, std::nullopt};

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"filesScanned":40,"limitReason":null,"matches":[{"lineText":"let value = 1;",)"
              R"("lineTextTruncated":false,"path":"src/main.rs",)"
              R"("range":{"end":{"character":9,"line":3},"start":{"character":4,"line":3}}}],)"
              R"("truncated":false})");
}

TEST(ReferenceResolveResult, WithoutCandidatesStillReportsCountsAndMatchKinds) {
    EXPECT_EQ((ReferenceResolveResult{{}, 5, true}.to_json_value().dump()),
              R"({"candidates":[],"filesScanned":5,"truncated":true})");

    const ReferenceResolveResult result{{{"a.rs", CodeReferenceMatchKind::Exact},
                                         {"x/a.rs", CodeReferenceMatchKind::Suffix},
                                         {"b/a.rs", CodeReferenceMatchKind::FileName},
                                         {"ab.rs", CodeReferenceMatchKind::Fuzzy}},
                                        9,
                                        false};
    EXPECT_EQ(result.to_json_value().at("candidates").dump(),
              R"([{"matchKind":"exact","path":"a.rs"},{"matchKind":"suffix","path":"x/a.rs"},)"
              R"({"matchKind":"fileName","path":"b/a.rs"},{"matchKind":"fuzzy","path":"ab.rs"}])");
}

TEST(ModelCatalogResult, WritesEntriesInOrderAndEmptyCatalogAsEmptyArray) {
    EXPECT_EQ(ModelCatalogResult{}.to_json_value().dump(), R"({"data":[]})");

    const ModelCatalogResult result{{{"m-2", "Second"}, {"m-1", "First"}}};
    EXPECT_EQ(
        result.to_json_value().dump(),
        R"({"data":[{"displayName":"Second","id":"m-2"},{"displayName":"First","id":"m-1"}]})");
}

TEST(OrvanelOAuthResults, WriteTheirFixedShapes) {
    OrvanelOAuthLoginStart start;
    start.attempt_id = "0b7e";
    start.authorization_url = "https://sign-in.example/authorize?s=1";
    EXPECT_EQ(start.to_json_value().dump(),
              R"({"attemptId":"0b7e","authorizationUrl":"https://sign-in.example/authorize?s=1",)"
              R"("expiresInSeconds":300})");

    EXPECT_EQ(OrvanelOAuthLoginPoll{OrvanelOAuthLoginState::Pending}.to_json_value().dump(),
              R"({"state":"pending"})");
    EXPECT_EQ(OrvanelOAuthLoginPoll{OrvanelOAuthLoginState::Authenticated}.to_json_value().dump(),
              R"({"state":"authenticated"})");
    EXPECT_EQ(OrvanelOAuthLogoutResult{false}.to_json_value().dump(), R"({"removed":false})");
}

TEST(OrvanelOAuthStatus, WritesMissingExpiryAsNullNotZero) {
    const std::pair<OrvanelOAuthStatus, std::string_view> cases[] = {
        {{false, std::nullopt}, R"({"authenticated":false,"expiresAtMs":null})"},
        {{true, 1718000000123}, R"({"authenticated":true,"expiresAtMs":1718000000123})"},
        {{false, 0}, R"({"authenticated":false,"expiresAtMs":0})"},
        {{false, -5}, R"({"authenticated":false,"expiresAtMs":-5})"},
    };
    for (const auto& [status, expected] : cases) {
        EXPECT_EQ(status.to_json_value().dump(), expected);
    }
}

TEST(WorkspaceResults, AreWrittenAsTheResultOfASuccessResponse) {
    const auto message = rpc::success_response("req-3", OverlayUpdateResult{4, 2});
    const auto encoded = RpcMessage::encode(message);

    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(
        *encoded,
        R"({"id":"req-3","jsonrpc":"2.0","result":{"acceptedGeneration":4,"documentCount":2}})");
}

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
}  // namespace kesto::protocol
