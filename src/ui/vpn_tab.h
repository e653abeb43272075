// The VPN tab: a scrollable column with one card per key, or the empty-state panel at the
// bottom of the tab while there is no key. It follows the key list: cards of keys that stay
// are kept (with their running work), new keys get a card, removed keys lose theirs.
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

signals:
    // A key card's state changed (its connection status among others).
    void keyStatusChanged();

protected:
    void applyUnit(const SizeUnit& u) override;

private:
    void rebuild();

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
};

} // namespace orvik
