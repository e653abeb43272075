// Start-up: clear what an earlier run left, refuse a second copy, open the log, shape the
// window and the tray icon, and start the interface.
#include "engine/dll.h"
#include "engine/engine_in_use.h"
#include "engine/net_adapters.h"
#include "ground/config.h"
#include "ground/coro.h"
#include "ground/log.h"
#include "latency/ping.h"
#include "platform/installer.h"
#include "states/new_version_dialog_state.h"
#include "ui/assets.h"
#include "ui/my_app.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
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
    Config::load();
    for (const QString& problem : Config::loadErrors())
        std::fprintf(stderr, "%s\n", qPrintable(problem));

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

    try {
        if (Dll::checkAppRunning() != 0)
            return 0;
    } catch (const std::exception& error) {
        // Without the native library the client can neither connect nor guard its children.
        std::fprintf(stderr, "Orvik VPN cannot start: %s\n", error.what());
        QMessageBox::critical(nullptr, QStringLiteral("Orvik VPN"),
                              QStringLiteral("Orvik VPN cannot start: ") +
                                  QString::fromUtf8(error.what()));
        return 1;
    }

    fireAndForget(deletePingConfigs(), "the removal of old measurement documents");
    Log::initFile();
    fireAndForget(EngineInUse::checkAtStart(), "the engine's version check");

    // The pictures and the two font families the screens draw with.
    assets::registerFonts();
    MyApp window;
    window.shapeWindow();

    return QApplication::exec();
}
