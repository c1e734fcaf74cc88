#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-support/cancellation.h"
#include "kesto-support/deadline.h"
#include "kesto-support/subprocess.h"
#include "orvanel-llm-provider/credential_store.h"
#include "orvanel-llm-provider/secret_service.h"
#include "orvanel-llm-provider/stored_session.h"
#include "orvanel-llm-provider/tests/support/secret_service_session.h"

namespace orvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kesto::support::CancellationToken;
using Kind = OrvanelError::Kind;
using Identity = kesto::protocol::OrvanelClientIdentity;

const auto* const kSecretService = testing::SecretServiceEnvironment::install();

OrvanelSession session(std::string access, std::string uid = "u1") {
    OrvanelSession s;
    s.access_token = std::move(access);
    s.refresh_token = "refresh-secret";
    s.expires_at_ms = 1'900'000'000'000;
    s.domain = "sso.example.test";
    s.uid = std::move(uid);
    s.enterprise_id = "e1";
    return s;
}

std::string record_bytes(const OrvanelSession& s) {
    return std::string(StoredOrvanelSession::from_session(s).write().expose());
}

void write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

// Every file under `root` (the secret store lives elsewhere), read as bytes.
std::string all_file_bytes(const fs::path& root) {
    std::string bytes;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
}

// Whether process `pid` has `path` open.
bool holds_open(pid_t pid, const fs::path& path) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (fs::read_symlink(fd.path(), error) == path) return true;
    }
    return false;
}

class CredentialStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kesto-store-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        directory_ = root_ / "Kesto" / "provider-credentials" / "orvanel";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Items live in the one keyring of the test program, so each test names its own providers.
    static std::string provider_id(std::string provider) {
        return provider + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    OrvanelCredentialStore store(std::string provider = "provider-1",
                                 Identity identity = Identity::VClaude) {
        auto made = OrvanelCredentialStore::create(directory_, provider_id(provider), identity);
        EXPECT_TRUE(made.has_value());
        return std::move(made).value();
    }

    fs::path root_;
    fs::path directory_;
};

TEST_F(CredentialStoreTest, ProviderIdsAreCheckedByLengthOnlyAndNeverShareAnItem) {
    const std::pair<std::size_t, bool> cases[] = {{0, false}, {1, true}, {200, true}, {201, false}};
    for (const auto& [length, accepted] : cases) {
        SCOPED_TRACE(length);
        auto made =
            OrvanelCredentialStore::create(directory_, std::string(length, 'p'), Identity::VCodex);
        EXPECT_EQ(made.has_value(), accepted);
        if (!made) {
            EXPECT_EQ(made.error(), invalid_configuration("provider ID is invalid"));
        }
    }
    const auto lower = store("gw");
    const auto upper = store("GW");
    const auto codex = store("gw", Identity::VCodex);
    EXPECT_NE(lower.item_account(), upper.item_account());
    EXPECT_NE(lower.item_account(), codex.item_account());
    EXPECT_NE(lower.lock_path(), upper.lock_path());
    EXPECT_EQ(lower.item_account().find("gw"), std::string::npos);
    EXPECT_TRUE(lower.item_account().starts_with("vclaude-"));
    EXPECT_TRUE(codex.item_account().starts_with("vcodex-"));
}

TEST_F(CredentialStoreTest, WriteReadAndRemoveGoThroughTheSecretStoreOnly) {
    const auto s = store();
    auto first = store::load_session_blocking(s, CancellationToken());
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->session.has_value());
    first->lock.release();
    // Only the lock file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 1);

    auto lock = store::lock_credentials(s, CancellationToken());
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(
        store::write_session_blocking(s, std::move(lock).value(), session("access-secret")));
    EXPECT_EQ(fs::status(directory_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(all_file_bytes(root_).find("secret"), std::string::npos);

    auto loaded = store::load_session_blocking(s, CancellationToken());
    ASSERT_TRUE(loaded.has_value() && loaded->session.has_value());
    EXPECT_EQ(loaded->session->access_token, "access-secret");
    EXPECT_EQ(loaded->session->enterprise_id, "e1");
    loaded->lock.release();

    auto removing = store::lock_credentials(s, CancellationToken());
    EXPECT_EQ(s.remove(), ProviderResult<bool>(true));
    EXPECT_EQ(s.remove(), ProviderResult<bool>(false));
    EXPECT_FALSE(*secret_service::find(s.item_account()));
}

TEST_F(CredentialStoreTest, APrivateEarlierFileMovesIntoTheSecretStore) {
    const auto s = store();
    write_file(s.credential_path(), record_bytes(session("legacy-secret")), 0600);
    auto read = s.read();
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->access_token, "legacy-secret");
    EXPECT_FALSE(fs::exists(s.credential_path()));
    auto item = secret_service::find(s.item_account());
    ASSERT_TRUE(item && *item);
    EXPECT_NE((*item)->expose().find("legacy-secret"), std::string::npos);
}

