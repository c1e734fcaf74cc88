#include "kesto-workspace/mutation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using MutationKind = WorkspaceError::Kind;

support::UniqueFd open_folder(const fs::path& folder) {
    return support::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MutationRead, RefusesWhatIsNotASmallTextFileWithoutFollowingLinks) {
    TempFolder folder;
    folder.write("ok.txt", "hello\n");
    folder.write("empty.txt", "");
    folder.write("exact.txt", std::string(kMutationSizeLimit, 'a'));
    folder.write("big.txt", std::string(kMutationSizeLimit + 1, 'a'));
    folder.write("nul.txt", std::string("a\0b", 3));
    folder.write("latin1.txt", "caf\xE9");
    fs::create_symlink(folder.path() / "ok.txt", folder.path() / "link.txt");
    fs::create_directories(folder.path() / "dir");
    ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
    auto fd = open_folder(folder.path());
    struct Case {
        std::string name;
        std::optional<MutationKind> failure;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"ok.txt", std::nullopt, ""},
        {"empty.txt", std::nullopt, ""},
        {"exact.txt", std::nullopt, ""},
        {"missing.txt", MutationKind::NotFound, "resource not found: p/missing.txt"},
        {"link.txt", MutationKind::TargetNotRegularFile,
         "workspace target is not a regular file: p/link.txt"},
        {"dir", MutationKind::TargetNotRegularFile,
         "workspace target is not a regular file: p/dir"},
        {"fifo", MutationKind::TargetNotRegularFile,
         "workspace target is not a regular file: p/fifo"},
        {"big.txt", MutationKind::ReadLimitExceeded,
         "read limit exceeded for p/big.txt: 2097153 > 2097152"},
        {"nul.txt", MutationKind::UnsupportedContent, "unsupported or binary content: p/nul.txt"},
        {"latin1.txt", MutationKind::UnsupportedContent,
         "unsupported or binary content: p/latin1.txt"},
    };
    for (const auto& c : cases) {
        auto read = read_mutation_target(fd.get(), c.name, "p/" + c.name);
        if (!c.failure) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().text();
            EXPECT_EQ(read->text, TempFolder::read(folder.path() / c.name));
            EXPECT_EQ(read->revision, content_revision(read->text));
            EXPECT_EQ(read->size, read->text.size());
            EXPECT_TRUE(S_ISREG(read->mode));
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().kind, *c.failure) << c.name;
            EXPECT_EQ(read.error().text(), c.text);
        }
    }
    EXPECT_EQ(content_revision(""),
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(MutationChecks, RevisionIdentityAndNewText) {
    TempFolder folder;
    folder.write("a.txt", "same");
    auto fd = open_folder(folder.path());
    auto read = read_mutation_target(fd.get(), "a.txt", "a.txt");
    ASSERT_TRUE(read);
    EXPECT_TRUE(check_expected_revision(*read, read->revision));
    auto changed = check_expected_revision(*read, content_revision("other"));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), "workspace file revision changed: a.txt");
    EXPECT_TRUE(check_same_file(fd.get(), "a.txt", *read, "a.txt"));

    // Another inode with identical content, then a link: both are other files.
    folder.write("b.txt", "same");
    fs::rename(folder.path() / "b.txt", folder.path() / "a.txt");
    EXPECT_EQ(check_same_file(fd.get(), "a.txt", *read, "a.txt").error().kind,
              MutationKind::RevisionChanged);
    fs::remove(folder.path() / "a.txt");
    fs::create_symlink("elsewhere", folder.path() / "a.txt");
    EXPECT_EQ(check_same_file(fd.get(), "a.txt", *read, "a.txt").error().kind,
              MutationKind::RevisionChanged);
    fs::remove(folder.path() / "a.txt");
    EXPECT_EQ(check_same_file(fd.get(), "a.txt", *read, "a.txt").error().kind, MutationKind::Io);

    EXPECT_TRUE(check_new_text("fine", "x", 4));
    EXPECT_EQ(check_new_text("toolong", "x", 4).error().text(), "read limit exceeded for x: 7 > 4");
    EXPECT_EQ(check_new_text(std::string("a\0", 2), "x", 4).error().kind,
              MutationKind::UnsupportedContent);
}

TEST(MutationStaging, SkipsTakenNamesAndGivesUpAfterSixteen) {
    TempFolder folder;
    auto fd = open_folder(folder.path());
    const std::uint64_t first = peek_staging_counter();
    for (std::uint64_t i = 0; i < 16; ++i) {
        folder.write(staging_file_name(::getpid(), first + i), "taken");
    }
    auto exhausted = create_staging_file(fd.get(), "a.txt");
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().text(),
              "I/O error for a.txt: could not allocate a unique mutation staging file");

    const std::uint64_t next = peek_staging_counter();
    EXPECT_EQ(next, first + 16);
    for (std::uint64_t i = 0; i < 5; ++i)
        folder.write(staging_file_name(::getpid(), next + i), "x");
    auto staging = create_staging_file(fd.get(), "a.txt");
    ASSERT_TRUE(staging) << staging.error().text();
    EXPECT_EQ(staging->name, staging_file_name(::getpid(), next + 5));
    struct stat status {};
    ASSERT_EQ(::fstat(staging->fd.get(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(MutationReplace, KeepsPermissionsAndLeavesNoStagingFileBehind) {
    TempFolder folder;
    const auto target = folder.write("run.sh", "echo old\n");
    ::chmod(target.c_str(), 0755);
    auto fd = open_folder(folder.path());
    auto read = read_mutation_target(fd.get(), "run.sh", "run.sh");
    ASSERT_TRUE(read);
    auto revision = replace_file_text(fd.get(), "run.sh", "run.sh", read->revision, "echo new\n");
    ASSERT_TRUE(revision) << revision.error().text();
    EXPECT_EQ(*revision, content_revision("echo new\n"));
    EXPECT_EQ(TempFolder::read(target), "echo new\n");
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    auto stale = replace_file_text(fd.get(), "run.sh", "run.sh", read->revision, "echo other\n");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, MutationKind::RevisionChanged);
    EXPECT_EQ(TempFolder::read(target), "echo new\n");

    fs::create_symlink(target, folder.path() / "link.sh");
    auto through_link = replace_file_text(fd.get(), "link.sh", "link.sh", *revision, "x");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().kind, MutationKind::TargetNotRegularFile);
    EXPECT_EQ(entries(folder.path()), (std::vector<std::string>{"link.sh", "run.sh"}));
}

}  // namespace
}  // namespace kesto::workspace
