// Shared start-up of the parser fuzzers: a Qt core application and a private home (the log is a
// stub in these builds: log_stub.cpp).
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

namespace orvik::fuzz {

inline void start(int* argc, char*** argv) {
    static QTemporaryDir home;
    QDir().mkpath(home.path() + QStringLiteral("/Documents"));
    QFile::link(QStringLiteral("/dev/null"),
                home.path() + QStringLiteral("/Documents/orvikvpn.log"));
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
    qputenv("QT_LOGGING_RULES", "*.debug=false;*.warning=false");
    static QCoreApplication app(*argc, *argv);
}

inline QByteArray bytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

} // namespace orvik::fuzz
