#pragma once

// Five text sizes and eleven text roles: views name a role, and the typography turns it into a
// font and the sizes derived from the text size. Points are logical pixels (setPixelSize).

#include <optional>
#include <string_view>

#include <QFont>

namespace kesto {

enum class TextSizeLevel { small, standard, large, extraLarge, huge };
std::string_view rawValue(TextSizeLevel level);
std::optional<TextSizeLevel> textSizeLevelFromRawValue(std::string_view raw);
// An English localisation key ("Small text" …).
std::string_view displayName(TextSizeLevel level);

enum class KestoTextRole {
    explorerStat,
    metadata,
    secondary,
    ui,
    code,
    body,
    sectionTitle,
    heading3,
    heading2,
    heading1,
    displayTitle,
};

struct KestoTypography {
    TextSizeLevel level = TextSizeLevel::standard;
    bool isAIReader = false;
    bool usesReadingSpacing = false;

    static KestoTypography standard() { return {}; }
    KestoTypography aiReader() const { return {level, true, true}; }
    KestoTypography markdownReading() const { return {level, isAIReader, true}; }

    int size(KestoTextRole role) const;
    // The code face for the code role or when monospaced; else the application's UI font.
    QFont font(KestoTextRole role, QFont::Weight weight = QFont::Normal,
               bool monospaced = false) const;
    // Extra spacing between lines of the role's font; never negative.
    double lineSpacing(KestoTextRole role) const;

    int rowHeight() const;
    int headerHeight() const;
    int controlHeight() const;
    int statusBarHeight() const;
    int conversationHeaderHeight() const;
    int conversationTitleSize() const;
    int iconSize() const;
    int paragraphSpacing() const;
    int markdownMaximumWidth() const;
    int aiReaderMaximumWidth() const;
    int aiReaderSectionSpacing() const;
    int aiReaderHeadingBottomSpacing() const;
    int aiReaderListItemSpacing() const;
    int markdownCodePadding() const;
    int markdownTableVerticalPadding() const;
    int markdownTableHorizontalPadding() const;
    double readingZoom() const;
    double bodyLineHeight() const;
    double codeLineHeight() const;
    // 1.55/1.45 for code, 1.75/1.65 for other text; the larger with reading spacing above small.
    double lineHeightFactor(bool code) const;

    static QFont codeFont(double size, QFont::Weight weight = QFont::Normal, bool italic = false);
    static QString codeFontFamily();
    // ceil(max(ascent + descent + leading, pixel size × multiplier)).
    static double lineHeight(const QFont& font, double multiplier);

    friend bool operator==(const KestoTypography&, const KestoTypography&) = default;
};

// The eight faces of the code font, registered from the application's resources at first use.
struct BundledCodeFont {
    static constexpr const char* familyName = "JetBrains Mono NL";
    // "Regular", "MediumItalic" … by weight and slant.
    static const char* faceName(QFont::Weight weight, bool italic);
    // Face name and size, e.g. "Regular-14.0".
    static QString cacheKey(QFont::Weight weight, bool italic, double size);
    static QFont font(double size, QFont::Weight weight, bool italic);
    // How many faces were registered (8 when every resource is present).
    static int registeredFaceCount();
};

}  // namespace kesto
