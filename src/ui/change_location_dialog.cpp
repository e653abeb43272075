/*
 * Builds the location picker for one key: a search box, a sort button that opens two sort choices,
 * a button that updates the locations, and a scrolled list. The list holds a row for the automatic
 * choice followed by one row per location. ChangeLocationDialogState holds the logic. Its changed
 * signal, and AppState's, drive rebuild, which redoes texts, visibility and geometry. Its
 * listChanged signal drives rebuildList, which reuses the row of every location object still
 * present and deletes the others. Rows paint their own flag, title and delay, drawing signal bars
 * through paintPingBars.
 */
#include "ui/change_location_dialog.h"

#include "ground/coro.h"
#include "latency/ping.h"
#include "states/app_state.h"
#include "states/change_location_dialog_state.h"
#include "ui/accessibility.h"
#include "ui/controls/app_state_of.h"
#include "ui/controls/colors.h"
#include "ui/controls/control_images.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/my_button_c.h"
#include "ui/controls/painters.h"
#include "ui/controls/ping_loading_icon.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/screen_parts.h"
#include "ui/ui_texts.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace orvik {

void paintPingBars(QPainter& painter, const QRectF& rect, int lit, bool crossed) {
    struct Bar {
        double from, to, top;
    };
    static constexpr Bar bars[4] = {{0.6, 4.8075, 13.6421},
                                    {6.7975, 11.005, 11.024},
                                    {12.9949, 17.2024, 7.65808},
                                    {19.1924, 23.4, 2.93628}};
    // save and restore keep the translation, scale, pen and brush from leaking into the caller's
    // painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(rect.width(), rect.height());
    painter.translate(rect.left() + (rect.width() - side) / 2,
                      rect.top() + (rect.height() - side) / 2);
    // For a 48×30 rect: side is 30, the origin moves 9 to the right, and one grid unit becomes
    // 1.25 pixels.
    painter.scale(side / 24.0, side / 24.0);
    painter.setPen(Qt::NoPen);
    for (int k = 0; k < 4; ++k) {
        painter.setBrush(!crossed && lit > k ? colors::navy : colors::pingOff);
        painter.drawRoundedRect(
            QRectF(bars[k].from, bars[k].top, bars[k].to - bars[k].from, 21.0637 - bars[k].top),
            0.472, 0.472);
    }
    if (crossed) {
        QPen pen(QColor(0xC0, 0x00, 0x00), 2.2);
        painter.setPen(pen);
        painter.drawLine(QPointF(3, 3), QPointF(21, 21));
        painter.drawLine(QPointF(21, 3), QPointF(3, 21));
    }
    painter.restore();
}

// The frame around the search field, with a magnifier before the field and a grey placeholder.
class SearchBox : public FieldFrame {
public:
    SearchBox(QLineEdit* field, QWidget* parent) : FieldFrame(field, parent) {
        QPalette palette = field->palette();
        // The placeholder grey matches the magnifier that paintLeading draws.
        palette.setColor(QPalette::PlaceholderText, QColor(0x9B, 0x9B, 0x9B));
        field->setPalette(palette);
    }

protected:
    // The room before the field: the magnifier's side plus a 0.01 U gap, the same side
    // paintLeading uses.
    double leadingWidth() const override {
        const SizeUnit u = unit();
        return u(0.035, 0.025) + u(0.01);
    }
    void resizeEvent(QResizeEvent* event) override {
        // The font is set before the frame lays out, so the field's text follows the unit at every
        // resize.
        field()->setFont(screenFont(QStringLiteral("orvik"), unit()(0.03, 0.02)));
        FieldFrame::resizeEvent(event);
    }
    void paintLeading(QPainter& painter, const QRectF& room) override {
        // The magnifier is a circle in the top-left 70% of a square box, with a handle running
        // from 60% to the box's bottom-right corner. Antialiasing is switched off again for
        // whatever the frame paints next.
        painter.setRenderHint(QPainter::Antialiasing);
        const double side = unit()(0.035, 0.025);
        const QRectF box(room.left(), (height() - side) / 2, side, side);
        QPen pen(QColor(0x9B, 0x9B, 0x9B), std::max(1.5, side * 0.12));
        painter.setPen(pen);
        painter.drawEllipse(QRectF(box.left(), box.top(), side * 0.7, side * 0.7));
        painter.drawLine(QPointF(box.left() + side * 0.6, box.top() + side * 0.6),
                         QPointF(box.right(), box.bottom()));
        painter.setRenderHint(QPainter::Antialiasing, false);
    }
};

