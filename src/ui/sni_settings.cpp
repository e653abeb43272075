#include "ui/sni_settings.h"

#include "ground/coro.h"
#include "states/app_state.h"
#include "states/change_sni_dialog_state.h"
#include "ui/controls/colors.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_c.h"
#include "ui/screen_parts.h"

#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace orvik {

// One allowed name with its radio picture.
class SniRow : public RadioRow {
public:
    SniRow(const QString& sni, std::function<void()> onPressed, QWidget* parent)
        : RadioRow(std::move(onPressed), parent), sni_(sni) {}
    QString sni() const { return sni_; }
    QString rowText() const override { return sni_; }

protected:
    double contentHeight() const override {
        return QFontMetricsF(screenFont(QStringLiteral("orvik"), unit()(0.028, 0.02))).height();
    }
    void paintContent(QPainter& painter, const QRectF& rect) override {
        const QRectF text = rect.adjusted(unit()(0.015), 0, 0, 0);
        painter.setFont(screenFont(QStringLiteral("orvik"), unit()(0.028, 0.02)));
        painter.setPen(Qt::black);
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                         painter.fontMetrics().elidedText(sni_, Qt::ElideRight, int(text.width())));
    }

private:
    QString sni_;
};

ChangeSniDialog::ChangeSniDialog(AppState& appState, std::shared_ptr<VpnKey> key,
                                 std::function<void()> onReconnect, QWidget* parent)
    : UnitWidget(parent), appState_(appState),
      state_(new ChangeSniDialogState(appState, std::move(key), std::move(onReconnect), this)) {
    setProperty("landscapeWidth", 100.0);
    // Its window keeps its own margins from the client window (the bottom one included).
    setProperty("fillsWindow", true);
    setAccessibleName(QStringLiteral("masking.exe"));
    close_ = new MyButtonC(
        QStringLiteral("assets/close.webp"), [this] { emit closeRequested(); }, false, this);
    spinner_ = new SpinnerBox({0.08, 0.06}, this);
    update_ = new MyButton(
        false, QString(), colors::face, nullptr,
        [this] { fireAndForget(state_->updateSnis(), "fetching the allowed SNI names"); }, this);
    scroll_ = new QScrollArea(this);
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
    QPalette face = scroll_->palette();
    face.setColor(QPalette::Window, colors::face);
    face.setColor(QPalette::Base, colors::face);
    scroll_->setPalette(face);
    scroll_->viewport()->setPalette(face);
    listContent_->setPalette(face);
    connect(state_, &ChangeSniDialogState::changed, this, &ChangeSniDialog::rebuild);
    connect(state_, &ChangeSniDialogState::closeRequested, this, &ChangeSniDialog::closeRequested);
    rebuild();
}

QList<RadioRow*> ChangeSniDialog::rows() const {
    QList<RadioRow*> list;
    for (SniRow* row : rows_)
        list << row;
    return list;
}

void ChangeSniDialog::showEvent(QShowEvent* event) {
    UnitWidget::showEvent(event);
    if (opened_)
        return;
    opened_ = true;
    rebuild();
    QTimer::singleShot(0, this, [this] {
        state_->opened();
        for (SniRow* row : std::as_const(rows_))
            if (row->isActive())
                row->setFocus();
        const int rows =
            ChangeSniDialogState::openingScrollRows(*state_->key, appState_.allowedSnis);
        if (rows > 0 && !rows_.isEmpty())
            scroll_->verticalScrollBar()->setValue(rows * rows_.first()->rowHeight());
    });
}

