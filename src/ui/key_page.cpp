/*
 * Builds the page that adds a key or edits an existing one, on top of a KeyPageNewState that holds
 * the texts, hints and validation. User edits in the two line edits go into the state through
 * textEdited. The state's changed signal and AppState::changed both run rebuild, which copies
 * texts, hints, the key icon's colour and the save button's loading flag back into the controls.
 * rebuild calls relayout only when the paste button appears or disappears; resizes and size-unit
 * changes also call relayout. The first show calls the state's opened(); closing clears
 * state_->shown and pops the page from its PageHost.
 */
#include "ui/key_page.h"

#include "ground/coro.h"
#include "states/app_state.h"
#include "states/key_page_new_state.h"
#include "ui/accessibility.h"
#include "ui/controls/app_state_of.h"
#include "ui/controls/colors.h"
#include "ui/controls/control_images.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/painters.h"
#include "ui/dialogs/delete_key_dialog.h"
#include "ui/page_host.h"
#include "ui/qr_adding_key_screen.h"
#include "ui/screen_parts.h"
#include "ui/ui_texts.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace orvik {

// "paste": a sunken light button that puts the clipboard's text into the access string.
class PasteButton : public UnitWidget {
public:
    // The accessible name is looked up through uiText each time it is asked for, so it follows the
    // current language; the accessible press runs the same activate() as a click.
    PasteButton(std::function<void()> onPressed, QWidget* parent)
        : UnitWidget(parent), onPressed_(std::move(onPressed)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        ControlDescription description;
        description.name = [this] { return uiText(appStateOf(this), "paste"); };
        description.press = [this] { activate(); };
        describeControl(this, std::move(description));
    }

protected:
    // Hovering takes the focus and leaving drops it, so the dotted focus border follows the
    // pointer; the focus handlers only repaint to draw or remove that border.
    void enterEvent(QEnterEvent*) override { setFocus(Qt::MouseFocusReason); }
    void leaveEvent(QEvent*) override { clearFocus(); }
    void focusInEvent(QFocusEvent*) override { update(); }
    void focusOutEvent(QFocusEvent*) override { update(); }
    // A release counts only inside the button, so moving off it before letting go cancels the
    // press.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (rect().contains(event->position().toPoint()))
            activate();
    }
    // Return, Enter and Space press the button; other keys, Tab among them, go on to the base
    // class.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
            event->key() == Qt::Key_Space) {
            activate();
            return;
        }
        UnitWidget::keyPressEvent(event);
    }
    // Picture, gap and word are centred as one group: total = u(0.042) + u(0.0075) + text width,
    // left = (width - total) / 2; for a 200 px button with a 120 px group, left is 40.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const SizeUnit u = unit();
        painter.fillRect(rect(), QColor(0xED, 0xED, 0xED));
        paintBorderPressed(painter, size(), u(0.003));
        const QFont font = screenFont(QStringLiteral("orvik"), u(0.028));
        painter.setFont(font);
        // The painted word is this fixed string, not the localized accessible name.
        const QString word = QStringLiteral("paste");
        const double pictureWidth = u(0.042);
        const double pictureHeight =
            pictureWidth / assetAspectRatio(QStringLiteral("assets/paste.webp"));
        const double textWidth = painter.fontMetrics().horizontalAdvance(word);
        const double total = pictureWidth + u(0.0075) + textWidth;
        const double left = (width() - total) / 2;
        drawAsset(painter,
                  QRectF(left, (height() - pictureHeight) / 2, pictureWidth, pictureHeight),
                  QStringLiteral("assets/paste.webp"));
        painter.setPen(Qt::black);
        // Two pixels more than the measured advance keep the end of the word inside its rectangle.
        painter.drawText(QRectF(left + pictureWidth + u(0.0075), 0, textWidth + 2, height()),
                         Qt::AlignLeft | Qt::AlignVCenter, word);
        if (hasFocus())
            paintDottedBorder(painter, size(), u(0.02));
    }

private:
    // Focus is dropped after every press, so no focus border stays behind once the paste has
    // filled the field.
    void activate() {
        if (onPressed_)
            onPressed_();
        clearFocus();
    }
    std::function<void()> onPressed_;
};

