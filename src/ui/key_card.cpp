/*
 * Draws one key's card: a navy title bar with a picture, the key's title and up to three round
 * buttons, a body that changes with the state of the key's parameters, and an optional white
 * masking bar at the bottom. KeyCardNewState holds the key and its parameters status. rebuild
 * derives body_ and showsMask_ from that state, sets texts and visibility, then relayout places
 * the children. heightForWidth and relayout measure the same pieces with the same unit lengths, so
 * any margin changed in one must change in the other.
 */
#include "ui/key_card.h"

#include "ground/coro.h"
#include "states/app_state.h"
#include "states/key_card_actions.h"
#include "states/key_card_new_state.h"
#include "ui/change_location_dialog.h"
#include "ui/controls/colors.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/my_button_c.h"
#include "ui/controls/my_button_e.h"
#include "ui/controls/painters.h"
#include "ui/dialogs/renew_subscription_dialog.h"
#include "ui/key_page.h"
#include "ui/screen_parts.h"
#include "ui/sni_settings.h"

#include <QPainter>
#include <QTimer>
#include <cmath>

namespace orvik {
namespace {

const QString kOrvik = QStringLiteral("orvik");
const QString kMono = QStringLiteral("robotoMono");
const UnitLength kBodyFont{0.026, 0.02};
// Read by both heightForWidth and relayout, so a change here moves the measured height and the
// placed widgets together.
const UnitLength kTitleBarHeight{0.075, 0.056};
const UnitLength kButtonGap{0.02, 0.01};

// The 200 body's first row: a square in the status colour and the status line, centred.
class StatusRow : public UnitWidget {
public:
    explicit StatusRow(QWidget* parent) : UnitWidget(parent) {}
    QString text() const { return text_; }
    // rebuild calls set on every change of state or language, so a repaint happens only when the
    // colour or the text really differs.
    void set(QColor color, const QString& text) {
        if (color == color_ && text == text_)
            return;
        color_ = color;
        text_ = text;
        update();
    }
    // The row is as tall as the larger of the square and the font's line height.
    double rowHeight() const {
        return std::max(unit()(0.02), QFontMetricsF(screenFont(kMono, unit()(kBodyFont))).height());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const SizeUnit u = unit();
        const QFont font = screenFont(kMono, u(kBodyFont));
        painter.setFont(font);
        const double square = u(0.02);
        const double gap = u(0.015);
        // The text is elided to the room left after the square and the gap, and the square and
        // text are centred as one group; for example, width 300, square 10, gap 8 and text 100
        // give left (300-10-8-100)/2 = 91.
        const QString shown = painter.fontMetrics().elidedText(
            text_, Qt::ElideRight, std::max(0, int(width() - square - gap)));
        const double textWidth = painter.fontMetrics().horizontalAdvance(shown);
        const double left = std::max(0.0, (width() - square - gap - textWidth) / 2);
        painter.fillRect(QRectF(left, (height() - square) / 2, square, square), color_);
        painter.setPen(Qt::black);
        painter.drawText(QRectF(left + square + gap, 0, width(), height()),
                         Qt::AlignLeft | Qt::AlignVCenter, shown);
    }

private:
    QColor color_;
    QString text_;
};

// The white traffic-masking bar.
class MaskBar : public UnitWidget {
public:
    explicit MaskBar(QWidget* parent) : UnitWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
    }
};

StatusRow* statusRowOf(QWidget* w) {
    // statusRow_ is assigned only a StatusRow, in the constructor, which makes this cast valid.
    return static_cast<StatusRow*>(w);
}

} // namespace