// The sort order buttons: a black-bordered box with a face that is green while active.
class MySortButton : public UnitWidget {
public:
    MySortButton(const QString& text, bool isActive, std::function<void()> onPressed,
                 QWidget* parent)
        : UnitWidget(parent), text_(text), active_(isActive), onPressed_(std::move(onPressed)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        // The name, press and checked functions read the current fields, so set() changes what a
        // screen reader hears without describing the button again.
        ControlDescription description;
        description.role = QAccessible::RadioButton;
        description.name = [this] { return text_; };
        description.press = [this] {
            if (onPressed_)
                onPressed_();
        };
        description.checked = [this] { return active_; };
        describeControl(this, std::move(description));
    }
    void set(const QString& text, bool active) {
        text_ = text;
        active_ = active;
        // Only repaints; the press callback is not called.
        update();
    }
    bool isActive() const { return active_; }

protected:
    // Hovering gives the button focus, so the dotted border follows the mouse, and leaving takes
    // it away. StrongFocus lets the keyboard reach it as well.
    void enterEvent(QEnterEvent*) override { setFocus(Qt::MouseFocusReason); }
    void leaveEvent(QEvent*) override { clearFocus(); }
    void focusInEvent(QFocusEvent*) override { update(); }
    void focusOutEvent(QFocusEvent*) override { update(); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The press counts only when the mouse is released inside the button, so dragging off it
        // cancels the press.
        if (rect().contains(event->position().toPoint()) && onPressed_)
            onPressed_();
    }
    void keyPressEvent(QKeyEvent* event) override {
        // Return, Enter and Space press the button and drop its focus. Any other key goes to the
        // base class.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
            event->key() == Qt::Key_Space) {
            if (onPressed_)
                onPressed_();
            clearFocus();
            return;
        }
        UnitWidget::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        // Painted in layers: a black field, the face inset by the border (green while active),
        // grey shading along the face's right and bottom edges, the centred caption, and the
        // dotted border while focused.
        QPainter painter(this);
        const SizeUnit u = unit();
        const double border = u(0.004, 0.003);
        painter.fillRect(rect(), Qt::black);
        const QRectF face = QRectF(rect()).adjusted(border, border, -border, -border);
        painter.fillRect(face, active_ ? QColor(0x00, 0xFF, 0x00) : colors::face);
        const double shade = u(0.004);
        painter.fillRect(QRectF(face.right() - shade, face.top(), shade, face.height()),
                         colors::grey);
        painter.fillRect(QRectF(face.left(), face.bottom() - shade, face.width(), shade),
                         colors::grey);
        painter.setFont(screenFont(QStringLiteral("orvik"), u(0.028, 0.02)));
        painter.setPen(Qt::black);
        painter.drawText(face, Qt::AlignCenter, text_);
        if (hasFocus())
            paintDottedBorder(painter, size(), u(0.02));
    }

private:
    QString text_;
    bool active_;
    std::function<void()> onPressed_;
};

