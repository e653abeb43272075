// The root of the interface: the window with the main page, the tray icon and its menu.
// Closing the window never ends the client: it hides it to the tray, or, without a tray,
// minimises it to the task bar. The tray's one menu item, "Quit", ends it.
#pragma once

#include <QMainWindow>
#include <QMargins>
#include <QSystemTrayIcon>
#include <memory>

class QMenu;

namespace orvik {

class AppState;
class WidgetDialogs;

class MyApp : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kWidth = 393;
    static constexpr int kHeight = 752;

    explicit MyApp(QWidget* parent = nullptr);
    ~MyApp() override;

    AppState& appState() { return *appState_; }
    QSystemTrayIcon& trayIcon() { return tray_; }
    QMenu* trayMenu() const { return trayMenu_; }
    // Disconnects, minimises, and ends the process one second later with exit code 0.
    void quit();
    // Shows the window and gives it the focus, then fixes its size (393 x 752, or smaller in
    // the same proportions where that does not fit the screen; no resizing, no maximising),
    // centres it, and sets the tray icon and its tool tip.
    void shapeWindow();
    // Shows the window, restored, in front, with the focus (a second start).
    void bringToFront();

    // The window's size for a screen whose free area is available, with frame the window
    // manager's frame around it: 393 x 752, or, where that does not fit, the largest size of
    // the same proportions that does.
    static QSize fittedSize(const QSize& available, const QMargins& frame = {});

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    // The backend's requests (the first one sets up TLS) wait until the window's first frame.
    void holdRequestsUntilFirstFrame();
    // Sizes and centres the window for its screen.
    void fitToScreen();

    AppState* appState_;
    std::unique_ptr<WidgetDialogs> widgetDialogs_;
    QSystemTrayIcon tray_;
    QMenu* trayMenu_;
    bool shaped_ = false;
    bool quitting_ = false;
    bool noTrayLogged_ = false;
};

} // namespace orvik
