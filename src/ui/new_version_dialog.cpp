/*
 * Draws the update dialog in paintEvent from one Geometry that geometryFor computes for the
 * current width, and places the two real child buttons from that same Geometry in relayout.
 * Progress reaches the dialog through the state's receivedBytes listener and is cached in
 * percent_, received_ and totalKnown_. The first paint starts the download on the next turn of the
 * event loop. showNewVersionDialog ties the lifetime of the state and the closing of the overlay
 * to each other.
 */
#include "ui/new_version_dialog.h"

#include "ground/coro.h"
#include "states/app_state.h"
#include "states/new_version_dialog_state.h"
#include "ui/controls/colors.h"
#include "ui/controls/control_images.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_c.h"
#include "ui/controls/painters.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/screen_parts.h"

#include <QPainter>
#include <QTimer>
#include <cmath>

namespace orvik {

namespace {

// The bar has room for 20 blocks, which matches the 5 percent per block counted in blockCount (100
// / 5 = 20).
constexpr int kBlocks = 20;
const QString kLogo = QStringLiteral("assets/cyber_orvik.webp");

} // namespace

NewVersionDialog::NewVersionDialog(AppState& appState, NewVersionDialogState& state,
                                   QWidget* parent)
    : UnitWidget(parent), appState_(appState), state_(&state) {
    setProperty("landscapeWidth", 0.75);
    setAccessibleName(QStringLiteral("update.exe"));
    // Both the close button and cancel call stop, so the two behave the same way.
    close_ = new MyButtonC(
        QStringLiteral("assets/close.webp"), [this] { stop(); }, false, this);
    cancel_ = new MyButton(
        false, appState_.localeCustom.text(QStringLiteral("cancel")), colors::face, nullptr,
        [this] { stop(); }, this);
    // Copies the state's figures into the dialog's own fields, so painting never reads the state.
    // It returns early once the QPointer has gone null.
    const auto follow = [this] {
        if (!state_)
            return;
        percent_ = state_->downloadPercent();
        received_ = state_->receivedBytes.value();
        // A negative totalBytes means the length is unknown. The text then shows megabytes and the
        // bar stays empty.
        totalKnown_ = state_->totalBytes >= 0;
        update();
    };
    state.receivedBytes.listen(this, follow);
    // Called once here so that the first frame shows the current progress rather than zeros.
    follow();
    // A locale change relabels cancel and repaints, so progressText picks up the new "loading"
    // text.
    connect(&appState_, &AppState::changed, this, [this] {
        cancel_->setText(appState_.localeCustom.text(QStringLiteral("cancel")));
        update();
    });
}

// While the state exists, stop leaves the ending of the download to it. Only when the state is
// gone does the dialog close its overlay itself.
void NewVersionDialog::stop() {
    if (state_)
        state_->cancel();
    else if (auto* overlay = qobject_cast<DialogOverlay*>(parentWidget()))
        overlay->close();
}

QString NewVersionDialog::progressText() const {
    const QString loading = appState_.localeCustom.text(QStringLiteral("loading"));
    // For example, 3145728 received bytes give "loading 3.0 MB...".
    if (!totalKnown_) // no length to measure against: what has arrived so far
        return loading + QStringLiteral(" ") +
               QString::number(static_cast<double>(received_) / (1024.0 * 1024.0), 'f', 1) +
               QStringLiteral(" MB...");
    return loading + QStringLiteral(" ") + QString::number(percent_) + QStringLiteral("%...");
}

int NewVersionDialog::blockCount() const {
    if (!totalKnown_)
        return 0;
    const int percent = std::clamp(percent_, 0, 100);
    // The result is rounded up. Percent 0 gives 0 blocks, 1 to 5 give 1, 6 gives 2, and 100 gives
    // 20, which is kBlocks.
    return (percent + 4) / 5; // 0, 5, 10, ... below the percentage
}

// Stacks the caption, the text line, the bar and the button from top to bottom. Each y is the
// previous rectangle's bottom plus a gap, and the final height is the button's bottom plus a
// margin.
NewVersionDialog::Geometry NewVersionDialog::geometryFor(double width) const {
    const SizeUnit u = unit();
    Geometry g;
    g.caption = u(0.08, 0.056);
    double y = g.caption + u(0.02, 0.01) + u(0.01, 0.005);
    const QFontMetricsF metrics(screenFont(QStringLiteral("robotoMono"), u(0.03, 0.022)));
    g.text = QRectF(u(0.02), y, width - 2 * u(0.02), std::ceil(metrics.height()));
    y = g.text.bottom() + u(0.03, 0.015);
    const QWidget* window = this->window();
    const double windowWidth = window ? window->width() : width;
    // The bar is at least 2*u(0.01) narrower than the dialog. Outside landscape it follows the
    // window's width minus u(0.1), not the dialog's width alone.
    const double barWidth =
        std::min(width - 2 * u(0.01), u.landscape ? u(0.4) : windowWidth - u(0.1));
    g.bar = QRectF((width - barWidth) / 2, y, barWidth, u(0.06, 0.045));
    y = g.bar.bottom() + u(0.03, 0.015);
    const double buttonHeight = cancel_->sizeHint().height();
    const double buttonWidth =
        u.landscape ? std::min(u(0.4), width - 2 * u(0.03)) : width - 2 * u(0.03);
    g.button = QRectF((width - buttonWidth) / 2, y, buttonWidth, buttonHeight);
    g.height = g.button.bottom() + u(0.04, 0.02);
    return g;
}

QSize NewVersionDialog::sizeHint() const {
    // Before the dialog has a width, it assumes u(0.75), the same fraction that is passed to
    // DialogOverlay::open.
    const double width = this->width() > 0 ? this->width() : unit()(0.75);
    return {static_cast<int>(width), static_cast<int>(std::ceil(geometryFor(width).height))};
}

void NewVersionDialog::relayout() {
    const SizeUnit u = unit();
    const Geometry g = geometryFor(width());
    // Cancel is a real widget set on the Geometry's button rectangle, so painting and click area
    // agree.
    cancel_->setGeometry(g.button.toRect());
    const QSize closeSize = close_->sizeHint();
    close_->setGeometry(QRectF(width() - closeSize.width() - u(0.0075), u(0.0075),
                               closeSize.width(), closeSize.height())
                            .toRect());
    // The height depends on the width and the unit, so the layout must ask for sizeHint again.
    updateGeometry();
}

void NewVersionDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const SizeUnit u = unit();
    const Geometry g = geometryFor(width());
    painter.fillRect(rect(), colors::face);