KeyCardNew::KeyCardNew(AppState& appState, std::shared_ptr<VpnKey> key, QWidget* parent)
    : UnitWidget(parent), appState_(appState),
      state_(new KeyCardNewState(appState, std::move(key), this)) {
    // A fixed vertical policy with height-for-width makes layouts ask heightForWidth for the
    // card's height.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    keysPicture_ = new PictureBox(QStringLiteral("assets/keys.webp"), false, this);
    title_ = new TextLine(QString(), kOrvik, {0.03, 0.024}, Qt::white,
                          Qt::AlignLeft | Qt::AlignVCenter, false, this);
    // refresh_ starts without an image; rebuild gives it one once paramsStatus is nonzero.
    refresh_ = new MyButtonC(
        QString(),
        [this] { fireAndForget(refreshParams(*state_), "reloading the key's parameters"); }, false,
        this);
    flag_ = new MyButtonC(
        QString(), [this] { openLocationDialog(); }, true, this);
    settings_ = new MyButtonC(
        QStringLiteral("assets/settings.webp"), [this] { openKeyPage(); }, false, this);
    refresh_->setAccessibleKey("refresh");
    flag_->setAccessibleKey("chooseLocation");
    settings_->setAccessibleKey("keySettings");

    spinner_ = new SpinnerBox({0.06, 0.05}, this);
    statusRow_ = new StatusRow(this);
    message_ = new TextLine(QString(), kMono, kBodyFont, Qt::black, Qt::AlignHCenter, true, this);
    button_ = new MyButton(
        false, QString(), colors::face, nullptr,
        [this] {
            // The action follows body_.kind from the last rebuild. Ready toggles the connection,
            // unpaid opens the renewal dialog, retry and failed reload the parameters, and loading
            // does nothing.
            switch (body_.kind) {
            case KeyCardBody::Kind::ready:
                toggleConnection(*state_);
                break;
            case KeyCardBody::Kind::unpaid:
                openRenewalDialog();
                break;
            case KeyCardBody::Kind::retry:
            case KeyCardBody::Kind::failed:
                fireAndForget(state_->initConnectionParams(), "loading the key's parameters");
                break;
            case KeyCardBody::Kind::loading:
                break;
            }
        },
        this);
    refreshImage_ = new MyButtonB(
        QStringLiteral("assets/refresh.webp"),
        [this] { fireAndForget(state_->initConnectionParams(), "loading the key's parameters"); },
        std::nullopt, this);

    maskBar_ = new MaskBar(this);
    incognito_ = new PictureBox(QStringLiteral("assets/Incognito.png"), false, maskBar_);
    maskText_ = new TextLine(QString(), kMono, kBodyFont, Qt::black,
                             Qt::AlignLeft | Qt::AlignVCenter, false, maskBar_);
    question_ = new MyButtonE(
        QStringLiteral("assets/question.png"), [this] { openSniInfoDialog(); }, maskBar_);
    change_ = new MyButtonE(
        QStringLiteral("assets/change.png"), [this] { openSniDialog(); }, maskBar_);

    // The state, the language, the key's two vless settings and its auto flag all lead to rebuild,
    // so the card redraws on any of them.
    connect(state_, &KeyCardNewState::changed, this, &KeyCardNew::rebuild);
    connect(&appState_, &AppState::changed, this, &KeyCardNew::rebuild);
    const auto redraw = [this] { rebuild(); };
    state_->key->currentVlessStatic.listen(this, redraw);
    state_->key->currentAutoVlessStatic.listen(this, redraw);
    state_->key->isAuto().listen(this, redraw);
    rebuild();
    // The first drawing of a key that was never loaded starts its load.
    if (!state_->key->paramsRequested)
        QTimer::singleShot(0, state_, [this] {
            // The zero-delay timer lets the constructor finish before the load starts, and with
            // state_ as its context the call is dropped if the state goes first.
            fireAndForget(state_->initConnectionParams(), "loading the key's parameters");
        });
}

std::shared_ptr<VpnKey> KeyCardNew::key() const {
    return state_->key;
}

QString KeyCardNew::statusLine() const {
    return statusRowOf(statusRow_)->text();
}

void KeyCardNew::showEvent(QShowEvent* event) {
    UnitWidget::showEvent(event);
    if (firstShown_)
        return;
    // Only the first show schedules the check; later shows return above.
    firstShown_ = true;
    // A card built again during a connection resumes its check.
    QTimer::singleShot(0, state_, [this] {
        if (state_->key->status == ConnectStatus::connected)
            state_->runCheckConnection();
    });
}