namespace {

const QColor kPageBlue(0x00, 0x4A, 0xAD);
const QColor kHintGrey(0x7E, 0x7E, 0x7E);

// The key icon at the end of the access-string field, in the validation's colour.
class KeyIcon : public QWidget {
public:
    // Mouse events pass through the icon to the field frame beneath it.
    explicit KeyIcon(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // rebuild calls this on every state change; an unchanged colour skips the repaint.
    void setColor(QColor color) {
        if (color == color_)
            return;
        color_ = color;
        update();
    }
    QColor color() const { return color_; }

protected:
    // A fully transparent colour, the initial one, draws nothing, so the icon stays invisible
    // until the state gives it a visible colour. Everything scales with the shorter side s: for s
    // = 40 the ring has diameter 14.4 around (11.2, 20), the shaft runs from x = 18.4 to 38, and
    // the teeth drop at x = 31.2 and 36.8.
    void paintEvent(QPaintEvent*) override {
        if (color_.alpha() == 0)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double s = std::min(width(), height());
        const double ring = s * 0.36;
        QPen pen(color_, s * 0.12);
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        const QPointF centre(s * 0.28, s * 0.5);
        painter.drawEllipse(centre, ring / 2, ring / 2);
        painter.drawLine(QPointF(centre.x() + ring / 2, centre.y()), QPointF(s * 0.95, s * 0.5));
        painter.drawLine(QPointF(s * 0.78, s * 0.5), QPointF(s * 0.78, s * 0.7));
        painter.drawLine(QPointF(s * 0.92, s * 0.5), QPointF(s * 0.92, s * 0.66));
    }

private:
    QColor color_ = Qt::transparent;
};

// color is a 32-bit ARGB value read with fromRgba, so its alpha counts; the placeholder colour is
// set through the field's palette.
void setHint(QLineEdit* field, const QString& text, quint32 color) {
    field->setPlaceholderText(text);
    QPalette palette = field->palette();
    palette.setColor(QPalette::PlaceholderText, QColor::fromRgba(color));
    field->setPalette(palette);
}

} // namespace

// The QR button exists only when adding and the delete button only when editing; both stay null
// otherwise, and the code below checks them before use.
KeyPageNew::KeyPageNew(AppState& appState, std::shared_ptr<VpnKey> vpnKey, QWidget* parent)
    : UnitWidget(parent), appState_(appState),
      state_(new KeyPageNewState(appState, std::move(vpnKey), this)) {
    // paintEvent fills the whole rectangle, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    const LocaleCustom& texts = appState_.localeCustom;
    if (state_->isAdding())
        qr_ = new MyButtonB(
            QStringLiteral("qr"), [this] { openQr(); }, std::nullopt, this);
    close_ = new MyButtonB(
        QStringLiteral("assets/close.webp"), [this] { closePage(); }, std::nullopt, this);
    enterName_ =
        new TextLine(texts.text(QStringLiteral("enterKeyName")), QStringLiteral("robotoMono"),
                     {0.026, 0.02}, Qt::white, Qt::AlignLeft | Qt::AlignVCenter, false, this);
    // The line edits are made without a parent and handed to a FieldFrame, which places them.
    titleField_ = new QLineEdit;
    titleField_->setMaxLength(KeyPageNewState::kTitleMaxLength);
    titleFrame_ = new FieldFrame(titleField_, this);
    pasteKey_ =
        new TextLine(texts.text(QStringLiteral("pasteKey")), QStringLiteral("robotoMono"),
                     {0.026, 0.02}, Qt::white, Qt::AlignLeft | Qt::AlignVCenter, false, this);
    keyField_ = new QLineEdit;
    keyFrame_ = new FieldFrame(keyField_, this);
    // The icon gets no parent here; setTrailing puts it at the end of the access-string frame.
    keyIcon_ = new KeyIcon(nullptr);
    keyFrame_->setTrailing(keyIcon_);
    // The clipboard is read when the button is pressed, not when it is built.
    paste_ = new PasteButton([this] { state_->paste(QGuiApplication::clipboard()->text()); }, this);
    if (!state_->isAdding())
        delete_ = new MyButton(
            false, texts.text(QStringLiteral("delete")), colors::face, nullptr,
            [this] { fireAndForget(state_->removeVpnKey(), "deleting a key"); }, this);
    save_ = new MyButton(
        false, texts.text(QStringLiteral("save")), colors::face, nullptr,
        [this] { fireAndForget(state_->saveVpnKey(), "saving a key"); }, this);
    picture_ = new PictureBox(QStringLiteral("assets/cyber_orvik.webp"), false, this);

    // textEdited fires only for user edits, not for setText, so rebuild writing the state's text
    // back does not loop into the setters.
    connect(titleField_, &QLineEdit::textEdited, state_, &KeyPageNewState::setTitle);
    connect(keyField_, &QLineEdit::textEdited, state_, &KeyPageNewState::setAccess);
    titleField_->installEventFilter(this);
    keyField_->installEventFilter(this);
    connect(state_, &KeyPageNewState::changed, this, &KeyPageNew::rebuild);
    connect(state_, &KeyPageNewState::closeRequested, this, &KeyPageNew::closePage);
    // The lambda may run after the page is destroyed, so it keeps raw pointers guarded by
    // ResumeGuards: deleteKey runs only while AppState is alive, and closePage only while the page
    // is alive.
    connect(state_, &KeyPageNewState::deleteConfirmationRequested, this, [this] {
        // A confirmed delete removes the key even should the page be gone by then.
        AppState* state = &appState_;
        std::shared_ptr<VpnKey> key = state_->vpnKey;
        showDeleteKeyDialog(this, [state, stateGuard = ResumeGuard(state), page = this,
                                   pageGuard = ResumeGuard(this), key] {
            if (!stateGuard.ownerGone())
                KeyPageNewState::deleteKey(*state, key);
            if (!pageGuard.ownerGone())
                page->closePage();
        });
    });
    // Enter in a field saves, as the save button does (not while the text is validated).
    for (QLineEdit* field : {titleField_, keyField_})
        connect(field, &QLineEdit::returnPressed, this, [this] {
            if (!state_->isValidating)
                fireAndForget(state_->saveVpnKey(), "saving a key");
        });
    // Changes in AppState, such as the language, also refresh the texts.
    connect(&appState_, &AppState::changed, this, &KeyPageNew::rebuild);
    // A field gaining the focus takes its "*required" mark away.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now == titleField_)
            state_->titleFocused();
        else if (now == keyField_)
            state_->keyFocused();
    });
    // The first rebuild fills the fields, hints and paste visibility before the page is first
    // shown.
    rebuild();
}

