/*
 * Shows a card inside its window, drawn over a darkened barrier, and keeps input inside it.
 * DialogOverlay is a child widget covering the whole window; it takes the card as its own child
 * and centres it again on each window Resize and each LayoutRequest. Open overlays are found as
 * the window's direct children that are not yet closed, in child order; the last one is on top,
 * and only it guards the focus. close() hands the focus to the overlay below, deletes itself later
 * and emits closed(). DialogCard stacks its items below a header bar, and the same place() result
 * drives its height, its button geometry and its painting.
 */
#include "ui/dialogs/dialog_overlay.h"

#include "ui/accessibility.h"
#include "ui/controls/app_state_of.h"
#include "ui/controls/colors.h"
#include "ui/controls/control_images.h"
#include "ui/controls/my_button.h"
#include "ui/controls/painters.h"
#include "ui/ui_texts.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace orvik {

// ---- overlay ----

DialogOverlay::DialogOverlay(QWidget* window, QWidget* card, double barrierOpacity,
                             bool closedByTap)
    : QWidget(window), window_(window), card_(card), opacity_(barrierOpacity),
      closedByTap_(closedByTap) {
    setObjectName(QStringLiteral("DialogOverlay"));
    // The overlay itself holds the focus while no control of the card does, so that keys
    // (Tab, Space, Enter) reach the dialog and never a control behind it.
    setFocusPolicy(Qt::StrongFocus);
    ControlDescription description;
    description.role = QAccessible::Dialog;
    // The name is computed each time it is asked for: a DialogCard's non-empty title comes first,
    // then the card's accessible name, then the "dialog" text.
    description.name = [this] {
        if (auto* frame = qobject_cast<DialogCard*>(card_); frame && !frame->title().isEmpty())
            return frame->title();
        return card_->accessibleName().isEmpty() ? uiText(appStateOf(this), "dialog")
                                                 : card_->accessibleName();
    };
    describeControl(this, std::move(description));
    // From here the overlay owns the card and paints it above the barrier.
    card_->setParent(this);
    window->installEventFilter(this);
    setGeometry(window->rect());
    relayout();
    card_->show();
    show();
    // raise() also moves this overlay to the end of the window's children list, which makes it the
    // last entry, and so the top one, for openOverlays().
    raise();
    setFocus(Qt::OtherFocusReason);
    // Because the connection's context is this overlay, it ends when the overlay is deleted.
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget* old, QWidget* now) { holdFocus(old, now); });
}

DialogOverlay::~DialogOverlay() {
    // When the overlay is deleted without close(), for example together with its window, closed()
    // is still emitted once, so its listeners get an answer.
    if (!closed_) {
        closed_ = true;
        emit closed();
    }
}

DialogOverlay* DialogOverlay::open(const QWidget* anyWidgetInWindow, QWidget* card,
                                   double barrierOpacity, bool closedByTap) {
    QWidget* window = anyWidgetInWindow ? anyWidgetInWindow->window() : nullptr;
    if (!window || !card)
        return nullptr;
    // Clearing the focus first means no control behind the dialog keeps it; the constructor then
    // gives the focus to the overlay.
    if (QWidget* focused = window->focusWidget())
        focused->clearFocus();
    return new DialogOverlay(window, card, barrierOpacity, closedByTap);
}

QList<DialogOverlay*> DialogOverlay::openOverlays(const QWidget* anyWidgetInWindow) {
    QList<DialogOverlay*> list;
    if (!anyWidgetInWindow || !anyWidgetInWindow->window())
        return list;
    // Only direct children are checked, because overlays are always created as children of the
    // window.
    for (QObject* child : anyWidgetInWindow->window()->children())
        if (auto* overlay = qobject_cast<DialogOverlay*>(child); overlay && !overlay->closed_)
            list << overlay;
    return list;
}

void DialogOverlay::close() {
    if (closed_)
        return;
    // closed_ is set before the search below, so openOverlays() leaves this overlay out and
    // topOverlay() returns the one beneath it.
    closed_ = true;
    QWidget* focused = QApplication::focusWidget();
    const bool hadFocus = focused && (focused == this || isAncestorOf(focused));
    if (hadFocus)
        focused->clearFocus(); // hiding would hand it to the next control of the window
    hide();
    if (hadFocus)
        if (DialogOverlay* below = topOverlay(window_))
            below->setFocus(Qt::OtherFocusReason);
    // deleteLater() lets close() be called from this overlay's own press and key handlers, which
    // go on running after it returns.
    deleteLater();
    emit closed();
}