// One location (or, without one, the automatic choice) with flag, title and delay.
class LocationRow : public RadioRow {
public:
    LocationRow(std::shared_ptr<VpnKey> key, std::shared_ptr<VlessStatic> location,
                std::function<void()> onPressed, QWidget* parent)
        : RadioRow(std::move(onPressed), parent), key_(std::move(key)),
          location_(std::move(location)) {
        // Only a row with a location gets the loading icon; the automatic row (null location)
        // never shows one.
        if (location_) {
            loading_ = new PingLoadingIcon(this);
            loading_->hide();
        }
    }
    const std::shared_ptr<VlessStatic>& location() const { return location_; }
    QString rowText() const override {
        // The automatic row reads "<autoLocation text> (auto): <title>" while a location is chosen
        // automatically, and has no ": <title>" otherwise. A location row reads "<title>, 42 ms"
        // once a delay is measured. While measuring, or when there was no answer, it reads only
        // the title.
        if (!location_) {
            const auto chosen = key_->currentAutoVlessStatic.value();
            return uiText(appStateOf(this), "autoLocation") + QStringLiteral(" (auto)") +
                   (chosen ? QStringLiteral(": ") + chosen->title.value_or(QString()) : QString());
        }
        QString text = location_->title.value_or(QStringLiteral("error"));
        const std::optional<int> ping = location_->ping.value();
        if (ping && *ping != Ping::kNoAnswer)
            text += QStringLiteral(", %1 ms").arg(*ping);
        return text;
    }
    void refresh() {
        setActive(ChangeLocationDialogState::isRowActive(*key_, location_));
        if (loading_) {
            // A ping with no value means a measurement is running. The icon shows then and hides
            // once any result arrives, including no answer.
            const bool measuring = !location_->ping.value().has_value();
            loading_->setVisible(measuring);
            placeLoading();
        }
        update();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        RadioRow::resizeEvent(event);
        placeLoading();
    }
    void paintContent(QPainter& painter, const QRectF& rect) override {
        const SizeUnit u = unit();
        // The automatic row shows the flag of the location currently chosen automatically.
        const std::shared_ptr<VlessStatic> shown =
            location_ ? location_ : key_->currentAutoVlessStatic.value();
        // Flag in a white frame; a red box when there is no picture.
        const double flagHeight = u(0.05, 0.035);
        // Flags are 4:3, so a 30 px height gives a 40 px width.
        const double flagWidth = flagHeight * 4 / 3;
        const QRectF flag(rect.left(), rect.top() + (rect.height() - flagHeight) / 2, flagWidth,
                          flagHeight);
        painter.fillRect(flag, Qt::white);
        const QRectF picture = flag.adjusted(u(0.003), u(0.003), -u(0.003), -u(0.003));
        const QString path = shown && shown->location ? flagPath(*shown->location) : QString();
        if (!assetExists(path))
            painter.fillRect(picture, QColor(0xFF, 0x00, 0x00));
        else
            drawAsset(painter, picture, path);
        // The end of the row.
        double right = rect.right();
        const QFont titleFont = screenFont(QStringLiteral("orvik"), u(0.028, 0.02));
        if (!location_) {
            QFont bold = titleFont;
            bold.setBold(true);
            painter.setFont(bold);
            const QString mark = QStringLiteral("(auto)");
            const double w = painter.fontMetrics().horizontalAdvance(mark);
            painter.setPen(Qt::black);
            painter.drawText(QRectF(right - w - 1, rect.top(), w + 2, rect.height()),
                             Qt::AlignRight | Qt::AlignVCenter, mark);
            right -= w + u(0.01);
        } else {
            const auto ping = location_->ping.value();
            const double bars = u(0.03);
            if (!ping) {
                // No result yet: only space is reserved, since placeLoading puts the
                // PingLoadingIcon widget in this slot.
                right -= bars + u(0.01); // the animated icon sits there
            } else if (*ping == Ping::kNoAnswer) {
                // No answer: crossed bars and no number.
                paintPingBars(
                    painter,
                    QRectF(right - bars, rect.top() + (rect.height() - bars) / 2, bars, bars), 0,
                    true);
                right -= bars + u(0.01);
            } else {
                // A measured delay: the number at the far right with four lit bars before it. The
                // bar count does not depend on the delay.
                QFont number = screenFont(QStringLiteral("robotoMono"), u(0.024, 0.02));
                number.setBold(true);
                painter.setFont(number);
                const QString text = QString::number(*ping);
                const double w = painter.fontMetrics().horizontalAdvance(text);
                painter.setPen(colors::navy);
                painter.drawText(QRectF(right - w - 1, rect.top(), w + 2, rect.height()),
                                 Qt::AlignRight | Qt::AlignVCenter, text);
                right -= w + u(0.01);
                paintPingBars(
                    painter,
                    QRectF(right - bars, rect.top() + (rect.height() - bars) / 2, bars, bars), 4);
                right -= bars + u(0.01);
            }
        }
        const QString title = location_ ? ChangeLocationDialogState::locationRowTitle(*location_)
                                        : ChangeLocationDialogState::autoRowTitle(*key_);
        painter.setFont(titleFont);
        painter.setPen(Qt::black);
        const double left = flag.right() + u(0.015);
        const QString elided = painter.fontMetrics().elidedText(title, Qt::ElideRight,
                                                                int(std::max(0.0, right - left)));
        painter.drawText(QRectF(left, rect.top(), std::max(0.0, right - left), rect.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, elided);
    }

private:
    void placeLoading() {
        if (!loading_)
            return;
        const SizeUnit u = unit();
        // The icon is centred vertically, 0.025 U from the row's right edge, with the bar slot's
        // side of 0.03 U.
        const double side = u(0.03);
        const double right = width() - u(0.015) - u(0.01);
        loading_->setGeometry(QRectF(right - side, (height() - side) / 2, side, side).toRect());
    }

    std::shared_ptr<VpnKey> key_;
    std::shared_ptr<VlessStatic> location_;
    PingLoadingIcon* loading_ = nullptr;
};

namespace {

// The list area: rows over the face colour with a fade over the bottom 0.05 U.
class FadedScrollArea : public QScrollArea {
public:
    // The fade is a child of the scroll area rather than of the scrolled content, so it stays in
    // place while the rows scroll under it.
    explicit FadedScrollArea(QWidget* parent) : QScrollArea(parent) { fade_ = new Fade(this); }
    void placeFade(double height) {
        // Pins the fade to the bottom height pixels and raises it above the viewport. relayout
        // calls this after every geometry change.
        fade_->setGeometry(0, int(this->height() - height), width(), int(std::ceil(height)));
        fade_->raise();
    }

private:
    class Fade : public QWidget {
    public:
        explicit Fade(QWidget* parent) : QWidget(parent) {
            // Clicks pass through the fade to the rows beneath it.
            setAttribute(Qt::WA_TransparentForMouseEvents);
        }

