#include "ui/my_app.h"

#include "ground/log.h"
#include "states/app_state.h"
#include "ui/accessibility.h"
#include "ui/assets.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/dialogs/widget_dialogs.h"
#include "ui/main_page.h"
#include "ui/page_host.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cmath>

namespace orvik {

MyApp::MyApp(QWidget* parent)
    : QMainWindow(parent), appState_(new AppState(this)), trayMenu_(new QMenu(this)) {
    assets::init();
    assets::registerFonts();
    installAccessibility();
    setWindowTitle(QStringLiteral("Orvik VPN"));
    widgetDialogs_ = std::make_unique<WidgetDialogs>(this);
    setDialogs(widgetDialogs_.get());
    auto* host = new PageHost(this);
    host->setMainPage(new MainPage(*appState_));
    setCentralWidget(host);
    // The one command that ends the client; the connection's state is told by the key cards.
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
    // A close never ends the client, nor the connection it holds.
    event->ignore();
    showMinimized();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
        return;
    }
    // A window hidden from the task bar could only come back through the tray icon: without a
    // tray it stays minimised in the task bar.
    if (!noTrayLogged_) {
        noTrayLogged_ = true;
        Log::log(QStringLiteral("No system tray on this desktop: closing the window minimises it "
                                "to the task bar"));
    }
}

void MyApp::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && !isVisible())
        show();
    QMainWindow::changeEvent(event);
}

void MyApp::keyPressEvent(QKeyEvent* event) {
    // Escape with nothing focused: the top pushed page closes (a dialog takes its own keys).
    if (event->key() == Qt::Key_Escape && !event->isAutoRepeat() &&
        !DialogOverlay::topOverlay(this))
        if (PageHost* host = PageHost::of(this); host && host->closeTopPage()) {
            event->accept();
            return;
        }
    QMainWindow::keyPressEvent(event);
}

void MyApp::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // Each press of the left button brings the window back; the menu opens on its own.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        bringToFront();
}

void MyApp::bringToFront() {
    if (isMinimized() || !isVisible())
        showNormal();
    show();
    raise();
    activateWindow();
}

void MyApp::quit() {
    if (quitting_)
        return;
    quitting_ = true;
    appState_->disconnect();
    showMinimized();
    QTimer::singleShot(1000, qApp, [] { QCoreApplication::exit(0); });
}

} // namespace orvik

namespace orvik {

QSize MyApp::fittedSize(const QSize& available, const QMargins& frame) {
    const double roomWidth = available.width() - frame.left() - frame.right();
    const double roomHeight = available.height() - frame.top() - frame.bottom();
    if (roomWidth >= kWidth && roomHeight >= kHeight)
        return {kWidth, kHeight};
    const double scale = std::max(0.0, std::min(roomWidth / kWidth, roomHeight / kHeight));
    return {std::max(1, int(std::floor(kWidth * scale))),
            std::max(1, int(std::floor(kHeight * scale)))};
}

void MyApp::fitToScreen() {
    const QScreen* current = screen();
    if (!current)
        return;
    const QRect available = current->availableGeometry();
    const QWindow* window = windowHandle();
    const QMargins frame = window ? window->frameMargins() : QMargins();
    const QSize size = fittedSize(available.size(), frame);
    if (size != this->size() || minimumSize() != maximumSize())
        setFixedSize(size);
    QRect outer(QPoint(0, 0), size.grownBy(frame));
    outer.moveCenter(available.center());
    // Where the frame is known, the whole window with its title bar stays on the screen.
    outer.moveTop(std::max(outer.top(), available.top()));
    move(outer.topLeft());
}

void MyApp::shapeWindow() {
    show();
    activateWindow();
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    shaped_ = true;
    fitToScreen();
    if (QWindow* window = windowHandle()) {
        connect(window, &QWindow::screenChanged, this, [this](QScreen* now) {
            if (now)
                connect(now, &QScreen::availableGeometryChanged, this, &MyApp::fitToScreen,
                        Qt::UniqueConnection);
            fitToScreen();
        });
        if (QScreen* now = window->screen())
            connect(now, &QScreen::availableGeometryChanged, this, &MyApp::fitToScreen,
                    Qt::UniqueConnection);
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
        // The window manager's frame is known now: the window with it must fit the screen.
        if (shaped_)
            QTimer::singleShot(0, this, &MyApp::fitToScreen);
    }
    return QMainWindow::eventFilter(watched, event);
}

} // namespace orvik