// state_ is a child QObject of the page and is deleted only in the QObject destructor, so it is
// still alive here.
KeyPageNew::~KeyPageNew() {
    state_->shown = false;
}

QWidget* KeyPageNew::pasteButton() const {
    return paste_;
}

// Only the first show counts. opened() runs on the next event-loop turn, with state_ as the
// timer's context, so the call is dropped if the state is gone by then.
void KeyPageNew::showEvent(QShowEvent* event) {
    UnitWidget::showEvent(event);
    if (opened_)
        return;
    opened_ = true;
    QTimer::singleShot(0, state_, [this] { state_->opened(); });
}

void KeyPageNew::rebuild() {
    const LocaleCustom& texts = appState_.localeCustom;
    titleField_->setAccessibleName(uiText(&appState_, "keyTitleField"));
    keyField_->setAccessibleName(uiText(&appState_, "keyField"));
    enterName_->setText(texts.text(QStringLiteral("enterKeyName")));
    pasteKey_->setText(texts.text(QStringLiteral("pasteKey")));
    save_->setText(texts.text(QStringLiteral("save")));
    if (delete_)
        delete_->setText(texts.text(QStringLiteral("delete")));
    // A text put in from outside (opening for editing, paste) shows its beginning, as an
    // access string's kind and host stand there; typing keeps the cursor where it is.
    if (titleField_->text() != state_->title) {
        titleField_->setText(state_->title);
        if (!titleField_->hasFocus())
            titleField_->setCursorPosition(0);
    }
    if (keyField_->text() != state_->access) {
        keyField_->setText(state_->access);
        if (!keyField_->hasFocus())
            keyField_->setCursorPosition(0);
    }
    // Hints and their colours come from the state each time, so a "*required" mark or a validation
    // message shows as soon as the state sets it.
    setHint(titleField_, state_->hintKeyNameText, state_->hintKeyNameColor);
    setHint(keyField_, state_->hintKeyText, state_->hintKeyColor);
    // keyIcon_ is stored as a QWidget; the cast is sound because the constructor makes it a
    // KeyIcon.
    static_cast<KeyIcon*>(keyIcon_)->setColor(QColor::fromRgba(state_->validKeyColor()));
    // The save button shows its loading look while the access string is being validated.
    save_->setLoading(state_->isValidating);
    // The paste button is wanted only while the access string is empty.
    const bool pasteShown = state_->access.isEmpty();
    // isHidden() equal to pasteShown means the visibility must flip. Example: with an empty access
    // string pasteShown is true; a hidden button is then shown and the key frame shrinks in
    // relayout.
    if (paste_->isHidden() == pasteShown) {
        // Hidden while it holds the focus (its own press), it would hand the focus on to the
        // next control, which would show the focus rectangle away from the pointer.
        if (!pasteShown && paste_->hasFocus())
            paste_->clearFocus();
        paste_->setVisible(pasteShown);
        relayout();
    }
}