DialogOverlay* DialogOverlay::topOverlay(const QWidget* anyWidgetInWindow) {
    const QList<DialogOverlay*> list = openOverlays(anyWidgetInWindow);
    return list.isEmpty() ? nullptr : list.last();
}

void DialogOverlay::holdFocus(QWidget* old, QWidget* now) {
    // Lower overlays and closed ones never interfere: only the current top overlay pulls the focus
    // back.
    if (closed_ || !window_ || topOverlay(window_) != this)
        return;
    if (now) {
        // The focus went to another window, or it stayed in this dialog; in both cases nothing
        // needs to be done.
        if (now->window() != window_ || now == this || isAncestorOf(now))
            return;
        // A control behind the dialog took the focus (a timer, a screen asking for it, the
        // window's own focus chain): the dialog takes it back.
    } else if (!old || (old != this && !isAncestorOf(old))) {
        return; // the focus left another window, or was not the dialog's
    }
    // A control of the dialog let the focus go (a button after its press): the dialog keeps
    // it, so the next key is the dialog's too.
    setFocus(Qt::OtherFocusReason);
}

QRect DialogOverlay::cardGeometry() const {
    return card_->geometry();
}

void DialogOverlay::relayout() {
    if (!window_)
        return;
    setGeometry(window_->rect());
    if (card_->property("fillsWindow").toBool()) {
        // The card draws its own window inside the client window's margins.
        card_->setGeometry(rect());
        return;
    }
    // Example: for a 1000 x 600 window, U = 800 in landscape. The room then starts at x = 18.4, is
    // 965.6 wide and 576 high.
    const SizeUnit u = sizeUnitOf(window_);
    const QRectF room(u(0.023), 0, width() - u(0.043), height() - u(0.03));
    // The width factor comes from a DialogCard's own landscape width, or else from a card's
    // "landscapeWidth" property, or else defaults to 0.75.
    double widthFactor = 0.75;
    if (auto* frame = qobject_cast<DialogCard*>(card_))
        widthFactor = frame->landscapeWidth();
    else if (const QVariant set = card_->property("landscapeWidth"); set.isValid())
        widthFactor = set.toDouble();
    // In landscape with the default factor, the card is min(965.6, 600) = 600 wide and its left
    // edge is at 18.4 + 182.8, rounded to 201. In portrait the card fills the room's width.
    const int cardWidth =
        qRound(u.landscape ? std::min(room.width(), u(widthFactor)) : room.width());
    int cardHeight =
        card_->hasHeightForWidth() ? card_->heightForWidth(cardWidth) : card_->sizeHint().height();
    // A card taller than the room is cut to the room's height.
    cardHeight = std::min(cardHeight, int(room.height()));
    card_->setGeometry(qRound(room.left() + (room.width() - cardWidth) / 2),
                       qRound(room.top() + (room.height() - cardHeight) / 2), cardWidth,
                       cardHeight);
}

bool DialogOverlay::event(QEvent* event) {
    // A card without a layout signals a changed size hint to its parent through a LayoutRequest,
    // so the card is measured again here.
    if (event->type() == QEvent::LayoutRequest)
        relayout();
    return QWidget::event(event);
}

bool DialogOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Resize)
        relayout();
    return QWidget::eventFilter(watched, event);
}

void DialogOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor barrier(0, 0, 0);
    // A barrierOpacity of 0.75 gives black at 75 % alpha.
    barrier.setAlphaF(float(opacity_));
    painter.fillRect(rect(), barrier);
}

void DialogOverlay::mousePressEvent(QMouseEvent* event) {
    // Every press is accepted, even when it does not close the dialog, so it never reaches the
    // window behind. The press point is in overlay coordinates, which are the coordinates of the
    // card's geometry.
    event->accept();
    if (closedByTap_ && !card_->geometry().contains(event->position().toPoint()))
        close();
}

void DialogOverlay::keyPressEvent(QKeyEvent* event) {
    // Every key ends here: nothing behind the dialog acts on it.
    event->accept();
    // Auto-repeat is ignored, so holding Escape down acts only once.
    if (event->key() != Qt::Key_Escape || event->isAutoRepeat())
        return;
    if (escapeAction_) {
        const auto action = escapeAction_; // the action may delete the overlay
        action();
    } else {
        close();
    }
}

void DialogOverlay::keyReleaseEvent(QKeyEvent* event) {
    // Releases are swallowed as well, so controls behind the dialog never see a release without
    // its press.
    event->accept();
}

