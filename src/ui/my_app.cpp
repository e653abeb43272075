#include "ui/my_app.h"

#include "states/app_state.h"
#include "ui/main_page.h"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QTimer>

namespace orvik {

MyApp::MyApp(QWidget* parent)
    : QMainWindow(parent), appState_(new AppState(this)), trayMenu_(new QMenu(this)) {
    setWindowTitle(QStringLiteral("Orvik VPN"));
    setCentralWidget(new MainPage(*appState_, this));
    auto* quitAction = trayMenu_->addAction(QStringLiteral("Quit"));
    connect(quitAction, &QAction::triggered, this, &MyApp::quit);
    tray_.setContextMenu(trayMenu_);
    connect(&tray_, &QSystemTrayIcon::activated, this, &MyApp::onTrayActivated);
}

MyApp::~MyApp() = default;

void MyApp::closeEvent(QCloseEvent* event) {
    event->ignore();
    showMinimized();
    // Without a tray to bring it back from, the window stays in the task bar.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        hide();
}

void MyApp::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && !isVisible())
        show();
    QMainWindow::changeEvent(event);
}

void MyApp::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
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
    tray_.setIcon(QIcon(QStringLiteral(":/assets/app_icon.ico")));
    tray_.setToolTip(QStringLiteral("Orvik VPN"));
    tray_.show();
    show(); // changing the window flags hid it
}

} // namespace orvik
