#include <gtest/gtest.h>

#include "kesto-core/context/workspace_records.h"

namespace kesto::core {
namespace {

using nlohmann::json;

TEST(WorkspaceRecords, WrittenFieldByFieldWithNullsForAbsentValues) {
    const tools::ReadItemResult unknown{"src/a.rs", tools::EntryKind::Symlink, 12,
                                        ReadSourceKind::BufferOverlay, std::nullopt};
    EXPECT_EQ(
        unknown.serialize().dump(),
        R"({"kind":"symlink","path":"src/a.rs","revision":null,"size":12,"source":"bufferOverlay"})");
    const tools::ReadItemResult known{"d", tools::EntryKind::Directory, 0, ReadSourceKind::GitTree,
                                      tools::content_revision("")};
    EXPECT_EQ(known.serialize()["revision"],
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(known.serialize()["kind"], "directory");
    EXPECT_EQ(known.serialize()["source"], "gitTree");

    tools::ListResult listing;
    EXPECT_EQ(listing.serialize().dump(),
              R"({"entries":[],"entriesScanned":0,"limitReason":null,"truncated":false})");
    listing.entries.push_back(
        {"src/b.rs", "b.rs", tools::EntryKind::File, 18446744073709551615ull});
    listing.entries_scanned = 3;
    listing.truncated = true;
    const struct {
        tools::OutputLimitReason reason;
        const char* text;
    } reasons[] = {{tools::OutputLimitReason::Matches, "matches"},
                   {tools::OutputLimitReason::OutputBytes, "outputBytes"},
                   {tools::OutputLimitReason::WallTime, "wallTime"}};
    for (const auto& r : reasons) {
        listing.limit_reason = r.reason;
        EXPECT_EQ(
            listing.serialize(),
            json::parse(
                std::string(R"({"entries":[{"kind":"file","name":"b.rs","path":"src/b.rs",)") +
                R"("size":18446744073709551615}],"entriesScanned":3,"limitReason":")" + r.text +
                R"(","truncated":true})"));
    }
    EXPECT_EQ(tools::content_revision("abc").size(), 71u);
}

}  // namespace
}  // namespace kesto::core
