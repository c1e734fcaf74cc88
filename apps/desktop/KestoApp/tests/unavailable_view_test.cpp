#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "DesignSystem/KestoPalette.h"
#include "DesignSystem/KestoUnavailableView.h"

namespace kesto::app {
namespace {

void settle(QWidget& widget) {
    widget.show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

TEST(KestoUnavailableViewTest, DensitiesSetSizesSpacingAndPadding) {
    struct Case {
        KestoUnavailableDensity density;
        const char* name;
        int icon, title, description, spacing, padding;
    };
    const Case cases[] = {
        {KestoUnavailableDensity::regular, "regular", 32, 21, 15, 12, 20},
        {KestoUnavailableDensity::compact, "compact", 18, 13, 12, 8, 14},
    };
    QDir().mkpath(KESTO_TEST_ARTIFACTS);
    for (const auto& c : cases) {
        for (const auto appearance : {Appearance::light, Appearance::dark}) {
            AppearanceMonitor::shared().setOverride(appearance);
            QWidget pane;
            pane.resize(900, 600);
            QPalette background = pane.palette();
            background.setColor(QPalette::Window, KestoPalette::porcelain.color());
            pane.setPalette(background);
            pane.setAutoFillBackground(true);
            setUnavailableDensity(&pane, c.density);
            auto* layout = new QVBoxLayout(&pane);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* view = new KestoUnavailableView(
                "No file open", "doc.text", "Choose a file in the explorer to read or change it.");
            view->addAction(new QPushButton("Open Quickly"));
            layout->addWidget(view);
            settle(pane);

            EXPECT_EQ(view->iconSize(), c.icon) << c.name;
            EXPECT_EQ(view->titleLabel()->font().pixelSize(), c.title) << c.name;
            EXPECT_EQ(view->titleLabel()->font().weight(), QFont::DemiBold) << c.name;
            EXPECT_EQ(view->descriptionLabel()->font().pixelSize(), c.description) << c.name;
            EXPECT_EQ(view->block()->layout()->spacing(), c.spacing) << c.name;
            EXPECT_EQ(view->block()->layout()->contentsMargins(),
                      QMargins(c.padding, c.padding, c.padding, c.padding));
            EXPECT_LE(view->block()->width(), 560) << c.name;
            // Centred in the pane.
            const QPoint blockCentre = view->block()->mapTo(&pane, view->block()->rect().center());
            EXPECT_NEAR(blockCentre.x(), pane.width() / 2, 2) << c.name;
            EXPECT_EQ(view->titleLabel()->palette().color(QPalette::WindowText),
                      KestoPalette::ink.resolved(appearance));

            const QString file = QString("%1/unavailable-%2-%3.png")
                                     .arg(KESTO_TEST_ARTIFACTS, c.name,
                                          appearance == Appearance::dark ? "dark" : "light");
            EXPECT_TRUE(pane.grab().save(file)) << file.toStdString();
        }
    }
    AppearanceMonitor::shared().setOverride(std::nullopt);
}

TEST(KestoUnavailableViewTest, TallTextScrollsAndKeepsTheTopReachable) {
    QWidget pane;
    pane.resize(400, 160);
    auto* layout = new QVBoxLayout(&pane);
    layout->setContentsMargins(0, 0, 0, 0);
    QString longText;
    for (int i = 0; i < 40; ++i)
        longText += "This pane is far too short for everything it has to say. ";
    auto* view = new KestoUnavailableView("Nothing here", "magnifyingglass", longText);
    layout->addWidget(view);
    settle(pane);
    auto* bar = view->scrollArea()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_GE(view->titleLabel()->mapTo(view->scrollArea()->widget(), QPoint(0, 0)).y(), 0);
    EXPECT_GE(view->descriptionLabel()->height(),
              view->descriptionLabel()->heightForWidth(view->descriptionLabel()->width()));
}

TEST(KestoUnavailableViewTest, WithoutADescriptionOnlyIconAndTitleShow) {
    QWidget pane;
    pane.resize(500, 400);
    setTextSizeLevel(&pane, TextSizeLevel::huge);
    auto* layout = new QVBoxLayout(&pane);
    auto* view = new KestoUnavailableView("No results", "magnifyingglass");
    layout->addWidget(view);
    settle(pane);
    EXPECT_FALSE(view->descriptionLabel()->isVisible());
    EXPECT_TRUE(view->titleLabel()->isVisible());
    EXPECT_EQ(view->iconSize(), 48);
    EXPECT_EQ(view->titleLabel()->font().pixelSize(), 35);
    EXPECT_TRUE(symbolImagePath("no.such.symbol").isEmpty());
}

TEST(BundledCodeFontTest, TheEightFacesRegisterUnderTheFamilyName) {
    EXPECT_EQ(BundledCodeFont::registeredFaceCount(), 8);
    EXPECT_TRUE(QFontDatabase::families().contains(KestoTypography::codeFontFamily()));
    const QFont code = KestoTypography{}.font(KestoTextRole::body, QFont::Normal, true);
    EXPECT_EQ(code.pixelSize(), 15);
    EXPECT_EQ(QFontInfo(code).family(), "JetBrains Mono NL");
    const QFont italic = BundledCodeFont::font(14, QFont::DemiBold, true);
    EXPECT_TRUE(QFontInfo(italic).italic());
    // Natural height plus what the factor adds: never less than the natural height.
    const KestoTypography standard;
    EXPECT_GE(standard.codeLineHeight(), 14 * 1.45);
    EXPECT_GE(standard.lineSpacing(KestoTextRole::code), 0.0);
}

}  // namespace
}  // namespace kesto::app