    protected:
        void paintEvent(QPaintEvent*) override {
            QPainter painter(this);
            // The gradient runs from transparent face colour at the top to opaque face colour at
            // the bottom, so the rows fade into the background.
            QLinearGradient gradient(0, 0, 0, height());
            QColor clear = colors::face;
            clear.setAlpha(0);
            gradient.setColorAt(0, clear);
            gradient.setColorAt(1, colors::face);
            painter.fillRect(rect(), gradient);
        }
    };
    Fade* fade_;
};

} // namespace

ChangeLocationDialog::ChangeLocationDialog(AppState& appState, std::shared_ptr<VpnKey> key,
                                           std::function<void()> onReconnect,
                                           std::function<QCoro::Task<>()> onUpdateLocations,
                                           QWidget* parent)
    : ListDialog(appState, QStringLiteral("assets/world.png"), QStringLiteral("location.exe"),
                 parent),
      state_(new ChangeLocationDialogState(appState, std::move(key), std::move(onReconnect),
                                           std::move(onUpdateLocations), this)) {
    searchField_ = new QLineEdit;
    searchField_->setPlaceholderText(QStringLiteral("search..."));
    searchBox_ = new SearchBox(searchField_, this);
    sort_ = new MyButtonB(
        QStringLiteral("assets/sort.webp"), [this] { state_->toggleSortPanel(); },
        UnitLength{0.088, 0.065}, this);
    alphabetically_ = new MySortButton(
        QString(), false, [this] { state_->changeSortType(VlessSortType::byAlphabet); }, this);
    byPing_ = new MySortButton(
        QString(), false, [this] { state_->changeSortType(VlessSortType::byPing); }, this);
    // The press starts updateLocations without waiting for it. The dialog follows the update
    // through the state's changed signal and isUpdating in rebuild.
    update_ = new MyButton(
        false, QString(), colors::face, nullptr,
        [this] { fireAndForget(state_->updateLocations(), "updating the locations"); }, this);
    setUpList(new FadedScrollArea(this));
    // The automatic row has no location and is created once. rebuildList puts it at the head of
    // every order.
    autoRow_ = new LocationRow(
        state_->key, nullptr, [this] { state_->changeLocation(nullptr); }, listContent_);

    // The state is the connection's context, so the connection ends when the state object is
    // destroyed.
    connect(searchField_, &QLineEdit::textChanged, state_,
            [this](const QString& text) { state_->setSearchText(text); });
    connect(state_, &ChangeLocationDialogState::changed, this, &ChangeLocationDialog::rebuild);
    connect(state_, &ChangeLocationDialogState::listChanged, this,
            &ChangeLocationDialog::rebuildList);
    connect(state_, &ChangeLocationDialogState::closeRequested, this,
            &ChangeLocationDialog::closeRequested);
    connect(&appState_, &AppState::changed, this, &ChangeLocationDialog::rebuild);
    // Texts, visibility and rows are filled once here, before the first signal arrives.
    rebuild();
    rebuildList();
}

QList<RadioRow*> ChangeLocationDialog::rows() const {
    QList<RadioRow*> list;
    // The rows in display order, with the automatic row first.
    for (LocationRow* row : order_)
        list << row;
    return list;
}

ListDialog::Opening ChangeLocationDialog::opened() {
    // The state is told first, then focus is chosen. With a manual choice, the row holding the
    // current location gets focus. With the automatic choice, focus stays nullptr. The scroll
    // amount comes from the state either way.
    state_->opened();
    // The chosen location takes the focus and, far down the list, scrolls into view.
    Opening opening{nullptr, ChangeLocationDialogState::openingScrollRows(*state_->key)};
    if (!state_->key->isAuto().value())
        for (LocationRow* row : std::as_const(order_))
            if (row->location() && row->location() == state_->key->currentVlessStatic.value())
                opening.focus = row;
    return opening;
}

void ChangeLocationDialog::rebuild() {
    const LocaleCustom& texts = appState_.localeCustom;
    alphabetically_->set(texts.text(QStringLiteral("alphabetically")),
                         appState_.sortType == VlessSortType::byAlphabet);
    byPing_->set(texts.text(QStringLiteral("byPing")), appState_.sortType == VlessSortType::byPing);
    update_->setText(texts.text(QStringLiteral("updateLocations")));
    searchField_->setAccessibleName(uiText(&appState_, "search"));
    // While updating, only the spinner shows and everything else, including the sort choices, is
    // hidden. relayout then gives the spinner the whole area below the bar.
    const bool updating = state_->isUpdating;
    spinner_->setVisible(updating);
    for (QWidget* w : std::initializer_list<QWidget*>{searchBox_, sort_, update_, scroll_})
        w->setVisible(!updating);
    alphabetically_->setVisible(!updating && state_->sortPanelOpen);
    byPing_->setVisible(!updating && state_->sortPanelOpen);
    relayout();
    update();
}

void ChangeLocationDialog::rebuildList() {
    // Rows are keyed by the location object's address. A location still in the key's list keeps
    // its row, with its loading icon. A new object gets a new row. Rows whose object is gone are
    // deleted.
    state_->listRebuilding();
    // Taking the layout items deletes only the items, not the row widgets, which are reused below.
    while (QLayoutItem* item = list_->takeAt(0))
        delete item;
    const SizeUnit u = unit();
    list_->addSpacing(int(u(0.02)));
    QList<LocationRow*> order{autoRow_};
    QHash<const VlessStatic*, QPointer<LocationRow>> kept;
    if (state_->key->vlessStatics)
        for (const auto& location : *state_->key->vlessStatics) {
            // take removes each reused row from rows_, so after the loop rows_ holds exactly the
            // rows of locations no longer listed.
            QPointer<LocationRow> row = rows_.take(location.get());
            if (!row)
                row = new LocationRow(
                    state_->key, location,
                    [this, weak = std::weak_ptr<VlessStatic>(location)] {
                        if (auto chosen = weak.lock())
                            state_->changeLocation(chosen);
                    },
                    listContent_);
            kept.insert(location.get(), row);
            order << row.data();
        }
    for (const auto& gone : std::as_const(rows_))
        if (gone)
            gone->deleteLater();
    rows_ = kept;
    order_ = order;
    // Every row is refreshed, so active marks and loading icons match the state after each
    // rebuild.
    for (LocationRow* row : std::as_const(order_)) {
        row->updateGeometry();
        row->refresh();
        list_->addWidget(row);
    }
    list_->addSpacing(int(u(0.02)));
    list_->addStretch(1);
}

void ChangeLocationDialog::relayout() {
    // Places the controls top to bottom from the content area under the title bar: the search box
    // with the sort button at its right, the two sort choices when the panel is open, the update
    // button, and the list taking the rest.
    const SizeUnit u = unit();
    const QRectF content = placeClose();
    double y = content.top() + listDialogBarHeight(u);
    // While updating, only the spinner is placed; the hidden widgets keep their old geometry.
    if (state_->isUpdating) {
        spinner_->setGeometry(
            QRectF(content.left(), y, content.width(), content.bottom() - y).toRect());
        return;
    }
    const double left = content.left() + u(0.02);
    const double width = content.width() - 2 * u(0.02);
    y += u(0.03, 0.015);
    const double boxHeight = u(0.088, 0.065);
    const QSize sortSize = sort_->sizeHint();
    // The search box gets the width left after the sort button and a 0.015 U gap. The sort button
    // is centred vertically on the box.
    searchBox_->setGeometry(
        QRectF(left, y, width - u(0.015) - sortSize.width(), boxHeight).toRect());
    sort_->setGeometry(QRectF(left + width - sortSize.width(),
                              y + (boxHeight - sortSize.height()) / 2, sortSize.width(),
                              sortSize.height())
                           .toRect());
    y += boxHeight + u(0.03, 0.015);
    if (state_->sortPanelOpen) {
        const double sortHeight = u(0.088, 0.065);
        alphabetically_->setGeometry(QRectF(left, y, width, sortHeight).toRect());
        y += sortHeight + u(0.015);
        byPing_->setGeometry(QRectF(left, y, width, sortHeight).toRect());
        y += sortHeight + u(0.02);
    }
    const int buttonHeight = update_->sizeHint().height();
    update_->setGeometry(QRectF(left, y, width, buttonHeight).toRect());
    y += buttonHeight;
    // The list gets zero height when the controls above already fill the content area.
    scroll_->setGeometry(
        QRectF(content.left(), y, content.width(), std::max(0.0, content.bottom() - y)).toRect());
    static_cast<FadedScrollArea*>(scroll_)->placeFade(u(0.05));
}

void ChangeLocationDialog::sizeUnitChanged() {
    ListDialog::sizeUnitChanged();
    // A new unit also changes the list's spacings, which rebuildList sets as fixed pixels, so the
    // list is rebuilt and not only relaid.
    relayout();
    rebuildList();
}

DialogOverlay* openChangeLocationDialog(QWidget* context, AppState& appState,
                                        std::shared_ptr<VpnKey> key,
                                        std::function<void()> onReconnect,
                                        std::function<QCoro::Task<>()> onUpdateLocations) {
    // The dialog is created without a parent and handed to openListDialog, whose overlay is
    // returned.
    return openListDialog(context,
                          new ChangeLocationDialog(appState, std::move(key), std::move(onReconnect),
                                                   std::move(onUpdateLocations)));
}

} // namespace orvik
