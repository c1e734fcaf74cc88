#include "DesignSystem/KestoUnavailableView.h"

#include <map>

#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "DesignSystem/KestoPalette.h"

namespace kesto::app {

namespace {

constexpr const char* kDensityProperty = "kestoUnavailableDensity";
constexpr const char* kTextSizeProperty = "kestoTextSizeLevel";
constexpr int kMaximumBlockWidth = 560;

struct Metrics {
    int spacing;
    int padding;
    int iconSpacing;
    KestoTextRole iconRole;
    KestoTextRole titleRole;
    KestoTextRole descriptionRole;
};

Metrics metricsFor(KestoUnavailableDensity density) {
    if (density == KestoUnavailableDensity::compact) {
        return {8, 14, 6, KestoTextRole::heading3, KestoTextRole::ui, KestoTextRole::secondary};
    }
    return {12, 20, 10, KestoTextRole::displayTitle, KestoTextRole::heading2, KestoTextRole::body};
}

QPixmap symbolPixmap(const QString& symbolName, int size, const QColor& color, qreal scale) {
    const QString path = symbolImagePath(symbolName);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return {};
    QByteArray svg = file.readAll();
    svg.replace("currentColor", color.name().toLatin1());
    QSvgRenderer renderer(svg);
    QPixmap pixmap(QSize(size, size) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(0, 0, size, size));
    return pixmap;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

}  // namespace

void setUnavailableDensity(QWidget* pane, KestoUnavailableDensity density) {
    pane->setProperty(kDensityProperty,
                      density == KestoUnavailableDensity::compact ? "compact" : "regular");
}

void setTextSizeLevel(QWidget* pane, TextSizeLevel level) {
    pane->setProperty(kTextSizeProperty,
                      QString::fromLatin1(rawValue(level).data(), rawValue(level).size()));
}

KestoUnavailableDensity unavailableDensityOf(const QWidget* widget) {
    for (auto* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(kDensityProperty);
        if (value.isValid()) {
            return value.toString() == "compact" ? KestoUnavailableDensity::compact
                                                 : KestoUnavailableDensity::regular;
        }
    }
    return KestoUnavailableDensity::regular;
}

KestoTypography typographyOf(const QWidget* widget) {
    for (auto* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(kTextSizeProperty);
        if (value.isValid()) {
            if (auto level = textSizeLevelFromRawValue(value.toString().toStdString()))
                return KestoTypography{*level};
        }
    }
    return KestoTypography::standard();
}

QString symbolImagePath(const QString& symbolName) {
    static const std::map<QString, QString> symbols{
        {"exclamationmark.triangle", "alert-triangle"},
        {"xmark.octagon", "x-octagon"},
        {"doc", "file"},
        {"doc.text", "file-text"},
        {"folder", "folder"},
        {"magnifyingglass", "search"},
        {"terminal", "terminal"},
        {"photo", "image"},
        {"bubble.left.and.bubble.right", "message-square"},
        {"gearshape", "settings"},
        {"cpu", "cpu"},
        {"clock", "clock"},
        {"arrow.triangle.branch", "git-branch"},
        {"lock", "lock"},
        {"eye.slash", "eye-off"},
        {"questionmark.circle", "help-circle"},
        {"checkmark.circle", "check-circle"},
        {"power", "power"},
    };
    const auto found = symbols.find(symbolName);
    return found == symbols.end() ? QString() : ":/symbols/" + found->second + ".svg";
}

KestoUnavailableView::KestoUnavailableView(const QString& title, const QString& symbolName,
                                           const QString& description, QWidget* parent)
    : QWidget(parent), symbolName_(symbolName) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outer->addWidget(scroll_);

    // The page centres the block; the block is at most 560 wide.
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->addStretch(1);
    // The block takes the width offered, up to 560, centred between two stretches.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    block_ = new QWidget;
    block_->setMaximumWidth(kMaximumBlockWidth);
    block_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    row->addWidget(block_, 100);
    row->addStretch(1);
    pageLayout->addLayout(row);
    pageLayout->addStretch(1);
    scroll_->setWidget(page);
    // The pane's own background shows through.
    scroll_->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);

    blockLayout_ = new QVBoxLayout(block_);
    blockLayout_->setContentsMargins(0, 0, 0, 0);
    labelLayout_ = new QVBoxLayout;
    labelLayout_->setContentsMargins(0, 0, 0, 0);
    icon_ = new QLabel;
    icon_->setAlignment(Qt::AlignCenter);
    icon_->setAccessibleName(QString());
    icon_->setAccessibleDescription(QString());
    title_ = new QLabel(title);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    labelLayout_->addWidget(icon_, 0, Qt::AlignHCenter);
    labelLayout_->addWidget(title_);
    blockLayout_->addLayout(labelLayout_);
    description_ = new QLabel(description);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    description_->setVisible(!description.isEmpty());
    blockLayout_->addWidget(description_);
    actions_ = new QWidget;
    actionsLayout_ = new QHBoxLayout(actions_);
    actionsLayout_->setContentsMargins(0, 0, 0, 0);
    actions_->setVisible(false);
    blockLayout_->addWidget(actions_, 0, Qt::AlignHCenter);

    connect(&AppearanceMonitor::shared(), &AppearanceMonitor::appearanceChanged, this,
            &KestoUnavailableView::refresh);
    refresh();
}

void KestoUnavailableView::setTitle(const QString& title) {
    title_->setText(title);
}

void KestoUnavailableView::setDescription(const QString& description) {
    description_->setText(description);
    description_->setVisible(!description.isEmpty());
}

void KestoUnavailableView::addAction(QWidget* action) {
    actionsLayout_->addWidget(action);
    actions_->setVisible(true);
    refresh();
}

void KestoUnavailableView::refresh() {
    const auto density = unavailableDensityOf(this);
    const auto typography = typographyOf(this);
    const auto metrics = metricsFor(density);

    blockLayout_->setSpacing(metrics.spacing);
    blockLayout_->setContentsMargins(metrics.padding, metrics.padding, metrics.padding,
                                     metrics.padding);
    block_->setMaximumWidth(kMaximumBlockWidth);
    labelLayout_->setSpacing(metrics.iconSpacing);

    iconSize_ = typography.size(metrics.iconRole);
    const QColor ash = KestoPalette::ash.color();
    const QPixmap pixmap = symbolPixmap(symbolName_, iconSize_, ash, devicePixelRatioF());
    icon_->setPixmap(pixmap);
    icon_->setFixedSize(iconSize_, iconSize_);
    icon_->setVisible(!pixmap.isNull());

    title_->setFont(typography.font(metrics.titleRole, QFont::DemiBold));
    setTextColor(title_, KestoPalette::ink.color());
    description_->setFont(typography.font(metrics.descriptionRole));
    setTextColor(description_, ash);
    actions_->setFont(typography.font(KestoTextRole::ui));
}

void KestoUnavailableView::showEvent(QShowEvent* event) {
    refresh();
    QWidget::showEvent(event);
}

void KestoUnavailableView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ParentChange) refresh();
    QWidget::changeEvent(event);
}

}  // namespace kesto::app
