// The window benchmark's yardstick (scripts/bench/memory.sh): a minimal Qt Widgets program, one
// window of the client's size (393 x 752) and a tray icon, linking nothing but Qt Widgets.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    window.setFixedSize(393, 752);
    QPixmap picture(32, 32);
    picture.fill(Qt::darkBlue);
    QSystemTrayIcon tray{QIcon(picture)};
    tray.setToolTip(QStringLiteral("Minimal"));
    tray.show();
    window.show();
    return QApplication::exec();
}
