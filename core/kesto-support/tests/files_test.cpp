#include "kesto-support/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kesto-support/posix.h"

namespace kesto::support {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kesto-files-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << errno_text(errno);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void put(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static mode_t mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    fs::path dir_;
};

// Sets the umask for one scope.
class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

  private:
    mode_t old_;
};

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesLeavingNoTemporaryFile) {
    const fs::path target = dir_ / "settings.json";
    ASSERT_TRUE(write_file_atomically(target, "first", FileMode::Shared));
    EXPECT_EQ(slurp(target), "first");

    const std::string large(3 * 1024 * 1024 + 17, 'x');
    ASSERT_TRUE(write_file_atomically(target, large, FileMode::Shared));
    EXPECT_EQ(slurp(target), large);
    ASSERT_TRUE(write_file_atomically(target, "", FileMode::Shared));
    EXPECT_EQ(slurp(target), "");
    EXPECT_EQ(entries(), std::set<std::string>{"settings.json"});
}

TEST_F(FilesTest, AtomicWriteSetsTheModeWhateverTheUmask) {
    struct Case {
        mode_t umask;
        FileMode mode;
        mode_t expected;
    };
    const Case cases[] = {
        {0000, FileMode::Private, 0600}, {0777, FileMode::Private, 0600},
        {0022, FileMode::Shared, 0644},  {0077, FileMode::Shared, 0644},
        {0777, FileMode::Shared, 0644},
    };
    for (const auto& c : cases) {
        const fs::path target = dir_ / "moded";
        UmaskScope scope(c.umask);
        ASSERT_TRUE(write_file_atomically(target, "x", c.mode));
        EXPECT_EQ(mode_of(target), c.expected) << "umask " << std::oct << c.umask;
    }
    // Replacing a shared file with a private one makes it private.
    const fs::path shared = dir_ / "was-shared";
    ASSERT_TRUE(write_file_atomically(shared, "a", FileMode::Shared));
    ASSERT_TRUE(write_file_atomically(shared, "b", FileMode::Private));
    EXPECT_EQ(mode_of(shared), 0600U);
    EXPECT_EQ(slurp(shared), "b");
}

TEST_F(FilesTest, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
    // A folder in the target's place makes the rename fail, as root too.
    const fs::path target = dir_ / "occupied";
    fs::create_directory(target);
    put(target / "inside", "kept");

    const auto result = write_file_atomically(target, "new", FileMode::Private);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().operation, "rename");
    EXPECT_EQ(result.error().path, target);
    EXPECT_EQ(result.error().error_number, EISDIR);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_EQ(slurp(target / "inside"), "kept");
    EXPECT_EQ(entries(), std::set<std::string>{"occupied"});
}

TEST_F(FilesTest, FailedWriteKeepsTheOldContent) {
    // A file size limit below the new content makes write() fail with EFBIG, as root too.
    const fs::path target = dir_ / "state.json";
    put(target, "old content");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    const auto result = write_file_atomically(target, std::string(10000, 'n'), FileMode::Private);

    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().operation, "write");
    EXPECT_EQ(result.error().error_number, EFBIG);
    EXPECT_EQ(slurp(target), "old content");
    EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicWriteIntoAMissingFolderFails) {
    const auto result = write_file_atomically(dir_ / "missing" / "file", "x", FileMode::Private);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().operation, "open");
    EXPECT_EQ(result.error().error_number, ENOENT);
    EXPECT_NE(result.error().describe().find((dir_ / "missing").string()), std::string::npos);
    EXPECT_TRUE(entries().empty());
}

TEST_F(FilesTest, PrivateFoldersAre0700WhateverTheUmask) {
    UmaskScope scope(0777);
    ASSERT_TRUE(create_private_directory(dir_ / "one"));
    EXPECT_EQ(mode_of(dir_ / "one"), 0700U);

    ASSERT_TRUE(create_private_directories(dir_ / "a" / "b" / "c"));
    for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}) {
        EXPECT_EQ(mode_of(p), 0700U) << p;
    }
    // Again, and with a trailing separator: everything exists, nothing fails.
    EXPECT_TRUE(create_private_directories(dir_ / "a" / "b" / "c" / ""));
    EXPECT_TRUE(create_private_directory(dir_ / "one"));
}

TEST_F(FilesTest, ExistingFoldersKeepTheirMode) {
    UmaskScope scope(0);
    const fs::path open_folder = dir_ / "open";
    ASSERT_EQ(::mkdir(open_folder.c_str(), 0755), 0);

    ASSERT_TRUE(create_private_directory(open_folder));
    ASSERT_TRUE(create_private_directories(open_folder / "inner"));
    EXPECT_EQ(mode_of(open_folder), 0755U);
    EXPECT_EQ(mode_of(open_folder / "inner"), 0700U);
}

TEST_F(FilesTest, AFileInTheWayOfAFolderFails) {
    put(dir_ / "file", "x");
    const auto one = create_private_directory(dir_ / "file");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().operation, "mkdir");
    EXPECT_EQ(one.error().error_number, EEXIST);

    const auto below = create_private_directories(dir_ / "file" / "sub");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().path, dir_ / "file" / "sub");
    EXPECT_EQ(below.error().error_number, ENOTDIR);
}

