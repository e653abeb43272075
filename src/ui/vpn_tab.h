// The VPN tab: a scrollable column with one card per key, or the empty-state panel at the
// bottom of the tab while there is no key. It follows the key list: cards of keys that stay
// are kept (with their running work), new keys get a card, removed keys lose theirs. A key
// added to a list that already had keys (through the QR screen, the key page, another
// instance) is scrolled into view once the column has its place.
#pragma once

#include "ui/unit_panel.h"

#include <QHash>
#include <QPointer>

class QScrollArea;
class QSpacerItem;
class QVBoxLayout;

namespace orvik {

class AppState;
class VpnKey;
class WithoutKeysPanel;

class VpnTab : public UnitPanel {
    Q_OBJECT
public:
    explicit VpnTab(AppState& appState, QWidget* parent = nullptr);

    WithoutKeysPanel* withoutKeysPanel() const { return panel_; }
    // The cards in the order of the key list.
    QList<QWidget*> keyCards() const;
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    void applyUnit(const SizeUnit& u) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    // Scrolls the card waiting to be shown into view, once it has its place in the column.
    void revealNewCard();

    AppState& appState_;
    QScrollArea* scroll_;
    QWidget* content_;
    QVBoxLayout* column_;
    QSpacerItem* topGap_;
    QWidget* panelHolder_;
    WithoutKeysPanel* panel_;
    QHash<const VpnKey*, QPointer<QWidget>> cards_;
    // Cards whose key left the list; deleted on the next turn of the event loop unless the key
    // is back by then (the list is announced empty and then full again when it is rewritten).
    QHash<const VpnKey*, QPointer<QWidget>> retired_;
    QList<QPointer<QWidget>> order_;
    // The card of a key just added, until it has been scrolled into view.
    QPointer<QWidget> newCard_;
};

} // namespace orvik
