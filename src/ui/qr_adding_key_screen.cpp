/*
 * Shows the QR pairing screen: a blue page with a close button at the top right, and a card
 * holding a title and description looked up in appState_.localeCustom and a QR image of the
 * state's qrSecret. relayout places the button and the card on every resize, size-unit change and
 * app-state change, and the card then places its QR under the description. The first paint queues
 * the state's newQrConnect once, when pairsAfterFirstFrame is set. The close button and the
 * state's closeRequested both go through closeScreen, which closes the state and pops the page;
 * the destructor closes the state as well.
 */
#include "ui/qr_adding_key_screen.h"

#include "ground/coro.h"
#include "states/app_state.h"
#include "states/qr_adding_key_screen_state.h"
#include "ui/controls/colors.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/painters.h"
#include "ui/page_host.h"
#include "ui/screen_parts.h"

#include <QPainter>
#include <QTimer>
#include <cmath>

namespace orvik {

namespace {

const QColor kPageBlue(0x00, 0x4A, 0xAD);
constexpr double kQuietMargin = 10;

} // namespace

QrImage::QrImage(const QString& text, QWidget* parent)
    : UnitWidget(parent), text_(text), modules_(QrAddingKeyScreenState::qrCodeModules(text)) {}

// The code is drawn in a centred square whose side is the smaller dimension less the 10 px quiet
// margin on each side. For example, 220 by 200 px with 30 modules gives a side of 180, modules of
// 6 px and an origin of (20, 10).
void QrImage::paintEvent(QPaintEvent*) {
    // No modules means the code could not be made, so nothing is drawn.
    if (modules_.isEmpty())
        return;
    QPainter painter(this);
    const double side = std::min(width(), height()) - 2 * kQuietMargin;
    // A widget 20 px or less in either direction leaves no room for modules.
    if (side <= 0)
        return;
    const int count = static_cast<int>(modules_.size());
    const double module = side / count;
    const QPointF origin((width() - side) / 2, (height() - side) / 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < count; ++y) {
        const QList<bool>& row = modules_[y];
        for (int x = 0; x < row.size(); ++x) {
            if (!row[x])
                continue;
            // Whole-pixel edges, so neighbouring modules meet without seams.
            const double left = std::round(origin.x() + x * module);
            const double top = std::round(origin.y() + y * module);
            const double right = std::round(origin.x() + (x + 1) * module);
            const double bottom = std::round(origin.y() + (y + 1) * module);
            // With origin 10 and a module of 6.5, the first module spans 10 to 17 and the next 17
            // to 23; the widths differ by a pixel, but the edges are shared.
            painter.drawRect(QRectF(left, top, right - left, bottom - top));
        }
    }
}

// The card: face in a raised bevel, the navy header with the title, the description and the
// QR code below it.
class QrAddingKeyScreen::Card : public UnitWidget {
public:
    explicit Card(QWidget* parent) : UnitWidget(parent) {}

    // These are painted by paintEvent. The screen sets them and calls update; the card never reads
    // the app state itself.
    QString title;
    QString description;
    QrImage* qr = nullptr;

    double headerHeight() const { return unit()(0.075, 0.052); }
    QFont titleFont() const { return screenFont(QStringLiteral("orvik"), unit()(0.032, 0.024)); }
    QFont descriptionFont() const {
        return screenFont(QStringLiteral("robotoMono"), unit()(0.026, 0.018));
    }
    // Measures the description wrapped at the card width less 0.02 U on each side, in a box so
    // tall it never cuts the text, and places it 0.02 U under the header. paintEvent draws the
    // text in this same rect.
    QRectF descriptionRect(double width) const {
        const SizeUnit u = unit();
        const QFontMetricsF metrics(descriptionFont());
        const double textWidth = width - 2 * u(0.02);
        const QRectF bounds = metrics.boundingRect(
            QRectF(0, 0, textWidth, 1e6), Qt::AlignHCenter | Qt::TextWordWrap, description);
        return {u(0.02), headerHeight() + u(0.02), textWidth, std::ceil(bounds.height())};
    }
    double qrSide() const { return unit()(0.5, 0.25); }
    // The height is the description's bottom, a 0.04 U gap, the QR side and a 0.04 U bottom
    // margin, rounded up. placeQr uses the same gap, so the QR fits inside.
    int cardHeight(double width) const {
        const SizeUnit u = unit();
        return static_cast<int>(
            std::ceil(descriptionRect(width).bottom() + u(0.04) + qrSide() + u(0.04)));
    }

