/*
 * Keeps a UnitWidget measured and painted again whenever its window changes size. It puts an event
 * filter on its top-level window and calls sizeUnitChanged() on that window's Resize, or on its
 * own Resize when it is itself the window. The watched window is chosen again at construction, on
 * reparenting and on show, because each of these can place the widget in another window.
 */
#include "ui/controls/unit_widget.h"

#include <QEvent>

namespace orvik {

UnitWidget::UnitWidget(QWidget* parent) : QWidget(parent) {
    watchWindow();
}

void UnitWidget::sizeUnitChanged() {
    updateGeometry();
    update();
}

void UnitWidget::watchWindow() {
    QWidget* w = window();
    if (w == this)
        w = nullptr;
    if (watched_ == w)
        return;
    if (watched_)
        watched_->removeEventFilter(this);
    watched_ = w;
    if (w)
        w->installEventFilter(this);
}

bool UnitWidget::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::Show:
        watchWindow();
        break;
    case QEvent::Resize:
        if (isWindow())
            sizeUnitChanged();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

bool UnitWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watched_ && event->type() == QEvent::Resize)
        sizeUnitChanged();
    return QWidget::eventFilter(watched, event);
}

} // namespace orvik