TEST_F(CredentialStoreTest, UnsafeEarlierFilesAreRefusedAndKeptUntilAWriteOrRemoval) {
    struct Case {
        std::string name;
        std::function<void(const OrvanelCredentialStore&)> plant;
    };
    const Case cases[] = {
        {"readable by others",
         [](const auto& s) { write_file(s.credential_path(), record_bytes(session("a")), 0644); }},
        {"too large",
         [](const auto& s) {
             std::string bytes = record_bytes(session("a"));
             bytes.resize(65'537, ' ');
             write_file(s.credential_path(), bytes, 0600);
         }},
        {"a link",
         [this](const auto& s) {
             write_file(root_ / "elsewhere", record_bytes(session("a")), 0600);
             fs::create_symlink(root_ / "elsewhere", s.credential_path());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = store(c.name);
        c.plant(s);
        EXPECT_EQ(s.read(), fail(Kind::CredentialStorage));
        EXPECT_TRUE(fs::symlink_status(s.credential_path()).type() != fs::file_type::not_found);
        ASSERT_TRUE(s.write(session("fresh")));
        EXPECT_EQ(fs::symlink_status(s.credential_path()).type(), fs::file_type::not_found);
        ASSERT_TRUE(s.remove());
    }
    // Padded with white space to exactly the limit, a record is read.
    const auto s = store();
    std::string padded = record_bytes(session("padded"));
    padded.resize(65'536, ' ');
    write_file(s.credential_path(), padded, 0600);
    auto read = s.read();
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->access_token, "padded");
    ASSERT_TRUE(s.remove());
}

TEST_F(CredentialStoreTest, OnlyThisStoresUuidTemporariesAreCleanedUp) {
    const auto s = store("one");
    const auto other = store("two");
    fs::create_directories(directory_);
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const fs::path orphans[] = {directory_ / (s.temporary_prefix() + uuid + ".tmp"),
                                directory_ / (s.temporary_prefix() + "{" + uuid + "}.tmp")};
    const fs::path kept[] = {directory_ / (s.temporary_prefix() + "not-a-uuid.tmp"),
                             directory_ / (other.temporary_prefix() + uuid + ".tmp")};
    for (const auto& path : orphans) write_file(path, "x", 0600);
    for (const auto& path : kept) write_file(path, "x", 0600);
    EXPECT_EQ(s.remove(), ProviderResult<bool>(true));  // removed nothing but the orphans
    for (const auto& path : orphans) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(CredentialStoreTest, ALockWaitEndsSoonAfterCancellation) {
    const auto s = store();
    auto held = store::lock_credentials(s, CancellationToken());
    ASSERT_TRUE(held.has_value());
    CancellationToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);  // lets the waiter reach its polling loop
        token.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto waited = store::load_session_blocking(s, token);
    const auto cancelled_after = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(waited.error(), provider_error(Kind::Cancelled));
    EXPECT_LT(cancelled_after, 50ms + 200ms);
    held->release();
    // The cancelled wait kept no descriptor that holds the lock.
    EXPECT_TRUE(store::lock_credentials(s, CancellationToken()).has_value());
}

TEST_F(CredentialStoreTest, TwoProcessesUpdatingAtOnceLoseNoUpdateAndTearNoRecord) {
    const auto s = store();
    constexpr int kSteps = 25;
    // Both writers queue behind a lock this test holds, so that they run at the same time.
    auto held = store::lock_credentials(s, CancellationToken());
    ASSERT_TRUE(held.has_value());
    std::vector<kesto::support::Subprocess> writers;
    for (const char* tag : {"a", "b"}) {
        kesto::support::SubprocessOptions options;
        options.program = ORVANEL_STORE_WRITER;
        options.arguments = {directory_.string(), provider_id("provider-1"), tag,
                             std::to_string(kSteps)};
        options.stdin_mode = kesto::support::StdioMode::Null;
        options.stdout_mode = kesto::support::StdioMode::Null;
        auto started = kesto::support::Subprocess::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        writers.push_back(std::move(*started));
    }
    const auto waiting = kesto::support::Deadline::after(10s);
    while (!std::all_of(writers.begin(), writers.end(),
                        [&](const auto& w) { return holds_open(w.pid(), s.lock_path()); })) {
        ASSERT_FALSE(waiting.expired()) << "the writers never reached the lock";
        std::this_thread::sleep_for(5ms);
    }
    held->release();
    for (auto& writer : writers) {
        auto output = writer.read_all(kesto::support::Deadline::after(60s), CancellationToken());
        ASSERT_TRUE(output.has_value());
        const auto status = writer.wait(kesto::support::Deadline::after(10s), CancellationToken());
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->success()) << output->standard_error;
    }

    auto loaded = store::load_session_blocking(s, CancellationToken());
    ASSERT_TRUE(loaded.has_value() && loaded->session.has_value());
    const OrvanelSession& last = *loaded->session;
    // Every update of both writers is in the history.
    std::string history = last.enterprise_id;
    std::sort(history.begin(), history.end());
    EXPECT_EQ(history, std::string(kSteps, 'a') + std::string(kSteps, 'b'));
    EXPECT_EQ(last.expires_at_ms, 1'900'000'000'000 + 2 * kSteps);
    // The record is the last step of the writer that finished last, whole.
    const std::string writer(1, last.enterprise_id.back());
    EXPECT_EQ(last.access_token, writer + "-access-" + std::to_string(kSteps - 1));
    EXPECT_EQ(last.refresh_token, writer + "-refresh-" + std::to_string(kSteps - 1));
    EXPECT_EQ(last.uid, "u1");
    EXPECT_EQ(s.remove(), ProviderResult<bool>(true));
}

TEST_F(CredentialStoreTest, ADirectoryReplacedByALinkIsRefused) {
    const auto s = store();
    fs::rename(directory_, root_ / "real");
    fs::create_directory_symlink(root_ / "real", directory_);
    EXPECT_EQ(OrvanelCredentialStore::create(directory_, "other", Identity::VClaude).error(),
              provider_error(Kind::CredentialStorage));
    EXPECT_EQ(s.write(session("x")), fail(Kind::CredentialStorage));
}

}  // namespace
}  // namespace orvanel
