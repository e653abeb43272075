/*
 * Supplies the base of list dialogs: the constructor makes the close button and the spinner, and
 * subclasses take a scroll area through setUpList and place the close button through placeClose in
 * their relayout. The frame, picture and title are drawn around listDialogWindowRect on every
 * paint. The first show calls firstShow() at once; on the next event-loop turn opened() returns
 * the row to focus and how many rows to scroll.
 */
#include "ui/list_dialog.h"

#include "ui/controls/colors.h"
#include "ui/controls/my_button_c.h"
#include "ui/screen_parts.h"

#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace orvik {

ListDialog::ListDialog(AppState& appState, QString picture, QString title, QWidget* parent)
    : UnitWidget(parent), appState_(appState), picture_(std::move(picture)),
      title_(std::move(title)) {
    setProperty("landscapeWidth", 100.0);
    // Its window keeps its own margins from the client window (the bottom one included).
    setProperty("fillsWindow", true);
    setAccessibleName(title_);
    close_ = new MyButtonC(
        QStringLiteral("assets/close.webp"), [this] { emit closeRequested(); }, false, this);
    spinner_ = new SpinnerBox({0.08, 0.06}, this);
}

void ListDialog::setUpList(QScrollArea* scroll) {
    scroll_ = scroll;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus); // Tab goes to the controls in it, not to the area
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    listContent_ = new QWidget;
    list_ = new QVBoxLayout(listContent_);
    list_->setSpacing(0);
    list_->setContentsMargins(0, 0, 0, 0);
    scroll_->setWidget(listContent_);
    // The face colour is set on the area, its viewport and the content widget, so no layer shows
    // another background.
    QPalette face = scroll_->palette();
    face.setColor(QPalette::Window, colors::face);
    face.setColor(QPalette::Base, colors::face);
    scroll_->setPalette(face);
    scroll_->viewport()->setPalette(face);
    listContent_->setPalette(face);
}

QRectF ListDialog::placeClose() {
    const SizeUnit u = unit();
    const double inset = listDialogInset(u);
    const double barHeight = listDialogBarHeight(u);
    // The content rectangle is the window rectangle shrunk by the inset on all four sides; the
    // close button is centred in the bar height at its right end.
    const QRectF content = listDialogWindowRect(this).adjusted(inset, inset, -inset, -inset);
    const QSize closeSize = close_->sizeHint();
    close_->setGeometry(QRectF(content.right() - closeSize.width(),
                               content.top() + (barHeight - closeSize.height()) / 2,
                               closeSize.width(), closeSize.height())
                            .toRect());
    return content;
}

void ListDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintListDialogFrame(painter, listDialogWindowRect(this), unit(), picture_, title_);
}

void ListDialog::resizeEvent(QResizeEvent* event) {
    UnitWidget::resizeEvent(event);
    relayout();
}

void ListDialog::showEvent(QShowEvent* event) {
    UnitWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    firstShow();
    // Deferred one loop turn so the rows are laid out. The scroll is scrollRows times the first
    // row's height: 3 rows of 40 px scroll to 120. It happens only for a positive count and a
    // non-empty list.
    QTimer::singleShot(0, this, [this] {
        const Opening opening = opened();
        if (opening.focus)
            opening.focus->setFocus();
        const QList<RadioRow*> list = rows();
        if (opening.scrollRows > 0 && !list.isEmpty())
            scroll_->verticalScrollBar()->setValue(opening.scrollRows * list.first()->rowHeight());
    });
}

} // namespace orvik
