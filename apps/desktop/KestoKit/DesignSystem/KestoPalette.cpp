#include "DesignSystem/KestoPalette.h"

#include <set>
#include <unordered_set>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace kesto {

namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Settings";

QColor rgb(std::uint32_t value) {
    return QColor((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

// Portal values arrive wrapped in one or two variants.
QVariant unwrap(QVariant value) {
    while (value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

}  // namespace

AppearanceMonitor& AppearanceMonitor::shared() {
    static AppearanceMonitor* monitor = new AppearanceMonitor();
    return *monitor;
}

AppearanceMonitor::AppearanceMonitor(QObject* parent) : QObject(parent) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    bus.connect(kPortalService, kPortalPath, kPortalInterface, "SettingChanged", "ssv", this,
                SLOT(portalSettingChanged(QDBusMessage)));
    auto message =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInterface, "Read");
    message << QString("org.freedesktop.appearance") << QString("color-scheme");
    // Asynchronous, so that a slow or absent portal never holds the GUI thread.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                const QDBusMessage reply = call->reply();
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                    applyPortalValue(reply.arguments().front());
                }
            });
}

void AppearanceMonitor::portalSettingChanged(const QDBusMessage& message) {
    const auto arguments = message.arguments();
    if (arguments.size() != 3) return;
    if (arguments[0].toString() == "org.freedesktop.appearance" &&
        arguments[1].toString() == "color-scheme") {
        applyPortalValue(arguments[2]);
    }
}

void AppearanceMonitor::applyPortalValue(const QVariant& value) {
    const QVariant plain = unwrap(value);
    bool ok = false;
    const std::uint32_t scheme = plain.toUInt(&ok);
    if (!ok) return;
    portalColorScheme_ = scheme;
    emit appearanceChanged();
}

void AppearanceMonitor::setOverride(std::optional<Appearance> appearance) {
    override_ = appearance;
    emit appearanceChanged();
}

Appearance AppearanceMonitor::appearance() const {
    if (override_) return *override_;
    if (portalColorScheme_ == 1u) return Appearance::dark;
    if (portalColorScheme_ == 2u) return Appearance::light;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return QGuiApplication::palette().color(QPalette::Window).lightness() < 128
                   ? Appearance::dark
                   : Appearance::light;
    }
    return Appearance::light;
}

QColor AdaptiveColor::resolved(Appearance appearance) const {
    return rgb(appearance == Appearance::dark ? dark : light);
}

QColor AdaptiveColor::color() const {
    return resolved(AppearanceMonitor::shared().appearance());
}

std::string_view rawValue(GitBlameColorTheme theme) {
    switch (theme) {
        case GitBlameColorTheme::qinghua:
            return "qinghua";
        case GitBlameColorTheme::ink:
            return "ink";
        default:
            return "porcelain";
    }
}

std::optional<GitBlameColorTheme> gitBlameColorThemeFromRawValue(std::string_view raw) {
    if (raw == "porcelain") return GitBlameColorTheme::porcelain;
    if (raw == "qinghua") return GitBlameColorTheme::qinghua;
    if (raw == "ink") return GitBlameColorTheme::ink;
    return std::nullopt;
}

std::string_view displayName(GitBlameColorTheme theme) {
    switch (theme) {
        case GitBlameColorTheme::qinghua:
            return "Qinghua";
        case GitBlameColorTheme::ink:
            return "Ink";
        default:
            return "Porcelain";
    }
}

QColor KestoPalette::findMatchBackground() {
    // The desktop's own highlight colour stands in for a find-highlight colour.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return QGuiApplication::palette().color(QPalette::Highlight);
    }
    return QColor(0xFF, 0xFF, 0x00);
}

