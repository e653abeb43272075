// The root of the interface: the window with the main page, the tray icon and its menu.
// Closing the window only hides the client; "Quit" in the tray menu ends it.
#pragma once

#include <QMainWindow>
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
    // Disconnects, minimises, and ends the process one second later with exit code 0.
    void quit();
    // Shows the window and gives it the focus, then fixes its size (393 x 752, no resizing,
    // no maximising), centres it, and sets the tray icon and its tool tip.
    void shapeWindow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    // The backend's requests (the first one sets up TLS) wait until the window's first frame.
    void holdRequestsUntilFirstFrame();

    AppState* appState_;
    std::unique_ptr<WidgetDialogs> widgetDialogs_;
    QSystemTrayIcon tray_;
    QMenu* trayMenu_;
    bool noTrayLogged_ = false;
};

} // namespace orvik
