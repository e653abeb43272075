/*
 * Implements the dialog that lists the allowed SNI names as radio rows, and a small dialog that
 * explains traffic masking. ChangeSniDialog builds on ListDialog: pressing an SniRow calls
 * state_->changeSni, and the update button starts state_->updateSnis without waiting for it. Each
 * changed signal from ChangeSniDialogState runs rebuild(), which recreates the rows only when
 * AppState's allowed names differ from the copy on screen, then refreshes the active marks and the
 * layout. opened() informs the state and returns the row to focus and the scroll rows.
 * SniSettingsInfoDialog is a DialogCard whose title and text follow AppState changes.
 */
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
    // One line of the same font that paintContent uses, so the row is exactly tall enough for its
    // text.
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
    : ListDialog(appState, QStringLiteral("assets/Incognito.webp"), QStringLiteral("masking.exe"),
                 parent),
      state_(new ChangeSniDialogState(appState, std::move(key), std::move(onReconnect), this)) {
    // Created with empty text; rebuild() sets the localised label.
    update_ = new MyButton(
        false, QString(), colors::face, nullptr,
        [this] { fireAndForget(state_->updateSnis(), "fetching the allowed SNI names"); }, this);
    setUpList(new QScrollArea(this));
    connect(state_, &ChangeSniDialogState::changed, this, &ChangeSniDialog::rebuild);
    connect(state_, &ChangeSniDialogState::closeRequested, this, &ChangeSniDialog::closeRequested);
    rebuild();
}

// Copies the rows as base pointers, the type ListDialog works with.
QList<RadioRow*> ChangeSniDialog::rows() const {
    QList<RadioRow*> list;
    for (SniRow* row : rows_)
        list << row;
    return list;
}

void ChangeSniDialog::firstShow() {
    // Rebuilds on first show so the rows and geometry use the sizes in effect then.
    rebuild();
}

ListDialog::Opening ChangeSniDialog::opened() {
    state_->opened();
    Opening opening{nullptr,
                    ChangeSniDialogState::openingScrollRows(*state_->key, appState_.allowedSnis)};
    // The loop keeps overwriting, so the last active row wins; focus stays null when no row is
    // active.
    for (SniRow* row : std::as_const(rows_))
        if (row->isActive())
            opening.focus = row;
    return opening;
}

void ChangeSniDialog::rebuild() {
    update_->setText(appState_.localeCustom.text(QStringLiteral("updateLocations")));
    // While loading, only the spinner shows; the update button and the list are hidden.
    spinner_->setVisible(state_->isLoading);
    update_->setVisible(!state_->isLoading);
    scroll_->setVisible(!state_->isLoading);
    // Rows are rebuilt only when the names changed; otherwise the existing widgets are kept and
    // only their marks are refreshed.
    if (shownSnis_ != appState_.allowedSnis || rows_.size() != appState_.allowedSnis.size()) {
        shownSnis_ = appState_.allowedSnis;
        // takeAt(0) until it returns null empties the layout, including the spacing and stretch
        // added last time; those items have no widget, so only the item is deleted.
        while (QLayoutItem* item = list_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        rows_.clear();
        for (const QString& sni : std::as_const(shownSnis_)) {
            // The name is captured by value, so each row keeps its own name after shownSnis_ is
            // replaced.
            auto* row = new SniRow(
                sni, [this, sni] { state_->changeSni(sni); }, listContent_);
            rows_ << row;
            list_->addWidget(row);
        }
        list_->addSpacing(int(unit()(0.02)));
        list_->addStretch(1);
    }
    for (SniRow* row : std::as_const(rows_)) {
        // Row height depends on the unit, so the layout is told to query the size hint again.
        row->updateGeometry();
        row->setActive(ChangeSniDialogState::isRowActive(*state_->key, row->sni()));
    }
    relayout();
    update();
}

void ChangeSniDialog::relayout() {
    const SizeUnit u = unit();
    const QRectF content = placeClose();
    // The spinner fills everything below the bar; the button and the list take the same area when
    // the spinner is hidden.
    double y = content.top() + listDialogBarHeight(u);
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

void ChangeSniDialog::sizeUnitChanged() {
    ListDialog::sizeUnitChanged();
    rebuild();
}

SniSettingsInfoDialog::SniSettingsInfoDialog(AppState& appState, QWidget* parent)
    : DialogCard(parent), appState_(appState) {
    body_ = addBody(QString());
    close_ = new MyButtonC(
        QStringLiteral("assets/close.webp"), [this] { emit closeRequested(); }, false, this);
    // Texts are read again on every AppState change, so a new language shows at once.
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
    // Raised so the button stays above the card's other children and keeps receiving taps.
    close_->raise();
}

DialogOverlay* openChangeSniDialog(QWidget* context, AppState& appState,
                                   std::shared_ptr<VpnKey> key, std::function<void()> onReconnect) {
    return openListDialog(context,
                          new ChangeSniDialog(appState, std::move(key), std::move(onReconnect)));
}

DialogOverlay* openSniSettingsInfoDialog(QWidget* context, AppState& appState) {
    return openClosableDialog(context, new SniSettingsInfoDialog(appState), 0.75, true);
}

} // namespace orvik
