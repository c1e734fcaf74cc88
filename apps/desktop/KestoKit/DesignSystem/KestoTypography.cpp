#include "DesignSystem/KestoTypography.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>

namespace kesto {

namespace {

constexpr std::array<std::array<int, 5>, 11> kSizes{{
    {9, 10, 11, 13, 15},
    {10, 11, 12, 14, 16},
    {11, 12, 13, 15, 17},
    {12, 13, 14, 16, 18},
    {12, 14, 16, 19, 24},
    {13, 15, 17, 20, 24},
    {14, 16, 18, 21, 25},
    {16, 18, 21, 25, 30},
    {18, 21, 24, 29, 35},
    {22, 25, 29, 35, 42},
    {28, 32, 36, 42, 48},
}};

template <class T>
T byLevel(TextSizeLevel level, std::array<T, 5> values) {
    return values[static_cast<std::size_t>(level)];
}

int ceilInt(double value) {
    return static_cast<int>(std::ceil(value - 1e-9));
}

}  // namespace

std::string_view rawValue(TextSizeLevel level) {
    return byLevel<std::string_view>(level, {"small", "standard", "large", "extraLarge", "huge"});
}

std::optional<TextSizeLevel> textSizeLevelFromRawValue(std::string_view raw) {
    for (int i = 0; i < 5; ++i) {
        if (rawValue(static_cast<TextSizeLevel>(i)) == raw) return static_cast<TextSizeLevel>(i);
    }
    return std::nullopt;
}

std::string_view displayName(TextSizeLevel level) {
    return byLevel<std::string_view>(
        level, {"Small text", "Standard text", "Large text", "Extra large text", "Huge text"});
}

int KestoTypography::size(KestoTextRole role) const {
    return kSizes[static_cast<std::size_t>(role)][static_cast<std::size_t>(level)];
}

QFont KestoTypography::font(KestoTextRole role, QFont::Weight weight, bool monospaced) const {
    if (role == KestoTextRole::code || monospaced) {
        QFont::Weight codeWeight = QFont::Normal;
        if (weight == QFont::Medium || weight == QFont::DemiBold) codeWeight = weight;
        if (weight >= QFont::Bold) codeWeight = QFont::Bold;
        return BundledCodeFont::font(size(role), codeWeight, false);
    }
    QFont font = QGuiApplication::font();
    font.setPixelSize(size(role));
    font.setWeight(weight);
    return font;
}

double KestoTypography::lineHeightFactor(bool code) const {
    const bool raised = usesReadingSpacing && level != TextSizeLevel::small;
    if (code) return raised ? 1.55 : 1.45;
    return raised ? 1.75 : 1.65;
}

double KestoTypography::lineHeight(const QFont& font, double multiplier) {
    const QFontMetricsF metrics(font);
    const double natural = metrics.ascent() + metrics.descent() + metrics.leading();
    const double size = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF();
    return std::ceil(std::max(natural, size * multiplier));
}

double KestoTypography::lineSpacing(KestoTextRole role) const {
    const QFont f = font(role);
    const QFontMetricsF metrics(f);
    const double natural = metrics.ascent() + metrics.descent() + metrics.leading();
    return std::max(0.0, lineHeight(f, lineHeightFactor(role == KestoTextRole::code)) - natural);
}

int KestoTypography::rowHeight() const {
    return std::max(24, ceilInt(size(KestoTextRole::ui) * 1.55) + 6);
}
int KestoTypography::headerHeight() const {
    return std::max(28, ceilInt(size(KestoTextRole::ui) * 1.5) + 10);
}
int KestoTypography::controlHeight() const {
    return std::max(26, ceilInt(size(KestoTextRole::ui) * 1.5) + 8);
}
int KestoTypography::statusBarHeight() const {
    return std::max(26, ceilInt(size(KestoTextRole::secondary) * 1.5) + 8);
}
int KestoTypography::conversationHeaderHeight() const {
    return std::max(48, ceilInt(size(KestoTextRole::sectionTitle) * 1.5) + 20);
}
int KestoTypography::conversationTitleSize() const {
    return size(KestoTextRole::sectionTitle) - 2;
}
int KestoTypography::iconSize() const {
    return size(KestoTextRole::ui) + 2;
}
int KestoTypography::paragraphSpacing() const {
    if (usesReadingSpacing) return byLevel<int>(level, {10, 16, 18, 21, 25});
    return static_cast<int>(std::lround(size(KestoTextRole::body) * 0.6));
}
int KestoTypography::markdownMaximumWidth() const {
    return byLevel<int>(level, {660, 740, 820, 920, 1040});
}
int KestoTypography::aiReaderMaximumWidth() const {
    return byLevel<int>(level, {580, 660, 740, 840, 960});
}
int KestoTypography::aiReaderSectionSpacing() const {
    return byLevel<int>(level, {24, 32, 36, 42, 50});
}
int KestoTypography::aiReaderHeadingBottomSpacing() const {
    return byLevel<int>(level, {8, 12, 14, 16, 19});
}
int KestoTypography::aiReaderListItemSpacing() const {
    return byLevel<int>(level, {6, 8, 9, 11, 13});
}
int KestoTypography::markdownCodePadding() const {
    return isAIReader ? byLevel<int>(level, {12, 14, 16, 18, 22}) : 14;
}
int KestoTypography::markdownTableVerticalPadding() const {
    return isAIReader ? byLevel<int>(level, {6, 9, 10, 12, 14}) : 6;
}
int KestoTypography::markdownTableHorizontalPadding() const {
    return isAIReader ? byLevel<int>(level, {12, 14, 16, 18, 22}) : 13;
}
double KestoTypography::readingZoom() const {
    return byLevel<double>(level, {0.9, 1.0, 1.15, 1.35, 1.6});
}
double KestoTypography::bodyLineHeight() const {
    return lineHeight(font(KestoTextRole::body), lineHeightFactor(false));
}
double KestoTypography::codeLineHeight() const {
    return lineHeight(font(KestoTextRole::code), lineHeightFactor(true));
}

QFont KestoTypography::codeFont(double size, QFont::Weight weight, bool italic) {
    return BundledCodeFont::font(size, weight, italic);
}

QString KestoTypography::codeFontFamily() {
    BundledCodeFont::registeredFaceCount();
    return BundledCodeFont::familyName;
}

const char* BundledCodeFont::faceName(QFont::Weight weight, bool italic) {
    if (weight >= QFont::Bold) return italic ? "BoldItalic" : "Bold";
    if (weight >= QFont::DemiBold) return italic ? "SemiBoldItalic" : "SemiBold";
    if (weight >= QFont::Medium) return italic ? "MediumItalic" : "Medium";
    return italic ? "Italic" : "Regular";
}

QString BundledCodeFont::cacheKey(QFont::Weight weight, bool italic, double size) {
    QString number = QString::number(size, 'g', 17);
    if (!number.contains('.') && !number.contains('e')) number += ".0";
    return QString(faceName(weight, italic)) + "-" + number;
}

int BundledCodeFont::registeredFaceCount() {
    static const int count = [] {
        int registered = 0;
        for (const char* face : {"Regular", "Medium", "SemiBold", "Bold", "Italic", "MediumItalic",
                                 "SemiBoldItalic", "BoldItalic"}) {
            const QString path = QString(":/fonts/JetBrainsMonoNL-%1.woff2").arg(face);
            if (QFontDatabase::addApplicationFont(path) >= 0) ++registered;
        }
        return registered;
    }();
    return count;
}

QFont BundledCodeFont::font(double size, QFont::Weight weight, bool italic) {
    registeredFaceCount();
    static std::mutex mutex;
    static std::map<QString, QFont> cache;
    const QString key = cacheKey(weight, italic, size);
    std::lock_guard guard(mutex);
    const auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    QFont font(familyName);
    font.setPixelSize(static_cast<int>(std::lround(size)));
    font.setWeight(weight >= QFont::Bold       ? QFont::Bold
                   : weight >= QFont::DemiBold ? QFont::DemiBold
                   : weight >= QFont::Medium   ? QFont::Medium
                                               : QFont::Normal);
    font.setItalic(italic);
    font.setStyleHint(QFont::Monospace);
    cache.emplace(key, font);
    return font;
}

}  // namespace kesto
