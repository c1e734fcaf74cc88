#pragma once

// The application's named colours. Each has a light and a dark value and resolves when it is
// drawn, by the appearance in force at that moment (AppearanceMonitor).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QColor>
#include <QDBusMessage>
#include <QObject>

namespace kesto {

enum class Appearance { light, dark };

// The system's light or dark appearance: the desktop portal's "color-scheme" setting where a
// portal answers (1 dark, 2 light), otherwise the lightness of the palette's window colour.
class AppearanceMonitor : public QObject {
    Q_OBJECT
  public:
    // The monitor of the application; created on first use, on the thread that uses it first.
    static AppearanceMonitor& shared();
    explicit AppearanceMonitor(QObject* parent = nullptr);

    Appearance appearance() const;
    // The portal's preference: 1 dark, 2 light, 0 none; absent until a portal has answered.
    std::optional<std::uint32_t> portalColorScheme() const { return portalColorScheme_; }
    // Forces an appearance (screenshots, previews); absent follows the system again.
    void setOverride(std::optional<Appearance> appearance);

  signals:
    void appearanceChanged();

  private slots:
    void portalSettingChanged(const QDBusMessage& message);

  private:
    void applyPortalValue(const QVariant& value);

    std::optional<std::uint32_t> portalColorScheme_;
    std::optional<Appearance> override_;
};

struct AdaptiveColor {
    const char* name;
    std::uint32_t light;
    std::uint32_t dark;

    // "com.dunel.kesto.palette." and the name.
    std::string identifier() const { return std::string("com.dunel.kesto.palette.") + name; }
    QColor resolved(Appearance appearance) const;
    // Resolved by the appearance in force now.
    QColor color() const;
};

enum class GitBlameColorTheme { porcelain, qinghua, ink };
std::string_view rawValue(GitBlameColorTheme theme);
std::optional<GitBlameColorTheme> gitBlameColorThemeFromRawValue(std::string_view raw);
// An English localisation key.
std::string_view displayName(GitBlameColorTheme theme);

enum class MarkdownDiffLineKind { context, addition, deletion, hunk, metadata };

struct KestoPalette {
    static constexpr AdaptiveColor porcelain{"Porcelain", 0xF1F6F9, 0x0E151B};
    static constexpr AdaptiveColor glaze{"Glaze", 0xFAFCFD, 0x131C23};
    static constexpr AdaptiveColor ink{"Ink", 0x1B2730, 0xE1ECEF};
    static constexpr AdaptiveColor ash{"Ash", 0x586974, 0x9EB1BA};
    static constexpr AdaptiveColor qinghua{"Qinghua", 0x1B4F7A, 0x62A9D2};
    static constexpr AdaptiveColor yingqing{"Yingqing", 0x257298, 0x71BFD7};
    static constexpr AdaptiveColor navigationSelection{"NavigationSelection", 0xB34700, 0xFFAA66};
    static constexpr AdaptiveColor editPermission{"EditPermission", 0xB34700, 0xFFAA66};
    static constexpr AdaptiveColor gitAddition{"GitAddition", 0x17652F, 0x6CCB86};
    static constexpr AdaptiveColor gitDeletion{"GitDeletion", 0xA33336, 0xF09B98};
    static constexpr AdaptiveColor gitAdditionMarker{"GitAdditionMarker", 0x1D9744, 0x56D364};
    static constexpr AdaptiveColor gitDeletionMarker{"GitDeletionMarker", 0xDA3633, 0xF85149};
    static constexpr AdaptiveColor gitNeutral{"GitNeutral", 0x4B5C66, 0x9EB1BA};
    static constexpr AdaptiveColor gitAdditionBackground{"GitAdditionBackground", 0xD5F5DE,
                                                         0x16402A};
    static constexpr AdaptiveColor gitDeletionBackground{"GitDeletionBackground", 0xFDE0E0,
                                                         0x4A1F25};
    static constexpr AdaptiveColor editorCanvas{"EditorCanvas", 0xFBFDFE, 0x0F151A};
    static constexpr AdaptiveColor editorCurrentLine{"EditorCurrentLine", 0xDDEBF2, 0x1B2933};
    static constexpr AdaptiveColor listSelection{"ListSelection", 0xE2EAEF, 0x20333F};
    static constexpr AdaptiveColor workspaceChrome{"WorkspaceChrome", 0xEDF3F5, 0x172129};
    static constexpr AdaptiveColor supportingSurface{"SupportingSurface", 0xF7F9FA, 0x121B21};
    // Not a colour of its own: the workspace chrome itself.
    static constexpr const AdaptiveColor& navigationSurface = workspaceChrome;
    static constexpr AdaptiveColor raisedSurface{"RaisedSurface", 0xFBFDFE, 0x19252C};
    static constexpr AdaptiveColor divider{"Divider", 0xD3DEE3, 0x2A3B45};
    static constexpr AdaptiveColor focusBorder{"FocusBorder", 0x4A86B5, 0x4A88B0};
    static constexpr AdaptiveColor inlineCodeBackground{"InlineCodeBackground", 0xF0F4F6, 0x162129};
    static constexpr AdaptiveColor inlineCodeForeground{"InlineCodeForeground", 0x1B2730, 0xE1ECEF};

    static QColor findMatchBackground();
    static QColor findMatchForeground() { return QColor(0, 0, 0); }

    // The eight background colours of a blame theme, index 0 first.
    static const std::vector<AdaptiveColor>& gitBlameBackgroundColors(GitBlameColorTheme theme);
    static const AdaptiveColor& gitBlameForegroundColor(GitBlameColorTheme) { return ink; }

    // Transparent where the line has no background.
    static QColor markdownDiffForeground(MarkdownDiffLineKind kind, Appearance appearance);
    static QColor markdownDiffBackground(MarkdownDiffLineKind kind, Appearance appearance);
};

// The ramp index of each commit of a blame: distinct colours for the first `colorCount`
// commits, and afterwards colours that differ from the commit's neighbours where possible.
class GitBlameColorAssignment {
  public:
    GitBlameColorAssignment(const std::vector<std::string>& oids, int colorCount);
    std::optional<int> colorIndex(const std::string& oid) const;
    static std::uint64_t stableHash(std::string_view text);

    friend bool operator==(const GitBlameColorAssignment&,
                           const GitBlameColorAssignment&) = default;

  private:
    std::map<std::string, int> colorIndexByOID_;
};

}  // namespace kesto
