// Building blocks of the screens whose lengths follow the size unit: a panel that lays itself
// out again whenever the window changes size, a picture of a given height, and a text label
// whose font size is a fraction of the unit.
#pragma once

#include "ui/controls/size_unit.h"
#include "ui/controls/unit_widget.h"

#include <QColor>
#include <QLabel>

namespace orvik {

// A widget that sets its lengths in applyUnit(): once when first shown, then at every change
// of the window's size. An optional background colour fills it.
class UnitPanel : public UnitWidget {
    Q_OBJECT
public:
    explicit UnitPanel(QWidget* parent = nullptr);

    void setBackground(const QColor& color);

protected:
    virtual void applyUnit(const SizeUnit& u) { Q_UNUSED(u); }
    void sizeUnitChanged() override;
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QColor background_;
};

// A picture from the assets, as high as the given length, as wide as its proportions say.
class Picture : public UnitWidget {
    Q_OBJECT
public:
    Picture(const QString& imagePath, UnitLength height, QWidget* parent = nullptr);

    QString imagePath() const { return imagePath_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString imagePath_;
    UnitLength height_;
};

// A label in a font family with a pixel size in the size unit.
class UnitLabel : public QLabel {
    Q_OBJECT
public:
    UnitLabel(const QString& family, UnitLength size, int weight, const QColor& color,
              QWidget* parent = nullptr);

    // Sets the font for the window's current size (called by the panel that holds it).
    void applyUnit(const SizeUnit& u);

private:
    QString family_;
    UnitLength size_;
    int weight_;
};

// A font of family at a pixel size (at least 1) and weight.
QFont unitFont(const QString& family, double pixelSize, int weight = 400);

} // namespace orvik
