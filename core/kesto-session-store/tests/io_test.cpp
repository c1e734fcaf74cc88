#include "kesto-session-store/io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kesto-session-store/tests/support/temp_folder.h"

namespace kesto::store {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_whole;
using testing::TempFolder;
using testing::write_whole;
using Kind = SessionStoreError::Kind;

std::string io_corrupt(std::string_view detail) {
    return "session event log is corrupt: " + std::string(detail);
}

TEST(StoreFiles, PrivateDirectoriesAreCreatedAndNarrowedTo0700) {
    TempFolder temp;
    const fs::path nested = temp / "a" / "b" / "c";
    ASSERT_TRUE(prepare_private_directory(nested));
    EXPECT_EQ(mode_of(temp / "a"), 0700);
    EXPECT_EQ(mode_of(nested), 0700);

    const fs::path open = temp / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    ASSERT_TRUE(prepare_private_directory(open));
    EXPECT_EQ(mode_of(open), 0700);
}

TEST(StoreFiles, AReadyPrivateFolderIsAcceptedButNeverThroughALink) {
    TempFolder temp;
    fs::create_directory(temp / "ready");
    ::chmod((temp / "ready").c_str(), 0700);
    write_whole(temp / "ready" / "kept", "x");
    fs::create_symlink(temp / "ready", temp / "link");
    ASSERT_TRUE(prepare_private_directory(temp / "ready"));
    EXPECT_EQ(read_whole(temp / "ready" / "kept"), "x");
    // The link names a folder that is already private: it is still refused.
    auto linked = prepare_private_directory(temp / "link");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), io_corrupt("private storage path is not a real directory"));
    EXPECT_TRUE(fs::is_symlink(temp / "link"));
}

TEST(StoreFiles, LinksAndWrongTypesAreCorruptNeverFollowed) {
    TempFolder temp;
    fs::create_directory(temp / "real");
    fs::create_symlink(temp / "real", temp / "link");
    write_whole(temp / "file", "x");
    ::chmod((temp / "real").c_str(), 0755);

    auto linked = prepare_private_directory(temp / "link");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), io_corrupt("private storage path is not a real directory"));
    EXPECT_EQ(mode_of(temp / "real"), 0755);

    EXPECT_EQ(ensure_regular_file(temp / "link").error().message(),
              io_corrupt("private storage path is not a real file"));
    EXPECT_EQ(ensure_regular_file(temp / "real").error().message(),
              io_corrupt("private storage path is not a real file"));
    EXPECT_EQ(check_real_directory(temp / "link", "quarantine session").error().message(),
              io_corrupt("quarantine session path is not a real directory"));
    EXPECT_EQ(check_subagent_directory(temp / "file").error().message(),
              io_corrupt("subagent parent path is not a real directory"));
    EXPECT_TRUE(check_subagent_directory(temp / "real"));
}

TEST(StoreFiles, RegularFilesAreNarrowedTo0600) {
    TempFolder temp;
    write_whole(temp / ".writer.lock", "");
    ::chmod((temp / ".writer.lock").c_str(), 0644);
    ASSERT_TRUE(ensure_regular_file(temp / ".writer.lock"));
    EXPECT_EQ(mode_of(temp / ".writer.lock"), 0600);
}

TEST(StoreFiles, SessionDirectoryChecks) {
    TempFolder temp;
    fs::create_directory(temp / "s1");
    fs::create_symlink(temp / "s1", temp / "s2");

    EXPECT_TRUE(check_session_directory(temp / "s1", "s1"));
    struct Case {
        fs::path directory;
        std::string id;
        std::string text;
    };
    const std::vector<Case> cases = {
        // The identifier is refused before any path is looked at.
        {temp / "missing", "a/b", "invalid session store identifier"},
        {temp / "missing", "../x", "invalid session store identifier"},
        {temp / "missing", "..", "invalid session store identifier"},
        {temp / "missing", "missing", "session not found: missing"},
        {temp / "s2", "s2", io_corrupt("session path is not a real directory")},
    };
    for (const auto& c : cases) {
        auto checked = check_session_directory(c.directory, c.id);
        ASSERT_FALSE(checked) << c.id;
        EXPECT_EQ(checked.error().message(), c.text) << c.id;
    }
}

TEST(StoreFiles, FileNamesFromManifests) {
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", false},  {"a/b", false}, {"a\\b", false}, {"checkpoint-3.jsonl", true},
        {"..", true}, {".", true},
    };
    for (const auto& c : cases) {
        auto checked = validate_file_name(c.name, "history checkpoint");
        EXPECT_EQ(static_cast<bool>(checked), c.valid) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error().message(),
                      io_corrupt("history checkpoint has an invalid file name"));
        }
    }
    EXPECT_EQ(require_checkpoint_header(false).error().message(),
              io_corrupt("checkpoint header is missing"));
    EXPECT_TRUE(require_checkpoint_header(true));
}

TEST(StoreFiles, AtomicJsonWritesAtTheLimitAndLeaveNothingBehind) {
    TempFolder temp;
    const fs::path target = temp / "view" / "manifest.json";
    const std::string exact(64, 'x');
    ASSERT_TRUE(write_json_atomic(target, exact, 64));
    EXPECT_EQ(read_whole(target), exact + "\n");
    EXPECT_EQ(mode_of(target), 0600);
    EXPECT_EQ(mode_of(temp / "view"), 0700);

    auto over = write_json_atomic(target, exact + "y", 64);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), io_corrupt("derived JSON exceeds its size limit"));
    EXPECT_EQ(read_whole(target), exact + "\n");

    ASSERT_TRUE(write_json_atomic(target, R"({"a":1})"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp / "view"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"manifest.json"});
    EXPECT_EQ(read_whole(target), "{\"a\":1}\n");
}