void KeyCardNew::rebuild() {
    VpnKey& key = *state_->key;
    const LocaleCustom& texts = appState_.localeCustom;
    const bool vless = key.vpnKeyType() == VpnKeyType::vless;
    // body_ and showsMask_ are cached here because bodyHeight, heightForWidth and relayout all
    // read them between rebuilds.
    body_ = KeyCardBody::of(state_->paramsStatus, key, texts);
    showsMask_ = keyCardShowsMask(key, state_->paramsStatus);

    title_->setText(key.title);
    refresh_->setVisible(vless);
    // While paramsStatus is zero, the refresh button has no image and is padded; any nonzero
    // status gives it the refresh picture.
    refresh_->setImagePath(state_->paramsStatus ? QStringLiteral("assets/refresh.webp")
                                                : QString());
    refresh_->setPadded(!state_->paramsStatus);
    flag_->setVisible(vless);
    const QString flag = keyCardFlagCircle(key, state_->paramsStatus);
    flag_->setImagePath(flag.isEmpty() ? QString() : flag);

    // Exactly one body piece among spinner, status row and message matches each kind. The main
    // button shows in every kind but loading, and the refresh image only when unpaid.
    spinner_->setVisible(body_.kind == KeyCardBody::Kind::loading);
    statusRow_->setVisible(body_.kind == KeyCardBody::Kind::ready);
    if (body_.kind == KeyCardBody::Kind::ready)
        statusRowOf(statusRow_)
            ->set(QColor::fromRgba(statusColor(key.status)), keyCardStatusLine(key));
    message_->setVisible(body_.kind != KeyCardBody::Kind::loading &&
                         body_.kind != KeyCardBody::Kind::ready);
    message_->setText(body_.message);
    button_->setVisible(body_.kind != KeyCardBody::Kind::loading);
    button_->setText(body_.buttonText);
    refreshImage_->setVisible(body_.kind == KeyCardBody::Kind::unpaid);

    maskBar_->setVisible(showsMask_);
    maskText_->setText(keyCardMaskText(key, texts));
    // updateGeometry tells the parent layout that the height may have changed; relayout then
    // places the children within the current size.
    updateGeometry();
    relayout();
    update();
}

QRectF KeyCardNew::frameRect() const {
    const SizeUnit u = unit();
    const double left = u(0.023);
    // The frame has a 0.023 U left margin and a 0.02 U right margin, is capped at 0.6 U wide in
    // landscape, and leaves 0.03 U free below.
    double width = this->width() - left - u(0.02);
    if (u.landscape)
        width = std::min(width, u(0.6));
    return QRectF(left, 0, std::max(0.0, width), std::max(0.0, height() - u(0.03)));
}

double KeyCardNew::bodyHeight(double width) const {
    const SizeUnit u = unit();
    // The body's text and button are inset 0.02 U on each side of the content width.
    const double inner = width - 2 * u(0.02);
    const double button = button_->sizeHint().height();
    switch (body_.kind) {
    case KeyCardBody::Kind::loading:
        return spinner_->sizeHint().height();
    case KeyCardBody::Kind::ready:
        return statusRowOf(statusRow_)->rowHeight() + u(kButtonGap) + button;
    case KeyCardBody::Kind::retry:
    case KeyCardBody::Kind::failed:
        // Retry puts kButtonGap between text and button, while failed puts 0.02 U; relayout makes
        // the same choice.
        return message_->heightForWidth(int(inner)) +
               (body_.kind == KeyCardBody::Kind::retry ? u(kButtonGap) : u(0.02)) + button;
    case KeyCardBody::Kind::unpaid:
        // The unpaid row is as tall as the larger of the button and the refresh image beside it.
        return message_->heightForWidth(int(inner)) + u(0.02) +
               std::max<double>(button, refreshImage_->sizeHint().height());
    }
    return 0;
}

double KeyCardNew::maskHeight() const {
    // The mask bar's height plus 0.01 U above and below it; zero when the bar is hidden.
    return showsMask_ ? unit()(0.08, 0.065) + 2 * unit()(0.01) : 0;
}

double KeyCardNew::minimumCardHeight() const {
    return unit()(0.3);
}

int KeyCardNew::heightForWidth(int width) const {
    const SizeUnit u = unit();
    // frameRect's width rule is repeated here for a width the widget may not have yet.
    double frameWidth = width - u(0.023) - u(0.02);
    if (u.landscape)
        frameWidth = std::min(frameWidth, u(0.6));
    const double content = frameWidth - 2 * u(0.006);
    // The title bar, a 0.02 U gap, the body, another 0.02 U gap and the mask make up the inner
    // height.
    const double inner =
        u(kTitleBarHeight) + u(0.02) + bodyHeight(content) + u(0.02) + maskHeight();
    // The 0.006 U border is added on both sides, with 0.3 U as the floor. For example, with 250 px
    // of content, a 300 px floor and a 30 px bottom margin, the result is ceil(300 + 30) = 330.
    const double frame = std::max(minimumCardHeight(), inner + 2 * u(0.006));
    return static_cast<int>(std::ceil(frame + u(0.03)));
}