bool DialogOverlay::focusNextPrevChild(bool next) {
    // Returning true even here stops Qt from moving the focus by its own chain.
    if (closed_)
        return true;
    QList<QWidget*> chain;
    // findChildren searches recursively in creation order, so Tab follows the order in which the
    // controls were added to the card.
    for (QWidget* w : card_->findChildren<QWidget*>())
        if (w->isVisibleTo(card_) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            chain << w;
    if (chain.isEmpty())
        return true;
    const qsizetype at = chain.indexOf(QApplication::focusWidget());
    const qsizetype count = chain.size();
    // With 3 controls and the focus on the last, next gives (2 + 1) % 3 = 0, and previous from the
    // first gives (0 + 2) % 3 = 2. When the overlay itself holds the focus, next goes to the first
    // control and previous to the last.
    const qsizetype to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
    chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

// ---- card ----

DialogCard::DialogCard(QWidget* parent) : UnitWidget(parent) {
    // paintEvent fills the whole rectangle with the face colour, so Qt does not need to erase the
    // background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void DialogCard::setPicture(const QString& imagePath, bool sizedByHeight, UnitLength size) {
    picture_ = imagePath;
    pictureByHeight_ = sizedByHeight;
    pictureSize_ = size;
    // The header height does not depend on the picture, so the size hint stays the same and a
    // repaint is enough.
    update();
}

void DialogCard::setTitle(const QString& title, UnitLength fontSize) {
    title_ = title;
    titleSize_ = fontSize;
    update();
}

int DialogCard::addBody(const QString& text, UnitLength inset, bool singleLine,
                        UnitLength fontSize) {
    Item item;
    item.text = text;
    item.inset = inset;
    item.singleLine = singleLine;
    item.fontSize = fontSize;
    items_ << item;
    updateGeometry();
    update();
    // Buttons share this list, so the returned index counts them too; setBodyText refuses the
    // index of a button.
    return int(items_.size()) - 1;
}

void DialogCard::setBodyText(int index, const QString& text) {
    if (index < 0 || index >= items_.size() || items_[index].button)
        return;
    items_[index].text = text;
    updateGeometry();
    update();
}

MyButton* DialogCard::addButton(const QString& text, std::function<void()> onPressed,
                                bool narrowInLandscape) {
    // The button is created without a position; resizeEvent and sizeUnitChanged set its geometry
    // from place().
    auto* button = new MyButton(false, text, colors::face, nullptr, std::move(onPressed), this);
    Item item;
    item.button = button;
    item.narrow = narrowInLandscape;
    items_ << item;
    button->show();
    updateGeometry();
    return button;
}

QStringList DialogCard::bodyTexts() const {
    QStringList list;
    for (const Item& item : items_)
        if (!item.button)
            list << item.text;
    return list;
}

QList<MyButton*> DialogCard::buttons() const {
    QList<MyButton*> list;
    for (const Item& item : items_)
        if (item.button)
            list << item.button;
    return list;
}

QFont DialogCard::bodyFont(const Item& item) const {
    QFont font(QStringLiteral("robotoMono"));
    // The pixel size is at least 1, so a tiny window never gives a font size of zero.
    font.setPixelSize(std::max(1, qRound(unit()(item.fontSize))));
    font.setWeight(QFont::Normal);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    return font;
}

QFont DialogCard::titleFont() const {
    QFont font(QStringLiteral("orvik"));
    font.setPixelSize(std::max(1, qRound(unit()(titleSize_))));
    font.setWeight(QFont::Normal);
    return font;
}

qreal DialogCard::bodyHeight(const Item& item, qreal width) const {
    const QFontMetricsF metrics(bodyFont(item));
    if (item.singleLine)
        return metrics.height();
    return metrics
        .boundingRect(QRectF(0, 0, std::max<qreal>(1, width), 1e6),
                      Qt::AlignHCenter | Qt::TextWordWrap, item.text)
        .height();
}

QList<DialogCard::Placed> DialogCard::place(int width) const {
    const SizeUnit u = unit();
    const qreal gap = u(0.02, 0.01);
    // Items start below the bevel and the header bar. For example, with U = 800 in landscape, y =
    // 2 x 2.4 + 41.6 = 46.4, and a gap of 8 comes before each item.
    qreal y = 2 * u(0.003) + u(0.075, 0.052);
    QList<Placed> placed;
    for (const Item& item : items_) {
        y += gap;
        if (item.button) {
            const qreal height = item.button->sizeHint().height();
            qreal left = u(0.03);
            qreal buttonWidth = width - 2 * left;
            // For a card 600 wide with U = 800, a narrow button becomes min(552, 320) = 320 wide,
            // with its left edge at 140.
            if (item.narrow && u.landscape) {
                buttonWidth = std::min(buttonWidth, u(0.4));
                left = (width - buttonWidth) / 2;
            }
            placed.append({QRectF(left, y, buttonWidth, height), &item});
            y += height;
        } else {
            const qreal inset = u(item.inset);
            const qreal textWidth = width - 2 * inset;
            const qreal height = bodyHeight(item, textWidth);
            placed.append({QRectF(inset, y, textWidth, height), &item});
            y += height;
        }
    }
    return placed;
}

int DialogCard::heightForWidth(int width) const {
    const auto placed = place(width);
    const SizeUnit u = unit();
    const qreal bottom =
        placed.isEmpty() ? 2 * u(0.003) + u(0.075, 0.052) : placed.last().rect.bottom();
    return int(std::ceil(bottom + u(0.04, 0.02)));
}

QSize DialogCard::sizeHint() const {
    const int width = qRound(unit()(0.9, landscapeWidth_));
    return {width, heightForWidth(width)};
}

void DialogCard::sizeUnitChanged() {
    UnitWidget::sizeUnitChanged();
    // The buttons' positions depend on U as well as on the card's width, so they are placed again
    // even when the card's size stays the same.
    for (const Placed& p : place(width()))
        if (p.item->button)
            p.item->button->setGeometry(p.rect.toRect());
}

void DialogCard::resizeEvent(QResizeEvent* event) {
    for (const Placed& p : place(width()))
        if (p.item->button)
            p.item->button->setGeometry(p.rect.toRect());
    UnitWidget::resizeEvent(event);
}

void DialogCard::paintEvent(QPaintEvent*) {
    const SizeUnit u = unit();
    QPainter painter(this);
    painter.fillRect(rect(), colors::face);
    const qreal stroke = u(0.003);
    paintBorder(painter, size(), stroke);

    // Header: picture, a gap, and the title, centred in one row.
    const qreal inset = 2 * stroke;
    // The bar sits inside the two-line bevel. It is 0.075 U high in portrait and 0.052 U high in
    // landscape.
    const QRectF bar(inset, inset, width() - 2 * inset, u(0.075, 0.052));
    painter.fillRect(bar, colors::navy);
    QSizeF pictureSize;
    if (!picture_.isEmpty() && assetExists(picture_)) {
        const double ratio = assetAspectRatio(picture_);
        const qreal length = u(pictureSize_);
        // Sized by height, a picture with aspect ratio 2 and a length of 40 is drawn 80 x 40.
        pictureSize =
            pictureByHeight_ ? QSizeF(length * ratio, length) : QSizeF(length, length / ratio);
    }
    const QFont font = titleFont();
    const QFontMetricsF metrics(font);
    const qreal gap = pictureSize.isEmpty() ? 0 : u(0.015);
    const qreal titleRoom = std::max<qreal>(0, bar.width() - pictureSize.width() - gap);
    // The title is elided to the width that is left after the picture and the gap; the whole row
    // is then centred in the bar.
    const QString title = metrics.elidedText(title_, Qt::ElideRight, titleRoom);
    const qreal rowWidth = pictureSize.width() + gap + metrics.horizontalAdvance(title);
    qreal x = bar.left() + (bar.width() - rowWidth) / 2;
    if (!pictureSize.isEmpty()) {
        drawAsset(painter,
                  QRectF(QPointF(x, bar.center().y() - pictureSize.height() / 2), pictureSize),
                  picture_);
        x += pictureSize.width() + gap;
    }
    painter.setFont(font);
    painter.setPen(colors::white);
    painter.drawText(QRectF(x, bar.top(), bar.right() - x, bar.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);

    painter.setPen(colors::black);
    for (const Placed& p : place(width())) {
        if (p.item->button)
            continue;
        painter.setFont(bodyFont(*p.item));
        if (p.item->singleLine) {
            // Line breaks become spaces, so a single-line body always shows one line, elided at
            // its rectangle's width.
            const QString line = painter.fontMetrics().elidedText(
                QString(p.item->text).replace(QLatin1Char('\n'), QLatin1Char(' ')), Qt::ElideRight,
                int(p.rect.width()));
            painter.drawText(p.rect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, line);
        } else {
            painter.drawText(p.rect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                             p.item->text);
        }
    }
}

DialogCard* dialogFrame(const QString& title, const QString& picturePath, bool pictureSizedByHeight,
                        UnitLength pictureSize) {
    auto* card = new DialogCard;
    // The title gets setTitle's default font size, {0.032, 0.024}.
    card->setTitle(title);
    if (!picturePath.isEmpty())
        card->setPicture(picturePath, pictureSizedByHeight, pictureSize);
    return card;
}

} // namespace orvik
