// Start-up: clear what an earlier run left, refuse a second copy, open the log, shape the
// window and the tray icon, and start the interface.
#include "engine/dll.h"
#include "engine/engine_in_use.h"
#include "engine/net_adapters.h"
#include "engine/network_watch.h"
#include "ground/config.h"
#include "ground/coro.h"
#include "ground/log.h"
#include "ground/stop_signals.h"
#include "latency/ping.h"
#include "platform/installer.h"
#include "platform/runtime_folder.h"
#include "states/app_state.h"
#include "states/new_version_dialog_state.h"
#include "ui/assets.h"
#include "ui/instance_channel.h"
#include "ui/my_app.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace orvik;

int main(int argc, char* argv[]) {
#ifndef _WIN32
    // Every file the client and its engines write (documents with credentials, logs that name
    // every destination) is the user's alone.
    ::umask(077);
#endif
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("OrvikVPN"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvik VPN"));
    QApplication::setQuitOnLastWindowClosed(false);
    const StopSignals stopSignals;
    // Desktops match the window with the installed desktop entry and its icon by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("orvik-vpn"));
    QApplication::setWindowIcon(assets::iconFromIco(QStringLiteral(":/assets/app_icon.ico"), 256));
#ifdef Q_OS_LINUX
    const platform::RuntimeFolder runtime =
        platform::enterRuntimeFolder(QCoreApplication::applicationDirPath().toStdString());
    if (!runtime.error.empty()) {
        const QString text =
            QStringLiteral("Orvik VPN cannot start: ") + QString::fromStdString(runtime.error);
        std::fprintf(stderr, "%s\n", qPrintable(text));
        QMessageBox::critical(nullptr, QStringLiteral("Orvik VPN"), text);
        return 1;
    }
#endif
    Config::load();
    for (const QString& problem : Config::loadErrors())
        std::fprintf(stderr, "%s\n", qPrintable(problem));

    // A client runs already: it keeps its logs, its engine's adapters and its update download;
    // this start only brings its window to the front.
    try {
        if (Dll::checkAppRunning() != 0) {
            if (!InstanceChannel::askRunningToShow())
                std::fprintf(stderr, "Orvik VPN is running already; its window did not answer\n");
            return 0;
        }
    } catch (const std::exception& error) {
        // Without the native library the client can neither connect nor guard its children.
        std::fprintf(stderr, "Orvik VPN cannot start: %s\n", error.what());
        QMessageBox::critical(nullptr, QStringLiteral("Orvik VPN"),
                              QStringLiteral("Orvik VPN cannot start: ") +
                                  QString::fromUtf8(error.what()));
        return 1;
    }

    fireAndForget(NetAdapters::deleteUnknowns(), "the removal of stale adapters");

    // An installer left over from a self-update.
    const QString installer = NewVersionDialogState::installerPath();
    QFile update(installer);
    if (!update.remove())
        qDebug().noquote() << "Delete " + installer + " error: " + update.errorString();

    try {
        Dll::truncateDllLog();
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("Truncate dll log error: ") + QString::fromUtf8(error.what()) +
                 QStringLiteral("."));
    }
    try {
        Dll::truncateSingLog();
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("Truncate sing log error: ") + QString::fromUtf8(error.what()) +
                 QStringLiteral("."));
    }

    fireAndForget(deletePingConfigs(), "the removal of old measurement documents");
    Log::initFile();
    fireAndForget(EngineInUse::checkAtStart(), "the engine's version check");

    // The pictures and the two font families the screens draw with.
    assets::registerFonts();
    MyApp window;
    window.shapeWindow();
    // This process owns the tunnel (it holds the instance lock): a changed network or a wake
    // from sleep has the connection checked at once.
    const std::unique_ptr<NetworkWatch> networkWatch = NetworkWatch::createSystem();
    window.appState().tunnel().watchNetwork(networkWatch.get());
    // Logout, shutdown and kill end the client as Quit does: the connection first. (A request
    // that came during start-up is taken once the event loop runs.)
    QObject::connect(&stopSignals, &StopSignals::requested, &window, &MyApp::quit);
    // A second start asks for the window through this line.
    InstanceChannel channel;
    QObject::connect(&channel, &InstanceChannel::showRequested, &window, &MyApp::bringToFront);
    if (!channel.listen())
        Log::log(QStringLiteral("Second-start line error: ") + channel.errorString());

    return QApplication::exec();
}