void ChangeSniDialog::rebuild() {
    update_->setText(appState_.localeCustom.text(QStringLiteral("updateLocations")));
    spinner_->setVisible(state_->isLoading);
    update_->setVisible(!state_->isLoading);
    scroll_->setVisible(!state_->isLoading);
    if (shownSnis_ != appState_.allowedSnis || rows_.size() != appState_.allowedSnis.size()) {
        shownSnis_ = appState_.allowedSnis;
        while (QLayoutItem* item = list_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        rows_.clear();
        for (const QString& sni : std::as_const(shownSnis_)) {
            auto* row = new SniRow(
                sni, [this, sni] { state_->changeSni(sni); }, listContent_);
            rows_ << row;
            list_->addWidget(row);
        }
        list_->addSpacing(int(unit()(0.02)));
        list_->addStretch(1);
    }
    for (SniRow* row : std::as_const(rows_)) {
        row->updateGeometry();
        row->setActive(ChangeSniDialogState::isRowActive(*state_->key, row->sni()));
    }
    relayout();
    update();
}

void ChangeSniDialog::relayout() {
    const SizeUnit u = unit();
    const QRectF window = listDialogWindowRect(this);
    const double inset = listDialogInset(u);
    const double barHeight = listDialogBarHeight(u);
    const QRectF content = window.adjusted(inset, inset, -inset, -inset);
    const QSize closeSize = close_->sizeHint();
    close_->setGeometry(QRectF(content.right() - closeSize.width(),
                               content.top() + (barHeight - closeSize.height()) / 2,
                               closeSize.width(), closeSize.height())
                            .toRect());
    double y = content.top() + barHeight;
    spinner_->setGeometry(
        QRectF(content.left(), y, content.width(), content.bottom() - y).toRect());
    y += u(0.02);
    const int buttonHeight = update_->sizeHint().height();
    update_->setGeometry(
        QRectF(content.left() + u(0.02), y, content.width() - 2 * u(0.02), buttonHeight).toRect());
    y += buttonHeight + u(0.01);
    scroll_->setGeometry(
        QRectF(content.left(), y, content.width(), std::max(0.0, content.bottom() - u(0.02) - y))
            .toRect());
}

void ChangeSniDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintListDialogFrame(painter, listDialogWindowRect(this), unit(),
                         QStringLiteral("assets/Incognito.webp"), QStringLiteral("masking.exe"));
}

void ChangeSniDialog::resizeEvent(QResizeEvent* event) {
    UnitWidget::resizeEvent(event);
    relayout();
}

void ChangeSniDialog::sizeUnitChanged() {
    UnitWidget::sizeUnitChanged();
    rebuild();
}

SniSettingsInfoDialog::SniSettingsInfoDialog(AppState& appState, QWidget* parent)
    : DialogCard(parent), appState_(appState) {
    body_ = addBody(QString());
    close_ = new MyButtonC(
        QStringLiteral("assets/close.webp"), [this] { emit closeRequested(); }, false, this);
    connect(&appState_, &AppState::changed, this, &SniSettingsInfoDialog::retranslate);
    retranslate();
}

void SniSettingsInfoDialog::retranslate() {
    setTitle(appState_.localeCustom.text(QStringLiteral("masking(sni)")), {0.032, 0.024});
    setBodyText(body_, appState_.localeCustom.text(QStringLiteral("trafficMaskingDescr")));
}

void SniSettingsInfoDialog::resizeEvent(QResizeEvent* event) {
    DialogCard::resizeEvent(event);
    const SizeUnit u = unit();
    const QSize size = close_->sizeHint();
    close_->setGeometry(
        QRectF(width() - u(0.006) - size.width(), u(0.0075), size.width(), size.height()).toRect());
    close_->raise();
}

DialogOverlay* openChangeSniDialog(QWidget* context, AppState& appState,
                                   std::shared_ptr<VpnKey> key, std::function<void()> onReconnect) {
    auto* dialog = new ChangeSniDialog(appState, std::move(key), std::move(onReconnect));
    DialogOverlay* overlay = DialogOverlay::open(context, dialog, 0.5, false);
    QPointer<DialogOverlay> guard(overlay);
    QObject::connect(dialog, &ChangeSniDialog::closeRequested, overlay, [guard] {
        if (guard)
            guard->close();
    });
    return overlay;
}

DialogOverlay* openSniSettingsInfoDialog(QWidget* context, AppState& appState) {
    auto* dialog = new SniSettingsInfoDialog(appState);
    DialogOverlay* overlay = DialogOverlay::open(context, dialog, 0.75, true);
    QPointer<DialogOverlay> guard(overlay);
    QObject::connect(dialog, &SniSettingsInfoDialog::closeRequested, overlay, [guard] {
        if (guard)
            guard->close();
    });
    return overlay;
}

} // namespace orvik