const std::vector<AdaptiveColor>& KestoPalette::gitBlameBackgroundColors(GitBlameColorTheme theme) {
    static const std::vector<AdaptiveColor> porcelainRamp{
        {"GitBlamePorcelain1", 0xC7E0EB, 0x1A3541}, {"GitBlamePorcelain2", 0xCCE8E2, 0x1A3A36},
        {"GitBlamePorcelain3", 0xD0DCF0, 0x243449}, {"GitBlamePorcelain4", 0xC5E5D6, 0x203B32},
        {"GitBlamePorcelain5", 0xBEDFEE, 0x173846}, {"GitBlamePorcelain6", 0xD3E1E7, 0x29373E},
        {"GitBlamePorcelain7", 0xC4E7E8, 0x173C3F}, {"GitBlamePorcelain8", 0xD0E4D6, 0x263B30}};
    static const std::vector<AdaptiveColor> qinghuaRamp{
        {"GitBlameQinghua1", 0x9CCEF0, 0x0E3D5A}, {"GitBlameQinghua2", 0x97E0E8, 0x08464A},
        {"GitBlameQinghua3", 0xA5DDBD, 0x12452F}, {"GitBlameQinghua4", 0xB9C7DE, 0x29374A},
        {"GitBlameQinghua5", 0x8DD8E8, 0x06424E}, {"GitBlameQinghua6", 0xAEBFE8, 0x283455},
        {"GitBlameQinghua7", 0xB9DDA8, 0x234422}, {"GitBlameQinghua8", 0xB1D2DA, 0x243D44}};
    static const std::vector<AdaptiveColor> inkRamp{
        {"GitBlameInk1", 0xD8E0E5, 0x1C252B}, {"GitBlameInk2", 0xC7D4DA, 0x2E3B42},
        {"GitBlameInk3", 0xE3E8EB, 0x222F36}, {"GitBlameInk4", 0xBACBD3, 0x354249},
        {"GitBlameInk5", 0xD0DBE0, 0x182C34}, {"GitBlameInk6", 0xAEC4CF, 0x2A3338},
        {"GitBlameInk7", 0xDEE4E7, 0x20373D}, {"GitBlameInk8", 0xC1D0D6, 0x313A40}};
    switch (theme) {
        case GitBlameColorTheme::qinghua:
            return qinghuaRamp;
        case GitBlameColorTheme::ink:
            return inkRamp;
        default:
            return porcelainRamp;
    }
}

QColor KestoPalette::markdownDiffForeground(MarkdownDiffLineKind kind, Appearance appearance) {
    return (kind == MarkdownDiffLineKind::metadata ? ash : ink).resolved(appearance);
}

QColor KestoPalette::markdownDiffBackground(MarkdownDiffLineKind kind, Appearance appearance) {
    switch (kind) {
        case MarkdownDiffLineKind::addition:
            return gitAdditionBackground.resolved(appearance);
        case MarkdownDiffLineKind::deletion:
            return gitDeletionBackground.resolved(appearance);
        case MarkdownDiffLineKind::hunk: {
            QColor blue(0x00, 0x7A, 0xFF);  // the system blue
            blue.setAlphaF(0.08f);
            return blue;
        }
        default:
            return QColor(Qt::transparent);
    }
}

std::uint64_t GitBlameColorAssignment::stableHash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

GitBlameColorAssignment::GitBlameColorAssignment(const std::vector<std::string>& oids,
                                                 int colorCount) {
    if (colorCount <= 0) return;
    std::vector<std::string> distinct;
    std::unordered_set<std::string> seen;
    std::map<std::string, std::set<std::string>> neighbours;
    for (std::size_t i = 0; i < oids.size(); ++i) {
        if (seen.insert(oids[i]).second) distinct.push_back(oids[i]);
        if (i > 0 && oids[i] != oids[i - 1]) {
            neighbours[oids[i]].insert(oids[i - 1]);
            neighbours[oids[i - 1]].insert(oids[i]);
        }
    }
    const auto count = static_cast<std::uint64_t>(colorCount);
    std::set<int> used;
    for (const auto& oid : distinct) {
        const int start = static_cast<int>(stableHash(oid) % count);
        int chosen = start;
        if (used.size() < count) {
            for (int step = 0; step < colorCount; ++step) {
                const int candidate = (start + step) % colorCount;
                if (!used.count(candidate)) {
                    chosen = candidate;
                    break;
                }
            }
            used.insert(chosen);
        } else {
            std::set<int> held;
            for (const auto& neighbour : neighbours[oid]) {
                const auto found = colorIndexByOID_.find(neighbour);
                if (found != colorIndexByOID_.end()) held.insert(found->second);
            }
            for (int step = 0; step < colorCount; ++step) {
                const int candidate = (start + step) % colorCount;
                if (!held.count(candidate)) {
                    chosen = candidate;
                    break;
                }
            }
        }
        colorIndexByOID_[oid] = chosen;
    }
}

std::optional<int> GitBlameColorAssignment::colorIndex(const std::string& oid) const {
    const auto found = colorIndexByOID_.find(oid);
    if (found == colorIndexByOID_.end()) return std::nullopt;
    return found->second;
}

}  // namespace kesto
