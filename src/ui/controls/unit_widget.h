// A widget whose lengths follow the size unit: when the window it sits in changes size, it
// asks its layout again and redraws.
#pragma once

#include "ui/controls/size_unit.h"

#include <QPointer>
#include <QWidget>

namespace orvik {

class UnitWidget : public QWidget {
    Q_OBJECT
public:
    explicit UnitWidget(QWidget* parent = nullptr);

    SizeUnit unit() const { return sizeUnitOf(this); }

protected:
    // Called when the window's size has changed; by default updateGeometry() and update().
    virtual void sizeUnitChanged();

    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchWindow();

    QPointer<QWidget> watched_;
};

} // namespace orvik