QSize KeyCardNew::sizeHint() const {
    // Before the first resize the width is zero, so 0.7 U is assumed.
    const int width = this->width() > 0 ? this->width() : int(unit()(0.7));
    return {width, heightForWidth(width)};
}

void KeyCardNew::relayout() {
    const SizeUnit u = unit();
    // The content area is the frame less its 0.006 U border on each side, the same inset
    // paintEvent uses.
    const QRectF content = frameRect().adjusted(u(0.006), u(0.006), -u(0.006), -u(0.006));
    // Title bar.
    const double barHeight = u(kTitleBarHeight);
    const QRectF bar(content.left(), content.top(), content.width(), barHeight);
    const double pictureSide = barHeight - 2 * u(0.0075);
    keysPicture_->setGeometry(
        QRectF(bar.left() + u(0.0075), bar.top() + u(0.0075), pictureSide, pictureSide).toRect());
    double right = bar.right();
    // Buttons are placed leftward from the bar's right edge in the order settings, flag, refresh,
    // skipping hidden ones, so right ends at the leftmost shown button and bounds the title.
    for (MyButtonC* button : {settings_, flag_, refresh_}) {
        if (button->isHidden())
            continue;
        const QSize size = button->sizeHint();
        right -= size.width();
        button->setGeometry(
            QRectF(right, bar.top() + (barHeight - size.height()) / 2, size.width(), size.height())
                .toRect());
    }
    const double titleLeft = bar.left() + u(0.0075) + pictureSide + u(0.01);
    title_->setGeometry(
        QRectF(titleLeft, bar.top(), std::max(0.0, right - titleLeft - u(0.005)), barHeight)
            .toRect());

    // Mask bar at the bottom, body in the middle of what is left.
    double bottom = content.bottom();
    if (showsMask_) {
        const double maskBarHeight = u(0.08, 0.065);
        // The mask bar is inset 0.02 U on each side and sits 0.01 U above the content's bottom.
        const QRectF mask(content.left() + u(0.02), bottom - u(0.01) - maskBarHeight,
                          content.width() - 2 * u(0.02), maskBarHeight);
        maskBar_->setGeometry(mask.toRect());
        // question_'s size hint serves for both round buttons in the bar.
        const QSize eSize = question_->sizeHint();
        const double y = (maskBarHeight - eSize.height()) / 2;
        const double iconSide = maskBarHeight * 0.6;
        incognito_->setGeometry(
            QRectF(u(0.01), (maskBarHeight - iconSide) / 2, iconSide, iconSide).toRect());
        change_->setGeometry(
            QRectF(mask.width() - u(0.01) - eSize.width(), y, eSize.width(), eSize.height())
                .toRect());
        question_->setGeometry(
            QRectF(mask.width() - 2 * u(0.01) - 2 * eSize.width(), y, eSize.width(), eSize.height())
                .toRect());
        const double textLeft = u(0.01) + iconSide + u(0.01);
        // maskText_'s coordinates are relative to maskBar_, and its width reads question_->x(), so
        // question_ must be placed before it.
        maskText_->setGeometry(
            QRectF(textLeft, 0, std::max(0.0, question_->x() - u(0.01) - textLeft), maskBarHeight)
                .toRect());
        bottom = mask.top() - u(0.01);
    }
    const double bodyTop = bar.bottom() + u(0.02);
    const double bodyBottom = bottom - u(0.02);
    const double height = bodyHeight(content.width());
    // The body is centred in the space between the title bar and the mask. If it is taller than
    // that space, it starts at bodyTop and runs past the bottom.
    const double top = bodyTop + std::max(0.0, (bodyBottom - bodyTop - height) / 2);
    const double inner = content.width() - 2 * u(0.02);
    const double left = content.left() + u(0.02);
    const int button = button_->sizeHint().height();
    switch (body_.kind) {
    case KeyCardBody::Kind::loading:
        spinner_->setGeometry(QRectF(content.left(), top, content.width(), height).toRect());
        break;
    case KeyCardBody::Kind::ready: {
        const double row = statusRowOf(statusRow_)->rowHeight();
        statusRow_->setGeometry(QRectF(content.left(), top, content.width(), row).toRect());
        button_->setGeometry(QRectF(left, top + row + u(kButtonGap), inner, button).toRect());
        break;
    }
    case KeyCardBody::Kind::retry:
    case KeyCardBody::Kind::failed: {
        const int text = message_->heightForWidth(int(inner));
        message_->setGeometry(QRectF(left, top, inner, text).toRect());
        const double gap = body_.kind == KeyCardBody::Kind::retry ? u(kButtonGap) : u(0.02);
        button_->setGeometry(QRectF(left, top + text + gap, inner, button).toRect());
        break;
    }
    case KeyCardBody::Kind::unpaid: {
        const int text = message_->heightForWidth(int(inner));
        message_->setGeometry(QRectF(left, top, inner, text).toRect());
        const QSize image = refreshImage_->sizeHint();
        const double rowTop = top + text + u(0.02);
        refreshImage_->setGeometry(QRectF(left, rowTop, image.width(), image.height()).toRect());
        const double buttonLeft = left + image.width() + u(0.015);
        // The button takes the width left after the image and a 0.015 U gap.
        button_->setGeometry(
            QRectF(buttonLeft, rowTop, inner - image.width() - u(0.015), button).toRect());
        break;
    }
    }
}