    // Caption bar: logo, "update.exe", the close button at the right.
    const QRectF caption(0, 0, width(), g.caption);
    painter.fillRect(caption, colors::navy);
    const double logoHeight = u(0.05, 0.035);
    // The width comes from the asset's aspect ratio, so the logo keeps its proportions at any
    // caption height.
    const double logoWidth = logoHeight * assetAspectRatio(kLogo);
    const QRectF logo(u(0.015), (g.caption - logoHeight) / 2, logoWidth, logoHeight);
    drawAsset(painter, logo, kLogo);
    painter.setFont(screenFont(QStringLiteral("orvik"), u(0.032, 0.024)));
    painter.setPen(Qt::white);
    // The title ends before the close button and is elided, which relies on relayout having
    // already placed close_.
    const QRectF title(logo.right() + u(0.015), 0,
                       close_->geometry().left() - logo.right() - 2 * u(0.015), g.caption);
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(QStringLiteral("update.exe"), Qt::ElideRight,
                                                      static_cast<int>(title.width())));

    painter.setFont(screenFont(QStringLiteral("robotoMono"), u(0.03, 0.022)));
    painter.setPen(Qt::black);
    painter.drawText(g.text, Qt::AlignCenter, progressText());

    // The progress bar: a sunken frame holding one block per started 5 percent.
    painter.save();
    painter.translate(g.bar.topLeft());
    // The canvas is moved to the bar's corner because paintBorderPressed is given only a size and
    // draws at the origin.
    paintBorderPressed(painter, g.bar.size(), u(0.004));
    painter.restore();
    const double inset = u(0.006);
    const double gap = u(0.005);
    // The bar's width minus u(0.007) is split into 20 slots, each less one gap. Block i starts at
    // inset + i*(block+gap).
    const double block = (g.bar.width() - u(0.007)) / kBlocks - gap;
    const int blocks = blockCount();
    for (int i = 0; i < blocks; ++i)
        painter.fillRect(QRectF(g.bar.left() + inset + i * (block + gap), g.bar.top() + inset,
                                block, g.bar.height() - 2 * inset),
                         colors::blue);

    paintBorder(painter, size(), u(0.003));

    // started_ makes this a one-time step. Starting from the first paint means the dialog is
    // already on screen. The zero-delay timer has state_ as its context, so it is dropped if the
    // state is deleted first. The copied QPointer and isShown skip a state that has been deleted
    // or dismissed in the meantime.
    if (!started_ && downloadsAfterFirstFrame && state_) {
        started_ = true;
        QTimer::singleShot(0, state_, [state = state_] {
            if (state && state->isShown())
                fireAndForget(state->downloadUpdate(), "downloading the update");
        });
    }
}

void NewVersionDialog::resizeEvent(QResizeEvent* event) {
    UnitWidget::resizeEvent(event);
    relayout();
}

void NewVersionDialog::sizeUnitChanged() {
    UnitWidget::sizeUnitChanged();
    relayout();
}

DialogOverlay* showNewVersionDialog(QWidget* context, AppState& appState,
                                    const QString& windowsLink) {
    // The state is parented to appState, and finished deletes it later, so it outlives the dialog
    // until the download ends.
    auto* state = new NewVersionDialogState(windowsLink, &appState);
    QObject::connect(state, &NewVersionDialogState::finished, state, &QObject::deleteLater);
    auto* dialog = new NewVersionDialog(appState, *state);
    DialogOverlay* overlay = DialogOverlay::open(context, dialog, 0.75, true);
    // If no overlay opens, neither object has an owner, so both are deleted here and null is
    // returned.
    if (!overlay) {
        delete dialog;
        delete state;
        return nullptr;
    }
    // The overlay owns the dialog, so its Escape finds the dialog there.
    overlay->setEscapeAction([dialog] { dialog->stop(); });
    QObject::connect(state, &NewVersionDialogState::closeRequested, overlay, &DialogOverlay::close);
    // A click beside the dialog closes it; the download goes on.
    QObject::connect(overlay, &DialogOverlay::closed, state, [state] {
        if (state->isShown())
            state->dismiss();
    });
    return overlay;
}

} // namespace orvik
