#include "ui/my_app.h"

#include "ground/log.h"
#include "keys/vless_static.h"
#include "states/app_state.h"
#include "ui/accessibility.h"
#include "ui/assets.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/dialogs/widget_dialogs.h"
#include "ui/main_page.h"
#include "ui/page_host.h"
#include "ui/ui_texts.h"
#include "ui/vpn_tab.h"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cmath>

namespace orvik {
namespace {

// The application icon with a status dot at its lower right.
QIcon iconWithDot(const QIcon& icon, const QColor& dot) {
    QIcon marked;
    for (const QSize& size : icon.availableSizes()) {
        QPixmap pixmap = icon.pixmap(size);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const double side = std::max(4.0, size.width() * 0.45);
        const QRectF circle(size.width() - side, size.height() - side, side, side);
        painter.setPen(QPen(Qt::white, std::max(1.0, side * 0.12)));
        painter.setBrush(dot);
        painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
        painter.end();
        marked.addPixmap(pixmap);
    }
    return marked;
}

} // namespace

MyApp::MyApp(QWidget* parent)
    : QMainWindow(parent), appState_(new AppState(this)), trayMenu_(new QMenu(this)) {
    assets::init();
    assets::registerFonts();
    installAccessibility();
    setWindowTitle(QStringLiteral("Orvik VPN"));
    widgetDialogs_ = std::make_unique<WidgetDialogs>(this);
    setDialogs(widgetDialogs_.get());
    auto* host = new PageHost(this);
    auto* mainPage = new MainPage(*appState_);
    host->setMainPage(mainPage);
    setCentralWidget(host);
    showAction_ = trayMenu_->addAction(QString());
    connect(showAction_, &QAction::triggered, this, &MyApp::bringToFront);
    disconnectAction_ = trayMenu_->addAction(QString());
    connect(disconnectAction_, &QAction::triggered, this, [this] { appState_->disconnect(); });
    trayMenu_->addSeparator();
    quitAction_ = trayMenu_->addAction(QString());
    connect(quitAction_, &QAction::triggered, this, &MyApp::quit);
    tray_.setContextMenu(trayMenu_);
    connect(&tray_, &QSystemTrayIcon::activated, this, &MyApp::onTrayActivated);
    appIcon_ = assets::iconFromIco(QStringLiteral(":/assets/app_icon.ico"));
    // The tray follows the keys' connection state and the language.
    connect(appState_, &AppState::changed, this, &MyApp::updateTray);
    appState_->vpnKeys.listen(this, [this] { updateTray(); });
    connect(mainPage->vpnTab(), &VpnTab::keyStatusChanged, this, &MyApp::updateTray);
    updateTray();
}

MyApp::~MyApp() {
    if (&dialogs() == widgetDialogs_.get())
        setDialogs(nullptr);
}

void MyApp::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        showMinimized();
        hide();
        return;
    }
    // Without a tray a hidden or minimised client would have no way to its "Quit": closing
    // the window quits.
    if (!quitting_)
        Log::log(QStringLiteral("No system tray on this desktop: closing the window quits"));
    quit();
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

std::shared_ptr<VpnKey> MyApp::shownKey() const {
    std::shared_ptr<VpnKey> connecting;
    for (const auto& key : appState_->keys()) {
        if (key->status == ConnectStatus::connected)
            return key;
        if (key->status == ConnectStatus::processing && !connecting)
            connecting = key;
    }
    return connecting;
}

void MyApp::updateTray() {
    const AppState* state = appState_;
    showAction_->setText(uiText(state, "trayShow"));
    disconnectAction_->setText(uiText(state, "trayDisconnect"));
    quitAction_->setText(uiText(state, "trayQuit"));
    const std::shared_ptr<VpnKey> key = shownKey();
    disconnectAction_->setVisible(key != nullptr);
    QString tip = QStringLiteral("Orvik VPN");
    QIcon icon = appIcon_;
    if (key) {
        const bool connected = key->status == ConnectStatus::connected;
        QString what = key->title;
        const std::shared_ptr<VlessStatic> location = key->isAuto().value()
                                                          ? key->currentAutoVlessStatic.value()
                                                          : key->currentVlessStatic.value();
        if (location && location->title && !location->title->isEmpty())
            what += QStringLiteral(" (") + *location->title + QStringLiteral(")");
        tip += QStringLiteral("\n") +
               uiText(state, connected ? "trayConnected" : "trayConnecting") +
               QStringLiteral(": ") + what;
        icon =
            iconWithDot(appIcon_, connected ? QColor(0x00, 0xBC, 0x4B) : QColor(0xFF, 0xB0, 0x00));
    }
    tray_.setToolTip(tip);
    tray_.setIcon(icon);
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
    tray_.setIcon(appIcon_);
    updateTray();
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
