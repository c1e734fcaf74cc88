#include <gtest/gtest.h>

#include "DesignSystem/KestoTypography.h"

namespace kesto {
namespace {

using Role = KestoTextRole;

TEST(KestoTypographyTest, SizesAndMetricsFollowTheLevel) {
    struct Case {
        TextSizeLevel level;
        int body, code, displayTitle, row, header, control, statusBar, conversationHeader, icon,
            paragraph;
    };
    const Case cases[] = {
        {TextSizeLevel::small, 13, 12, 28, 25, 28, 26, 26, 48, 14, 8},
        {TextSizeLevel::standard, 15, 14, 32, 27, 30, 28, 26, 48, 15, 9},
        {TextSizeLevel::large, 17, 16, 36, 28, 31, 29, 28, 48, 16, 10},
        {TextSizeLevel::extraLarge, 20, 19, 42, 31, 34, 32, 31, 52, 18, 12},
        {TextSizeLevel::huge, 24, 24, 48, 34, 37, 35, 34, 58, 20, 14},
    };
    for (const auto& c : cases) {
        const KestoTypography t{c.level};
        const auto name = std::string(rawValue(c.level));
        EXPECT_EQ(t.size(Role::body), c.body) << name;
        EXPECT_EQ(t.size(Role::code), c.code) << name;
        EXPECT_EQ(t.size(Role::displayTitle), c.displayTitle) << name;
        EXPECT_EQ(t.rowHeight(), c.row) << name;
        EXPECT_EQ(t.headerHeight(), c.header) << name;
        EXPECT_EQ(t.controlHeight(), c.control) << name;
        EXPECT_EQ(t.statusBarHeight(), c.statusBar) << name;
        EXPECT_EQ(t.conversationHeaderHeight(), c.conversationHeader) << name;
        EXPECT_EQ(t.iconSize(), c.icon) << name;
        EXPECT_EQ(t.paragraphSpacing(), c.paragraph) << name;
    }
}

TEST(KestoTypographyTest, ReadingVariantsChangeOnlyTheirMetrics) {
    const KestoTypography standard;
    const auto reading = standard.markdownReading();
    EXPECT_EQ(reading.markdownCodePadding(), 14);
    EXPECT_EQ(reading.markdownTableVerticalPadding(), 6);
    EXPECT_EQ(reading.markdownTableHorizontalPadding(), 13);
    EXPECT_EQ(reading.paragraphSpacing(), 16);
    const auto smallReader = KestoTypography{TextSizeLevel::small}.aiReader();
    EXPECT_EQ(smallReader.paragraphSpacing(), 10);
    EXPECT_EQ(smallReader.lineHeightFactor(false), 1.65);
    EXPECT_EQ(smallReader.lineHeightFactor(true), 1.45);
    EXPECT_EQ(standard.aiReader().lineHeightFactor(true), 1.55);
    EXPECT_EQ(standard.aiReader().markdownCodePadding(), 14);
    EXPECT_EQ(KestoTypography{TextSizeLevel::huge}.aiReader().markdownCodePadding(), 22);
    EXPECT_EQ(KestoTypography{TextSizeLevel::large}.readingZoom(), 1.15);
}

TEST(KestoTypographyTest, LevelsReadOnlyTheirFiveRawValues) {
    EXPECT_EQ(textSizeLevelFromRawValue("extraLarge"), TextSizeLevel::extraLarge);
    EXPECT_FALSE(textSizeLevelFromRawValue("Huge"));
    EXPECT_EQ(displayName(TextSizeLevel::extraLarge), "Extra large text");
}

TEST(BundledCodeFontTest, FacesByWeightAndSlantWithCacheKeys) {
    struct Case {
        QFont::Weight weight;
        bool italic;
        const char* face;
    };
    const Case cases[] = {
        {QFont::Light, false, "Regular"},
        {QFont::Normal, true, "Italic"},
        {QFont::Medium, false, "Medium"},
        {QFont::DemiBold, true, "SemiBoldItalic"},
        {QFont::Bold, false, "Bold"},
        {QFont::Black, true, "BoldItalic"},
        {static_cast<QFont::Weight>(QFont::Medium - 1), true, "Italic"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(BundledCodeFont::faceName(c.weight, c.italic), c.face) << c.face;
    EXPECT_EQ(BundledCodeFont::cacheKey(QFont::Normal, false, 14), "Regular-14.0");
    EXPECT_EQ(BundledCodeFont::cacheKey(QFont::Bold, true, 12.5), "BoldItalic-12.5");
}

}  // namespace
}  // namespace kesto