TEST(StoreFiles, AtomicWriteRefusesALinkedParent) {
    TempFolder temp;
    fs::create_directory(temp / "real");
    fs::create_symlink(temp / "real", temp / "view");
    auto written = write_json_atomic(temp / "view" / "manifest.json", "{}");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              io_corrupt("private storage path is not a real directory"));
    EXPECT_TRUE(fs::is_empty(temp / "real"));
}

TEST(StoreFiles, PathsWithANulByteNeverReachTheSystem) {
    TempFolder temp;
    const fs::path bad = temp.path() / std::string("a\0b", 3);
    for (const auto& error : {prepare_private_directory(bad).error(), sync_path(bad).error(),
                              append_durably(bad, "x").error()}) {
        EXPECT_EQ(error.kind, Kind::Io);
        EXPECT_EQ(error.message(),
                  "session store I/O failed: file name contained an unexpected NUL byte");
    }
    EXPECT_FALSE(fs::exists(temp / "a"));
}

TEST(StoreFiles, JsonLinesAreCappedAndTheBufferKeptOnRefusal) {
    std::string buffer = "{}\n";
    ASSERT_TRUE(append_json_line(buffer, R"({"a":1})"));
    EXPECT_EQ(buffer, "{}\n{\"a\":1}\n");

    const std::string at_cap(kMaxJsonLineBytes, 'x');
    std::string big;
    ASSERT_TRUE(append_json_line(big, at_cap));
    EXPECT_EQ(big.size(), kMaxJsonLineBytes + 1);
    auto over = append_json_line(buffer, at_cap + "x");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "session event exceeds the 16777216 byte limit");
    EXPECT_EQ(buffer, "{}\n{\"a\":1}\n");
}

TEST(StoreFiles, DurableAppendsCreatePrivateFilesAndRefuseLinks) {
    TempFolder temp;
    ASSERT_TRUE(append_durably(temp / "log.jsonl", "a\n"));
    ASSERT_TRUE(append_durably(temp / "log.jsonl", "b\n"));
    EXPECT_EQ(read_whole(temp / "log.jsonl"), "a\nb\n");
    EXPECT_EQ(mode_of(temp / "log.jsonl"), 0600);

    fs::create_symlink(temp / "log.jsonl", temp / "link.jsonl");
    EXPECT_EQ(append_durably(temp / "link.jsonl", "c\n").error().kind, Kind::Io);
    EXPECT_EQ(read_whole(temp / "log.jsonl"), "a\nb\n");
}

TEST(StoreFiles, CappedAppendsGiveTheNewLengthAndRefuseBeforeWriting) {
    // Each case starts from `before` (none: no file) and appends "abc\n" under `cap`.
    struct Case {
        std::optional<std::string> before;
        std::uint64_t cap;
        bool fits;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, 100, true},
                                           {std::string("0123456789\n"), 100, true},
                                           {std::string("0123456789\n"), 15, true},
                                           {std::string("0123456789\n"), 14, false},
                                           {std::nullopt, 3, false}}) {
        TempFolder temp;
        const fs::path log = temp / "log.jsonl";
        if (c.before) {
            write_whole(log, *c.before);
            ::chmod(log.c_str(), 0600);
        }
        auto appended = append_durably_within(log, "abc\n", c.cap);
        const std::string expected = c.before.value_or("") + (c.fits ? "abc\n" : "");
        if (c.fits) {
            ASSERT_TRUE(appended) << appended.error().message();
            EXPECT_EQ(*appended, expected.size());
            EXPECT_EQ(mode_of(log), 0600);
        } else {
            ASSERT_FALSE(appended);
            EXPECT_EQ(appended.error(),
                      SessionStoreError::limit_exhausted(storage_limit::kLogBytes));
        }
        EXPECT_EQ(fs::exists(log), c.before.has_value() || c.fits);
        if (fs::exists(log)) {
            EXPECT_EQ(read_whole(log), expected);
        }
    }

    // A link in the log's place is refused as the plain durable append refuses it.
    TempFolder temp;
    write_whole(temp / "real.jsonl", "a\n");
    fs::create_symlink(temp / "real.jsonl", temp / "link.jsonl");
    fs::create_symlink(temp / "missing.jsonl", temp / "dangling.jsonl");
    for (const char* name : {"link.jsonl", "dangling.jsonl"}) {
        auto capped = append_durably_within(temp / name, "b\n", 100);
        ASSERT_FALSE(capped);
        EXPECT_EQ(capped.error(), append_durably(temp / name, "b\n").error()) << name;
    }
    EXPECT_EQ(read_whole(temp / "real.jsonl"), "a\n");
    EXPECT_FALSE(fs::exists(temp / "missing.jsonl"));
}

TEST(StoreFiles, ReadUntilHandsOutLinesAcrossChunks) {
    TempFolder temp;
    const std::string long_line(200000, 'z');
    write_whole(temp / "lines", "a\n\n" + long_line + "\nlast");
    auto file = BufferedFile::open(temp / "lines");
    ASSERT_TRUE(file);
    std::vector<std::string> lines;
    for (;;) {
        std::string line;
        auto got = file->read_until('\n', line);
        ASSERT_TRUE(got);
        if (*got == 0) break;
        EXPECT_EQ(*got, line.size());
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "\n", long_line + "\n", "last"}));

    fs::create_symlink(temp / "lines", temp / "link");
    EXPECT_FALSE(BufferedFile::open(temp / "link"));
}

}  // namespace
}  // namespace kesto::store
