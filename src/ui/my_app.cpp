#include "ui/my_app.h"

#include "ground/log.h"
#include "states/app_state.h"
#include "ui/assets.h"
#include "ui/dialogs/widget_dialogs.h"
#include "ui/main_page.h"
#include "ui/page_host.h"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace orvik {

MyApp::MyApp(QWidget* parent)
    : QMainWindow(parent), appState_(new AppState(this)), trayMenu_(new QMenu(this)) {
    assets::init();
    assets::registerFonts();
    setWindowTitle(QStringLiteral("Orvik VPN"));
    widgetDialogs_ = std::make_unique<WidgetDialogs>(this);
    setDialogs(widgetDialogs_.get());
    auto* host = new PageHost(this);
    host->setMainPage(new MainPage(*appState_));
    setCentralWidget(host);
    auto* quitAction = trayMenu_->addAction(QStringLiteral("Quit"));
    connect(quitAction, &QAction::triggered, this, &MyApp::quit);
    tray_.setContextMenu(trayMenu_);
    connect(&tray_, &QSystemTrayIcon::activated, this, &MyApp::onTrayActivated);
}

MyApp::~MyApp() {
    if (&dialogs() == widgetDialogs_.get())
        setDialogs(nullptr);
}

void MyApp::closeEvent(QCloseEvent* event) {
    event->ignore();
    showMinimized();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
        return;
    }
    // A hidden window could only come back through the tray icon: without a tray it stays
    // minimised in the task bar.
    if (!noTrayLogged_) {
        noTrayLogged_ = true;
        Log::log(QStringLiteral("No system tray on this desktop (no status notifier host): "
                                "closing the window minimises it instead of hiding it"));
    }
}

void MyApp::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && !isVisible())
        show();
    QMainWindow::changeEvent(event);
}

void MyApp::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // Each press of the left button brings the window back; the menu opens on its own.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
        showNormal();
        raise();
        activateWindow();
    }
}

void MyApp::quit() {
    appState_->disconnect();
    showMinimized();
    QTimer::singleShot(1000, qApp, [] { QCoreApplication::exit(0); });
}

} // namespace orvik

namespace orvik {

void MyApp::shapeWindow() {
    show();
    activateWindow();
    setFixedSize(kWidth, kHeight);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    if (const QScreen* current = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(current->availableGeometry().center());
        move(frame.topLeft());
    }
    tray_.setIcon(assets::iconFromIco(QStringLiteral(":/assets/app_icon.ico")));
    tray_.setToolTip(QStringLiteral("Orvik VPN"));
    tray_.show();
    show(); // changing the window flags hid it
    holdRequestsUntilFirstFrame();
}

void MyApp::holdRequestsUntilFirstFrame() {
    QWindow* window = windowHandle();
    if (!window)
        return;
    appState_->api->hold();
    window->installEventFilter(this);
    // A window that is never exposed (a session without a screen) holds them no longer than
    // this.
    QTimer::singleShot(1000, this, [this] { appState_->api->release(); });
}

bool MyApp::eventFilter(QObject* watched, QEvent* event) {
    QWindow* window = windowHandle();
    if (event->type() == QEvent::Expose && watched == window && window->isExposed()) {
        // The exposure is painted and handed to the screen before the event loop goes on.
        window->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] { appState_->api->release(); });
    }
    return QMainWindow::eventFilter(watched, event);
}

} // namespace orvik
