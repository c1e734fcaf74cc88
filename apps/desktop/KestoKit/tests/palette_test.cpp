#include <gtest/gtest.h>

#include "DesignSystem/KestoPalette.h"

namespace kesto {
namespace {

TEST(KestoPaletteTest, ColoursResolveByAppearance) {
    EXPECT_EQ(KestoPalette::ink.resolved(Appearance::dark), QColor(0xE1, 0xEC, 0xEF));
    EXPECT_EQ(KestoPalette::ink.resolved(Appearance::light), QColor(0x1B, 0x27, 0x30));
    EXPECT_EQ(&KestoPalette::navigationSurface, &KestoPalette::workspaceChrome);
    EXPECT_EQ(KestoPalette::navigationSurface.identifier(),
              "com.dunel.kesto.palette.WorkspaceChrome");
    EXPECT_EQ(KestoPalette::gitBlameBackgroundColors(GitBlameColorTheme::qinghua)
                  .at(4)
                  .resolved(Appearance::dark),
              QColor(0x06, 0x42, 0x4E));
    EXPECT_STREQ(KestoPalette::gitBlameBackgroundColors(GitBlameColorTheme::ink).front().name,
                 "GitBlameInk1");
    const QColor hunk =
        KestoPalette::markdownDiffBackground(MarkdownDiffLineKind::hunk, Appearance::light);
    EXPECT_NEAR(hunk.alphaF(), 0.08, 0.005);
    EXPECT_EQ(KestoPalette::markdownDiffForeground(MarkdownDiffLineKind::hunk, Appearance::light),
              KestoPalette::ink.resolved(Appearance::light));
    EXPECT_EQ(
        KestoPalette::markdownDiffForeground(MarkdownDiffLineKind::metadata, Appearance::dark),
        KestoPalette::ash.resolved(Appearance::dark));
    EXPECT_EQ(KestoPalette::markdownDiffBackground(MarkdownDiffLineKind::context, Appearance::dark)
                  .alpha(),
              0);
}

TEST(GitBlameColorAssignmentTest, HashIsFnv1a) {
    EXPECT_EQ(GitBlameColorAssignment::stableHash(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(GitBlameColorAssignment::stableHash("a"), 0xaf63dc4c8601ec8cull);
}

TEST(GitBlameColorAssignmentTest, DistinctColoursFirstThenAwayFromNeighbours) {
    auto start = [](const std::string& oid) {
        return static_cast<int>(GitBlameColorAssignment::stableHash(oid) % 8);
    };
    // Eight or fewer commits: all different.
    std::vector<std::string> eight;
    for (int i = 0; i < 8; ++i) eight.push_back("c" + std::to_string(i));
    GitBlameColorAssignment distinct(eight, 8);
    std::set<int> indices;
    for (const auto& oid : eight) indices.insert(distinct.colorIndex(oid).value());
    EXPECT_EQ(indices.size(), 8u);

    GitBlameColorAssignment pair({"A", "A", "B", "A"}, 8);
    EXPECT_EQ(pair.colorIndex("A"), start("A"));
    EXPECT_EQ(pair.colorIndex("B"), start("B") == start("A") ? (start("A") + 1) % 8 : start("B"));
    EXPECT_FALSE(pair.colorIndex("C"));
    EXPECT_FALSE(GitBlameColorAssignment({"A"}, 0).colorIndex("A"));

    // A ninth commit avoids the indices of its assigned neighbours.
    std::vector<std::string> nine = eight;
    nine.push_back("ninth");
    nine.push_back("c3");
    GitBlameColorAssignment crowded(nine, 8);
    std::set<int> held{crowded.colorIndex("c7").value(), crowded.colorIndex("c3").value()};
    int expected = start("ninth");
    while (held.count(expected)) expected = (expected + 1) % 8;
    EXPECT_EQ(crowded.colorIndex("ninth"), expected);
}

}  // namespace
}  // namespace kesto
