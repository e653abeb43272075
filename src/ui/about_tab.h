// The About tab: seven links to the service's channels and documents, each a desktop-icon
// style label that opens its address in the default web browser.
#pragma once

#include "ui/unit_panel.h"

class QVBoxLayout;

namespace orvik {

class AppState;
class MyLabel;

class AboutTab : public UnitPanel {
    Q_OBJECT
public:
    explicit AboutTab(AppState& appState, QWidget* parent = nullptr);

    // The links in their order: bot, cabinet, support, news, privacy, terms, FAQ.
    QList<MyLabel*> links() const { return links_; }
    // The address each link opens, in the same order.
    static QStringList addresses();

protected:
    void applyUnit(const SizeUnit& u) override;

private:
    void retranslate();
    void arrange(bool landscape);

    AppState& appState_;
    QList<MyLabel*> links_;
    QVBoxLayout* column_;
    int arrangedFor_ = -1; // 0 portrait, 1 landscape
};

} // namespace orvik