void KeyCardNew::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const SizeUnit u = unit();
    const QRectF frame = frameRect();
    // The translation lets paintBorder draw in frame-local coordinates; it is reset before the
    // title bar fill, which uses widget coordinates.
    painter.translate(frame.topLeft());
    painter.fillRect(QRectF(QPointF(0, 0), frame.size()), colors::face);
    paintBorder(painter, frame.size(), u(0.003));
    painter.resetTransform();
    const QRectF content = frame.adjusted(u(0.006), u(0.006), -u(0.006), -u(0.006));
    painter.fillRect(QRectF(content.left(), content.top(), content.width(), u(kTitleBarHeight)),
                     colors::navy);
}

void KeyCardNew::resizeEvent(QResizeEvent* event) {
    UnitWidget::resizeEvent(event);
    // All geometry derives from the width and the size unit, so both a resize and a unit change
    // re-place the children.
    relayout();
}

void KeyCardNew::sizeUnitChanged() {
    UnitWidget::sizeUnitChanged();
    relayout();
}

void KeyCardNew::openLocationDialog() {
    // The location dialog opens only with vless statics and a paramsStatus of 200; otherwise the
    // flag button does nothing.
    if (!state_->key->vlessStatics || state_->paramsStatus != 200)
        return;
    if (QWidget* focused = window()->focusWidget())
        focused->clearFocus();
    // The dialog may outlive the card.
    KeyCardNewState* card = state_;
    // Both callbacks carry copies of the guard and do nothing once it reports the state gone, so a
    // late choice never touches a destroyed state.
    const ResumeGuard guard(card);
    openChangeLocationDialog(
        this, appState_, state_->key,
        [card, guard] {
            if (!guard.ownerGone())
                reconnect(*card);
        },
        [card, guard]() -> QCoro::Task<> {
            if (!guard.ownerGone())
                co_await card->initConnectionParams();
        });
}

void KeyCardNew::openSniDialog() {
    if (!state_->key->vlessStatics)
        return;
    if (QWidget* focused = window()->focusWidget())
        focused->clearFocus();
    KeyCardNewState* card = state_;
    // As with the location dialog, a reconnect after the card is gone is skipped.
    openChangeSniDialog(this, appState_, state_->key, [card, guard = ResumeGuard(card)] {
        if (!guard.ownerGone())
            reconnect(*card);
    });
}

void KeyCardNew::openSniInfoDialog() {
    if (QWidget* focused = window()->focusWidget())
        focused->clearFocus();
    openSniSettingsInfoDialog(this, appState_);
}

void KeyCardNew::openRenewalDialog() {
    KeyCardNewState* card = state_;
    // The dialog's "update" reloads the parameters only while the card's state still exists.
    showRenewSubscriptionDialog(this, [card, guard = ResumeGuard(card)] {
        if (!guard.ownerGone())
            fireAndForget(card->initConnectionParams(), "loading the key's parameters");
    });
}

void KeyCardNew::openKeyPage() {
    openKeyPageFor(appState_, this, state_->key, false);
}

QWidget* makeKeyCard(AppState& appState, std::shared_ptr<VpnKey> key, QWidget* parent) {
    // The caller gets a plain QWidget, and parent becomes its owner.
    return new KeyCardNew(appState, std::move(key), parent);
}

} // namespace orvik