TEST_F(FilesTest, AppendAddsToTheEndAndCreatesWithTheMode) {
    UmaskScope scope(0777);
    const fs::path log = dir_ / "events.jsonl";
    ASSERT_TRUE(append_durably(log, "{\"a\":1}\n", FileMode::Private));
    EXPECT_EQ(mode_of(log), 0600U);
    ASSERT_TRUE(append_durably(log, "{\"b\":2}\n", FileMode::Private));
    const std::string large(2 * 1024 * 1024, 'z');
    ASSERT_TRUE(append_durably(log, large, FileMode::Private));
    EXPECT_EQ(slurp(log), "{\"a\":1}\n{\"b\":2}\n" + large);

    // An existing file keeps its mode.
    const fs::path shared = dir_ / "shared.jsonl";
    put(shared, "x\n");
    ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
    ASSERT_TRUE(append_durably(shared, "y\n", FileMode::Private));
    EXPECT_EQ(mode_of(shared), 0640U);
    EXPECT_EQ(slurp(shared), "x\ny\n");
}

TEST_F(FilesTest, ConcurrentAppendsKeepEveryRecordWhole) {
    const fs::path log = dir_ / "shared.jsonl";
    constexpr int kThreads = 4;
    constexpr int kRecords = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kRecords; ++i) {
                const std::string line = std::to_string(t) + ":" + std::to_string(i) + ":" +
                                         std::string(3000, 'r') + "\n";
                EXPECT_TRUE(append_durably(log, line, FileMode::Private));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::string> seen;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto last = line.rfind(':');
        ASSERT_NE(last, std::string::npos);
        EXPECT_EQ(line.substr(last + 1), std::string(3000, 'r'));
        EXPECT_TRUE(seen.insert(line.substr(0, last)).second) << line.substr(0, last);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

TEST_F(FilesTest, AppendThroughADanglingLinkFails) {
    const fs::path log = dir_ / "dangling";
    fs::create_symlink(dir_ / "nowhere" / "x", log);
    const auto result = append_durably(log, "x", FileMode::Private);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().operation, "open");
}

TEST_F(FilesTest, AppendRefusesALinkToAnExistingFile) {
    const fs::path target = dir_ / "target";
    put(target, "kept");
    const fs::path log = dir_ / "link";
    fs::create_symlink(target, log);
    const auto result = append_durably(log, "x", FileMode::Private);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error_number, ELOOP);
    EXPECT_EQ(slurp(target), "kept");
}

TEST_F(FilesTest, ReadFileReturnsTheBytesUpToTheCap) {
    const fs::path file = dir_ / "data.bin";
    const std::string bytes("a\0b\nc\xff", 6);
    put(file, bytes);
    ASSERT_EQ(read_file(file, 6), bytes);
    ASSERT_EQ(read_file(file, 1 << 20), bytes);

    const auto over = read_file(file, 5);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().operation, "read");
    EXPECT_EQ(over.error().path, file);
    EXPECT_EQ(over.error().error_number, EFBIG);

    put(dir_ / "empty", "");
    EXPECT_EQ(read_file(dir_ / "empty", 0), std::string());
}

TEST_F(FilesTest, ReadFileCapsFilesThatReportNoSize) {
    // Files under /proc report size 0 and are read to their end.
    const fs::path status = "/proc/self/status";
    const auto whole = read_file(status, 1 << 20);
    ASSERT_TRUE(whole) << whole.error().describe();
    EXPECT_NE(whole->find("Pid:"), std::string::npos);

    const auto capped = read_file(status, 16);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().error_number, EFBIG);
}

TEST_F(FilesTest, ReadFileReportsMissingFilesAndFolders) {
    const auto missing = read_file(dir_ / "absent", 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().operation, "open");
    EXPECT_EQ(missing.error().error_number, ENOENT);

    const auto folder = read_file(dir_, 100);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().error_number, EISDIR);
}

TEST_F(FilesTest, ListingGivesEveryNameOfTheFolderAndNothingElse) {
    const auto empty = list_directory(dir_);
    ASSERT_TRUE(empty) << empty.error().describe();
    EXPECT_TRUE(empty->empty());

    std::set<std::string> expected = {"file", ".hidden", "sub", "dangling",
                                      "\xc3\xa9t\xc3\xa9\nline"};
    for (const char* name : {"file", ".hidden", "\xc3\xa9t\xc3\xa9\nline"}) put(dir_ / name, "x");
    fs::create_directory(dir_ / "sub");
    put(dir_ / "sub" / "inside", "not listed");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    // More entries than one read of the folder returns.
    for (int i = 0; i < 1500; ++i) {
        const std::string name = "entry-" + std::to_string(i) + std::string(40, 'n');
        put(dir_ / name, "");
        expected.insert(name);
    }

    const auto names = list_directory(dir_);
    ASSERT_TRUE(names) << names.error().describe();
    EXPECT_EQ(names->size(), expected.size());
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), expected);
}

TEST_F(FilesTest, ListingReportsWhatCannotBeOpenedAsAFolder) {
    put(dir_ / "file", "x");
    struct Case {
        fs::path path;
        int error_number;
    };
    for (const Case& c : {Case{dir_ / "absent", ENOENT}, Case{dir_ / "file", ENOTDIR}}) {
        const auto listed = list_directory(c.path);
        ASSERT_FALSE(listed) << c.path;
        EXPECT_EQ(listed.error().operation, "opendir");
        EXPECT_EQ(listed.error().path, c.path);
        EXPECT_EQ(listed.error().error_number, c.error_number);
    }
}

}  // namespace
}  // namespace kesto::support
