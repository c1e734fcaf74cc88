#pragma once

// The one view for panes that have nothing to show: an icon and a title, a description and
// optional actions, centred; it scrolls instead of cutting text when the pane is too short.
// Density and text size are found up the parent chain (setUnavailableDensity, setTextSizeLevel).

#include <QWidget>

#include "DesignSystem/KestoTypography.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;
class QHBoxLayout;

namespace kesto::app {

enum class KestoUnavailableDensity { regular, compact };

// Sets the density (or text size) for every unavailable view below `pane`.
void setUnavailableDensity(QWidget* pane, KestoUnavailableDensity density);
void setTextSizeLevel(QWidget* pane, TextSizeLevel level);
KestoUnavailableDensity unavailableDensityOf(const QWidget* widget);
KestoTypography typographyOf(const QWidget* widget);

// The SVG of a symbol name used by the views (":/symbols/…"); empty for an unknown name.
QString symbolImagePath(const QString& symbolName);

class KestoUnavailableView : public QWidget {
    Q_OBJECT
  public:
    // The title is shown as passed (callers localise it); an empty description shows nothing.
    KestoUnavailableView(const QString& title, const QString& symbolName,
                         const QString& description = QString(), QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setDescription(const QString& description);
    // Buttons or other controls below the description.
    void addAction(QWidget* action);

    // What the layout applied, for checks and screenshots.
    int iconSize() const { return iconSize_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* descriptionLabel() const { return description_; }
    QWidget* block() const { return block_; }
    QScrollArea* scrollArea() const { return scroll_; }

    // Reads density, text size and appearance again (they are also read when shown).
    void refresh();

  protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QString symbolName_;
    int iconSize_ = 0;
    QScrollArea* scroll_ = nullptr;
    QWidget* block_ = nullptr;
    QVBoxLayout* blockLayout_ = nullptr;
    QVBoxLayout* labelLayout_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* description_ = nullptr;
    QWidget* actions_ = nullptr;
    QHBoxLayout* actionsLayout_ = nullptr;
};

}  // namespace kesto::app