// Every geometry comes from the size unit, so the page scales with it; the fonts are applied to
// both frames first, because their content depends on them.
void KeyPageNew::relayout() {
    const SizeUnit u = unit();
    const QFont fieldFont = screenFont(QStringLiteral("orvik"), u(0.03, 0.022));
    titleFrame_->applyFont(fieldFont);
    keyFrame_->applyFont(fieldFont);

    // Title bar: QR and close buttons at its right end.
    const double barHeight = u(0.125, 0.085);
    // The close button sits u(0.02) from the right edge, centred in the bar; right then moves past
    // it and a gap so the QR button lines up to its left.
    const QSize closeSize = close_->sizeHint();
    double right = width() - u(0.02);
    close_->setGeometry(QRectF(right - closeSize.width(), (barHeight - closeSize.height()) / 2,
                               closeSize.width(), closeSize.height())
                            .toRect());
    right -= closeSize.width() + u(0.02, 0.015);
    if (qr_) {
        const QSize qrSize = qr_->sizeHint();
        qr_->setGeometry(QRectF(right - qrSize.width(), (barHeight - qrSize.height()) / 2,
                                qrSize.width(), qrSize.height())
                             .toRect());
    }

    // The picture at the bottom right, the body just above it.
    const double pictureHeight = u(0.3, 0.15);
    // The picture's width follows from its height and the asset's aspect ratio.
    const double pictureWidth =
        pictureHeight * assetAspectRatio(QStringLiteral("assets/cyber_orvik.webp"));
    picture_->setGeometry(
        QRectF(width() - pictureWidth, height() - pictureHeight, pictureWidth, pictureHeight)
            .toRect());
    // In landscape the body is at most u(0.75) wide; otherwise it spans the page.
    const double bodyWidth = u.landscape ? std::min<double>(width(), u(0.75)) : width();
    const double frameHeight = u(0.088, 0.07);
    const int buttonHeight = save_->sizeHint().height();
    const double textHeight = enterName_->sizeHint().height();
    // Heights from the top of the body.
    const double bodyHeight = textHeight + frameHeight + 2 * u(0.02) + textHeight + u(0.015) +
                              frameHeight + u(0.02) + buttonHeight;
    // The body ends u(0.01) above the picture but never starts inside the title bar. For height
    // 800, picture 150, u(0.01) = 8 and body 400, y is 242; for height 500 it would be -58, so y
    // becomes barHeight.
    double y = std::max(barHeight, height() - pictureHeight - u(0.01) - bodyHeight);
    const double left = 0;
    enterName_->setGeometry(QRectF(left + u(0.02), y, bodyWidth - u(0.04), textHeight).toRect());
    y += textHeight + u(0.02);
    titleFrame_->setGeometry(
        QRectF(left + u(0.02), y, bodyWidth - 2 * u(0.02), frameHeight).toRect());
    y += frameHeight + u(0.02);
    pasteKey_->setGeometry(QRectF(left + u(0.02), y, bodyWidth - u(0.04), textHeight).toRect());
    y += textHeight + u(0.015);
    double keyRight = bodyWidth - u(0.02);
    // A visible paste button takes u(0.2) at the right end of the key row, and the key frame ends
    // u(0.015) before it.
    if (!paste_->isHidden()) {
        const double pasteWidth = u(0.2);
        paste_->setGeometry(QRectF(keyRight - pasteWidth, y, pasteWidth, frameHeight).toRect());
        keyRight -= pasteWidth + u(0.015);
    }
    keyFrame_->setGeometry(
        QRectF(left + u(0.02), y, keyRight - left - u(0.02), frameHeight).toRect());
    y += frameHeight + u(0.02);
    // The delete button, when there is one, has a fixed width of u(0.2); the save button fills the
    // rest up to u(0.017) from the body's right edge.
    double buttonLeft = left + u(0.023);
    if (delete_) {
        delete_->setGeometry(QRectF(buttonLeft, y, u(0.2), buttonHeight).toRect());
        buttonLeft += u(0.2) + u(0.02);
    }
    save_->setGeometry(
        QRectF(buttonLeft, y, bodyWidth - u(0.017) - buttonLeft, buttonHeight).toRect());
}

void KeyPageNew::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kPageBlue);
}

void KeyPageNew::resizeEvent(QResizeEvent* event) {
    UnitWidget::resizeEvent(event);
    relayout();
}

void KeyPageNew::sizeUnitChanged() {
    UnitWidget::sizeUnitChanged();
    relayout();
}

// shown is cleared even when no host is found and nothing is popped.
void KeyPageNew::closePage() {
    state_->shown = false;
    if (PageHost* host = PageHost::of(this))
        host->pop(this);
}

void KeyPageNew::openQr() {
    // The host is looked up before closing, since closing pops this page from it.
    PageHost* host = PageHost::of(this);
    closePage();
    if (host)
        host->push(new QrAddingKeyScreen(appState_));
}

// Without a host nothing is opened. The page is made without a parent and handed to push.
void openKeyPageFor(AppState& appState, QWidget* from, std::shared_ptr<VpnKey> key, bool animated) {
    PageHost* host = PageHost::of(from);
    if (!host)
        return;
    host->push(new KeyPageNew(appState, std::move(key)), animated);
}

} // namespace orvik
