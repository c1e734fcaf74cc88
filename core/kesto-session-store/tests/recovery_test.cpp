#include "kesto-session-store/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kesto-session-store/tests/support/temp_folder.h"

namespace kesto::store {
namespace {

namespace fs = std::filesystem;
using testing::read_whole;
using testing::TempFolder;
using testing::write_whole;

TEST(Recovery, StagingLeftoversAreRemovedWithoutFollowingLinks) {
    TempFolder temp;
    const fs::path creating = temp / "creating";
    const fs::path elsewhere = temp / "elsewhere";
    fs::create_directories(creating / "half-built" / "view");
    write_whole(creating / "half-built" / "history.jsonl", "{}\n");
    fs::create_directories(elsewhere);
    write_whole(elsewhere / "keep.txt", "kept");
    // A link inside the half-built session and one at the top of the staging folder.
    fs::create_directory_symlink(elsewhere, creating / "half-built" / "link");
    fs::create_directory_symlink(elsewhere, creating / "link");
    write_whole(creating / "stray", "x");

    ASSERT_TRUE(clear_staging_directory(creating));
    EXPECT_TRUE(fs::is_empty(creating));
    EXPECT_EQ(read_whole(elsewhere / "keep.txt"), "kept");

    // An empty one is only synchronised.
    ASSERT_TRUE(clear_staging_directory(creating));
    EXPECT_TRUE(fs::is_directory(creating));
}

TEST(Recovery, AMissingStagingFolderIsAnIoFailure) {
    TempFolder temp;
    auto cleared = clear_staging_directory(temp / "deleting");
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().kind, SessionStoreError::Kind::Io);
    EXPECT_EQ(cleared.error().message(),
              "session store I/O failed: No such file or directory (errno 2)");
}

}  // namespace
}  // namespace kesto::store