    // Centres the QR horizontally below the description. It does nothing until the screen has set
    // qr.
    void placeQr() {
        if (!qr)
            return;
        const double side = qrSide();
        qr->setGeometry(QRectF((width() - side) / 2,
                               descriptionRect(width()).bottom() + unit()(0.04), side, side)
                            .toRect());
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        UnitWidget::resizeEvent(event);
        // The description's height depends on the width, so the QR moves with every resize.
        placeQr();
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const SizeUnit u = unit();
        painter.fillRect(rect(), colors::face);
        const QRectF header(0, 0, width(), headerHeight());
        painter.fillRect(header, colors::navy);
        painter.setFont(titleFont());
        painter.setPen(Qt::white);
        const QRectF titleRect = header.adjusted(u(0.02), 0, -u(0.02), 0);
        // The title is cut with an ellipsis to one line within the header, less 0.02 U on each
        // side.
        painter.drawText(titleRect, Qt::AlignCenter,
                         painter.fontMetrics().elidedText(title, Qt::ElideRight,
                                                          static_cast<int>(titleRect.width())));
        painter.setFont(descriptionFont());
        painter.setPen(Qt::black);
        painter.drawText(descriptionRect(width()), Qt::AlignHCenter | Qt::TextWordWrap,
                         description);
        // The bevel goes last so it lies over the face and header fills.
        paintBorder(painter, size(), u(0.003));
    }
};

QrAddingKeyScreen::QrAddingKeyScreen(AppState& appState, QWidget* parent)
    : UnitWidget(parent), appState_(appState), state_(new QrAddingKeyScreenState(appState, this)) {
    // paintEvent fills the whole rect with the page blue, so Qt need not clear the background
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    close_ = new MyButtonB(
        QStringLiteral("assets/close.webp"), [this] { closeScreen(); }, std::nullopt, this);
    card_ = new Card(this);
    // The QR is made once, from qrSecret as it is when the screen is built.
    qr_ = new QrImage(state_->qrSecret, card_);
    card_->qr = qr_;
    connect(state_, &QrAddingKeyScreenState::closeRequested, this, &QrAddingKeyScreen::closeScreen);
    // A change of app state can change the texts, and with them the description's height, so the
    // card is relaid out as well as repainted.
    connect(&appState_, &AppState::changed, this, [this] {
        card_->title = title();
        card_->description = description();
        relayout();
        card_->update();
    });
    // There is no relayout here: the first resize lays the card out.
    card_->title = title();
    card_->description = description();
}

QrAddingKeyScreen::~QrAddingKeyScreen() {
    // Closing the state here also covers a page that is deleted without closeScreen.
    state_->close();
}

QString QrAddingKeyScreen::title() const {
    return appState_.localeCustom.text(QStringLiteral("addingKey"));
}

QString QrAddingKeyScreen::description() const {
    return appState_.localeCustom.text(QStringLiteral("qrAddingKeyDescr"));
}

// Lays out the close button at its size hint, 0.02 U in from the top right, then sizes the card
// from its own cardHeight.
void QrAddingKeyScreen::relayout() {
    const SizeUnit u = unit();
    const double barHeight = u(0.125, 0.085);
    const QSize closeSize = close_->sizeHint();
    close_->setGeometry(QRectF(width() - u(0.02) - closeSize.width(), u(0.02), closeSize.width(),
                               closeSize.height())
                            .toRect());
    const double left = u(0.023);
    const double right = u(0.02);
    const double full = width() - left - right;
    // In landscape the card is at most 0.75 U wide and is centred in the space between the side
    // margins.
    const double cardWidth = u.landscape ? std::min(full, u(0.75)) : full;
    const double cardHeight = card_->cardHeight(cardWidth);
    const double bottom = height() - u(0.03);
    // The card is centred between the top bar and a point 0.03 U above the bottom, but never rises
    // into the bar. With a bar of 100, a bottom of 770 and a card of 500, top is 100 + 170 / 2 =
    // 185. A card of 800 gives a negative half, so it stays at 100.
    const double top = std::max(barHeight, barHeight + (bottom - barHeight - cardHeight) / 2);
    card_->setGeometry(QRectF(left + (full - cardWidth) / 2, top, cardWidth, cardHeight).toRect());
    // setGeometry sends no resize when the card's size is unchanged, yet new text can move the
    // description's bottom, so the QR is placed here explicitly.
    card_->placeQr();
}

void QrAddingKeyScreen::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kPageBlue);
    // started_ makes the pairing start only once, on the first paint after construction.
    if (!started_ && pairsAfterFirstFrame) {
        started_ = true;
        // A zero delay runs the start after this paint returns. With state_ as the context, the
        // call is dropped if the state is gone, and the isShown check skips it when the screen was
        // closed in between.
        QTimer::singleShot(0, state_, [state = state_] {
            if (state->isShown())
                fireAndForget(state->newQrConnect(), "QR pairing");
        });
    }
}

void QrAddingKeyScreen::resizeEvent(QResizeEvent* event) {
    UnitWidget::resizeEvent(event);
    relayout();
}

// All the lengths come from the unit, so a new unit needs a new layout.
void QrAddingKeyScreen::sizeUnitChanged() {
    UnitWidget::sizeUnitChanged();
    relayout();
}

void QrAddingKeyScreen::closeScreen() {
    // The state is closed before the pop, so nothing more is added once the page leaves. pop
    // ignores a page that is not on the host's stack.
    state_->close();
    if (PageHost* host = PageHost::of(this))
        host->pop(this);
}

} // namespace orvik
