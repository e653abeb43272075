/*
 * Builds a throw-away home and working directory for one test, points this process's HOME and XDG
 * variables at them, links the built native library and engine into lib_win, and aims every
 * service address at a closed loopback port, both in this process's configuration and in a file
 * for child clients. The constructor records the process-wide values tests change and the
 * destructor puts them back, so TestEnv is meant to live for exactly the span of the tests that
 * use it. resetClientGlobals runs at both ends, so the settings store and log reopen wherever HOME
 * then points.
 */
#include "test_env.h"

#include "engine/dll.h"
#include "ground/config.h"
#include "ground/log.h"
#include "keys/vpn_key.h"
#include "store/preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <nlohmann/json.hpp>
#include <string>

#ifndef ORVIK_BUILD_LIB_WIN
#error "ORVIK_BUILD_LIB_WIN must name the lib_win folder of the build"
#endif

namespace orvik::test {
namespace {

// Nothing listens on the discard port of the loopback address.
constexpr int kClosedPort = 9;
const std::string kClosedService = "https://127.0.0.1:" + std::to_string(kClosedPort);

} // namespace

void resetClientGlobals() {
    Preferences::reset();
    Log::reset();
}

// The saved values are taken in the initialiser list, before the body changes anything they depend
// on.
TestEnv::TestEnv(bool withCwd)
    : config_(Config::all()), libraryPath_(Dll::libraryPath()),
      allowedDomains_(VpnKey::allowedDomains), allowedIPs_(VpnKey::allowedIPs) {
    // Setting ORVIK_KEEP_TEST_DIRS to anything non-empty leaves the tree on disk after the test,
    // for inspection.
    dir_.setAutoRemove(qEnvironmentVariableIsEmpty("ORVIK_KEEP_TEST_DIRS"));
    const QString root = dir_.path();
    for (const char* sub :
         {"home/Documents", "home/.local/share", "home/.config", "runtime", "work/lib_win"})
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
    // The runtime folder is owner-only, as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", home().toUtf8());
    qputenv("XDG_DATA_HOME", (home() + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home() + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtimeDir().toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", documents().toUtf8());
    const QString built = buildLibWin();
    // Symbolic links, not copies, so the tree always uses the current build's files.
    for (const char* name : {"liborvikvpn.so", "sing-box"})
        QFile::link(built + QLatin1Char('/') + QLatin1String(name),
                    libWin() + QLatin1Char('/') + QLatin1String(name));
    // The store and the log follow the private folders of this environment.
    resetClientGlobals();
    // The service's addresses point at a closed loopback port, so that nothing a test starts
    // talks to the outside; tests that need a service set their own addresses afterwards.
    const nlohmann::json closed = {
        {"apiBaseUrls",
         {kClosedService + "/api/", kClosedService + "/api/", kClosedService + "/api/"}},
        {"reserveDownloadHost", kClosedService + "/"},
        {"sftpHost", "127.0.0.1"},
        {"sftpPort", kClosedPort}};
    // Applies the closed addresses to this process's configuration.
    for (const auto& [key, value] : closed.items())
        Config::set(key, value);
    // The same values are written for child clients, which find this file through ORVIK_CONFIG in
    // childEnvironment().
    QFile override(configOverride());
    if (override.open(QIODevice::WriteOnly))
        override.write(QByteArray::fromStdString(closed.dump(2)));
    if (withCwd) {
        oldCwd_ = QDir::currentPath();
        QDir::setCurrent(workDir());
    }
}

TestEnv::~TestEnv() {
    // The working directory goes back first, then the globals are reset so nothing still holds
    // files in the tree, then the saved configuration returns.
    if (!oldCwd_.isEmpty())
        QDir::setCurrent(oldCwd_);
    resetClientGlobals();
    Config::replaceAll(config_);
    // The library path is set again only when a test changed it.
    if (Dll::libraryPath() != libraryPath_)
        Dll::setLibraryPath(libraryPath_);
    VpnKey::allowedDomains = allowedDomains_;
    VpnKey::allowedIPs = allowedIPs_;
}

void TestEnv::clearClientData() {
    Preferences::deleteFile();
    resetClientGlobals();
}

QString TestEnv::home() const {
    return dir_.path() + QStringLiteral("/home");
}
QString TestEnv::workDir() const {
    return dir_.path() + QStringLiteral("/work");
}
QString TestEnv::documents() const {
    return home() + QStringLiteral("/Documents");
}
QString TestEnv::configOverride() const {
    return dir_.path() + QStringLiteral("/config.json");
}

QString TestEnv::runtimeDir() const {
    return dir_.path() + QStringLiteral("/runtime");
}

QString TestEnv::appData() const {
    // Falls back to "OrvikVPN" when the application has no name yet.
    const QString app = QCoreApplication::applicationName().isEmpty()
                            ? QStringLiteral("OrvikVPN")
                            : QCoreApplication::applicationName();
    return home() + QStringLiteral("/.local/share/") + app;
}

QString TestEnv::logFile() const {
    return documents() + QStringLiteral("/orvikvpn.log");
}

QByteArray TestEnv::logText() const {
    QFile file(logFile());
    // Empty when the log file does not exist or cannot be opened.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString TestEnv::buildLibWin() {
    return QStringLiteral(ORVIK_BUILD_LIB_WIN);
}

QStringList TestEnv::childEnvironment() const {
    // Starts from the current process environment, which already carries the constructor's
    // settings, and states each folder explicitly, adding offscreen rendering and the
    // configuration file for the child.
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    environment.insert(QStringLiteral("XDG_DOCUMENTS_DIR"), documents());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("ORVIK_CONFIG"), configOverride());
    return environment.toStringList();
}

} // namespace orvik::test
