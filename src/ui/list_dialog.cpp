#include "ui/list_dialog.h"

#include "ui/controls/colors.h"
#include "ui/controls/my_button_c.h"
#include "ui/screen_parts.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace orvik {

ListDialog::ListDialog(AppState& appState, QWidget* parent)
    : UnitWidget(parent), appState_(appState) {
    setProperty("landscapeWidth", 100.0);
    close_ = new MyButtonC(
        QStringLiteral("assets/close.webp"), [this] { emit closeRequested(); }, false, this);
    spinner_ = new SpinnerBox({0.08, 0.06}, this);
}

void ListDialog::setUpList(QScrollArea* scroll) {
    scroll_ = scroll;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    listContent_ = new QWidget;
    list_ = new QVBoxLayout(listContent_);
    list_->setSpacing(0);
    list_->setContentsMargins(0, 0, 0, 0);
    scroll_->setWidget(listContent_);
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
    const QRectF content = listDialogWindowRect(this).adjusted(inset, inset, -inset, -inset);
    const QSize closeSize = close_->sizeHint();
    close_->setGeometry(QRectF(content.right() - closeSize.width(),
                               content.top() + (barHeight - closeSize.height()) / 2,
                               closeSize.width(), closeSize.height())
                            .toRect());
    return content;
}

} // namespace orvik
