// Runs on a private session bus (dbus-run-session), with a portal of its own on a second
// connection.
#include <gtest/gtest.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include "../support/agent_harness.h"
#include "DesignSystem/KestoPalette.h"

namespace kesto {
namespace {

class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    explicit FakePortal(std::uint32_t scheme) : scheme_(scheme) {}
    void change(std::uint32_t scheme) {
        scheme_ = scheme;
        auto signal = QDBusMessage::createSignal(
            "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme_)));
        QDBusConnection(connectionName).send(signal);
    }
    static inline const QString connectionName = "fake-portal";

  public slots:
    QDBusVariant Read(const QString& nameSpace, const QString& key) {
        if (nameSpace != "org.freedesktop.appearance" || key != "color-scheme")
            return QDBusVariant(QVariant(0u));
        // The portal wraps the value in a second variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme_))));
    }

  private:
    std::uint32_t scheme_;
};

TEST(AppearanceMonitorTest, FollowsThePortalsColourScheme) {
    auto portalBus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, FakePortal::connectionName);
    ASSERT_TRUE(portalBus.isConnected()) << "needs a session bus";
    FakePortal portal(1);
    ASSERT_TRUE(portalBus.registerObject("/org/freedesktop/portal/desktop", &portal,
                                         QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalBus.registerService("org.freedesktop.portal.Desktop"));

    AppearanceMonitor monitor;
    int changes = 0;
    QObject::connect(&monitor, &AppearanceMonitor::appearanceChanged, [&] { ++changes; });
    ASSERT_TRUE(testing::waitUntil([&] { return monitor.portalColorScheme().has_value(); }));
    EXPECT_EQ(monitor.appearance(), Appearance::dark);

    portal.change(2);
    ASSERT_TRUE(testing::waitUntil([&] { return monitor.portalColorScheme() == 2u; }));
    EXPECT_EQ(monitor.appearance(), Appearance::light);
    EXPECT_EQ(changes, 2);

    // No preference: the palette decides (light without a GUI application).
    portal.change(0);
    ASSERT_TRUE(testing::waitUntil([&] { return monitor.portalColorScheme() == 0u; }));
    EXPECT_EQ(monitor.appearance(), Appearance::light);
    monitor.setOverride(Appearance::dark);
    EXPECT_EQ(monitor.appearance(), Appearance::dark);
    QDBusConnection::disconnectFromBus(FakePortal::connectionName);
}

TEST(AppearanceMonitorTest, WithoutAPortalThePaletteDecides) {
    AppearanceMonitor monitor;
    EXPECT_FALSE(monitor.portalColorScheme());
    EXPECT_EQ(monitor.appearance(), Appearance::light);
}

}  // namespace
}  // namespace kesto

#include "appearance_monitor_test.moc"
