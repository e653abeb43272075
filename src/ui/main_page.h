// The client's top-level screen: the title bar with the settings and add buttons, the VPN and
// About tabs (switched with a slide), and the bottom bar with the update button (while another
// version is published), the tab buttons and the version label. After its first frame it runs
// the service steps: firewall rule, the service's addresses, the version check.
#pragma once

#include "ui/unit_panel.h"

class QVariantAnimation;

namespace orvik {

class AboutTab;
class AppState;
class MainPageBackend;
class MyButton;
class MyButtonB;
class VpnTab;

// The two tab pages side by side; the selected one fills the area, and a change of tab
// slides from one to the other.
class TabSlider : public QWidget {
    Q_OBJECT
public:
    TabSlider(QWidget* first, QWidget* second, QWidget* parent = nullptr);

    int currentIndex() const { return index_; }
    void slideTo(int index, bool animated = true);
    bool isSliding() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();

    QList<QWidget*> pages_;
    int index_ = 0;
    double offset_ = 0; // 0 shows the first page, 1 the second
    QVariantAnimation* animation_;
};

class MainPage : public UnitPanel {
    Q_OBJECT
public:
    explicit MainPage(AppState& appState, QWidget* parent = nullptr);

    MainPageBackend& backend() const { return *backend_; }
    VpnTab* vpnTab() const { return vpnTab_; }
    AboutTab* aboutTab() const { return aboutTab_; }
    TabSlider* tabs() const { return tabs_; }
    MyButtonB* settingsButton() const { return settings_; }
    MyButtonB* addButton() const { return add_; }
    MyButton* updateButton() const { return update_; }
    QWidget* tabButton(int index) const { return tabButtons_.value(index); }
    QLabel* versionLabel() const { return version_; }
    // "v" and the client's own version.
    static QString versionText();

protected:
    void applyUnit(const SizeUnit& u) override;

private:
    QWidget* buildTitleBar();
    QWidget* buildBottomBar();
    void retranslate();
    void showUpdateButton();

    AppState& appState_;
    MainPageBackend* backend_;
    // Title bar.
    UnitPanel* titleBar_ = nullptr;
    Picture* logo_ = nullptr;
    UnitLabel* title_ = nullptr;
    MyButtonB* settings_ = nullptr;
    MyButtonB* add_ = nullptr;
    // Body.
    VpnTab* vpnTab_ = nullptr;
    AboutTab* aboutTab_ = nullptr;
    TabSlider* tabs_ = nullptr;
    // Bottom bar.
    UnitPanel* bottomBar_ = nullptr;
    MyButton* update_ = nullptr;
    QWidget* updateIcon_ = nullptr;
    QList<QWidget*> tabButtons_;
    QList<UnitLabel*> tabTexts_;
    QList<Picture*> tabPictures_;
    QList<QWidget*> tabGaps_;
    UnitLabel* version_ = nullptr;
};

} // namespace orvik
