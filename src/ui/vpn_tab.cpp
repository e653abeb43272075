#include "ui/vpn_tab.h"

#include "states/app_state.h"
#include "ui/controls/colors.h"
#include "ui/key_card.h"
#include "ui/without_keys_panel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

namespace orvik {
namespace {

// The key list's scroll area. Its size hint is its content's: QScrollArea's own measures its
// default font, which loads the system's font though no text of the tab is drawn with it.
class KeyScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override {
        const int frame = 2 * frameWidth();
        const QSize content = widget() ? widget()->sizeHint() : QSize();
        return QSize(frame, frame) + content.expandedTo(QSize(0, 0));
    }
};

} // namespace

VpnTab::VpnTab(AppState& appState, QWidget* parent)
    : UnitPanel(parent), appState_(appState), scroll_(new KeyScrollArea(this)),
      content_(new QWidget()), column_(new QVBoxLayout(content_)),
      topGap_(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed)),
      panelHolder_(new QWidget(content_)), panel_(new WithoutKeysPanel(appState, panelHolder_)) {
    setObjectName(QStringLiteral("vpnTab"));
    setBackground(colors::blue);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll_);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus); // Tab goes to the controls in it, not to the area
    // Like every list of the client it scrolls without a visible scroll bar (the wheel, the
    // keyboard focus and a new key move it), so the column keeps its width.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    // The tab's blue shows through the scroll area.
    QPalette clear = scroll_->palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    scroll_->setPalette(clear);
    scroll_->viewport()->setAutoFillBackground(false);
    content_->setAutoFillBackground(false);
    scroll_->setWidget(content_);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    auto* holderLayout = new QHBoxLayout(panelHolder_);
    holderLayout->addWidget(panel_);
    content_->installEventFilter(this);
    appState_.vpnKeys.listen(this, [this] { rebuild(); });
    rebuild();
}

QList<QWidget*> VpnTab::keyCards() const {
    QList<QWidget*> list;
    for (const auto& card : order_)
        if (card)
            list << card;
    return list;
}

void VpnTab::rebuild() {
    // Take everything out of the column, then put back what the key list asks for.
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (item != topGap_)
            delete item; // widget items only; the widgets stay
    }
    QHash<const VpnKey*, QPointer<QWidget>> kept;
    const bool hadCards = !order_.isEmpty() || !retired_.isEmpty();
    QList<QWidget*> made;
    order_.clear();
    for (const auto& key : appState_.keys()) {
        QPointer<QWidget> card = cards_.take(key.get());
        if (!card)
            card = retired_.take(key.get());
        if (!card) {
            card = makeKeyCard(appState_, key, content_);
            made << card;
        }
        kept.insert(key.get(), card);
        order_ << card;
    }
    for (auto it = cards_.cbegin(); it != cards_.cend(); ++it)
        if (it.value()) {
            it.value()->hide();
            retired_.insert(it.key(), it.value());
        }
    cards_ = kept;
    if (!retired_.isEmpty())
        QTimer::singleShot(0, this, [this] {
            for (const auto& gone : std::as_const(retired_))
                if (gone)
                    gone->deleteLater();
            retired_.clear();
        });

    column_->addItem(topGap_);
    if (order_.isEmpty()) {
        column_->addStretch(1);
        column_->addWidget(panelHolder_);
        panelHolder_->show();
    } else {
        panelHolder_->hide();
        for (const auto& card : std::as_const(order_)) {
            column_->addWidget(card);
            card->show();
        }
        column_->addStretch(1);
    }
    // One key added beside others: show it (a whole list loaded at once stays at the top).
    if (hadCards && made.size() == 1) {
        newCard_ = made.front();
        QTimer::singleShot(0, this, &VpnTab::revealNewCard);
    }
}

void VpnTab::revealNewCard() {
    if (!newCard_ || !scroll_->isVisible() || content_->layout()->geometry().isEmpty())
        return;
    // Wait until the layout has placed the card inside the column.
    const QRect place = newCard_->geometry();
    if (place.isEmpty() || place.bottom() >= content_->height())
        return;
    scroll_->ensureWidgetVisible(newCard_, 0, 0);
    const QRect seen(newCard_->mapTo(scroll_->viewport(), QPoint(0, 0)), newCard_->size());
    if (scroll_->viewport()->rect().contains(seen) || seen.height() > scroll_->viewport()->height())
        newCard_ = nullptr;
}

void VpnTab::showEvent(QShowEvent* event) {
    UnitPanel::showEvent(event);
    if (newCard_)
        QTimer::singleShot(0, this, &VpnTab::revealNewCard);
}

bool VpnTab::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && newCard_ &&
        (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        QTimer::singleShot(0, this, &VpnTab::revealNewCard);
    return UnitPanel::eventFilter(watched, event);
}

void VpnTab::applyUnit(const SizeUnit& u) {
    topGap_->changeSize(0, qRound(u(0.02)), QSizePolicy::Minimum, QSizePolicy::Fixed);
    const int pad = qRound(u(0.02));
    auto* holderLayout = static_cast<QHBoxLayout*>(panelHolder_->layout());
    holderLayout->setContentsMargins(pad, pad, pad, pad);
    // Full width in portrait, 0.6 U wide and centred in landscape.
    holderLayout->setAlignment(panel_, u.landscape ? Qt::AlignHCenter : Qt::Alignment());
    column_->invalidate();
}

} // namespace orvik
