// Test surroundings: a private home (documents, application data, runtime folder) and a
// working directory with lib_win/ holding the built native library and the pinned engine.
// The service's addresses (backend, reserve download host, SFTP server) are pointed at a closed
// loopback port, in this process and in child clients; set real test servers after creating it.
#pragma once

#include <QString>
#include <QTemporaryDir>

namespace orvik::test {

class TestEnv {
public:
    // Sets HOME and the XDG folders to a fresh temporary tree and makes a working directory
    // whose lib_win/ links the build's native library and engine. withCwd: also change into it.
    explicit TestEnv(bool withCwd = true);
    ~TestEnv();

    QString home() const;
    QString workDir() const;
    QString documents() const;
    QString appData() const; // the client's application-data folder
    QString runtimeDir() const;
    // The configuration file that child clients read (ORVIK_CONFIG).
    QString configOverride() const;
    QString libWin() const { return workDir() + QStringLiteral("/lib_win"); }

    // The client's log file in this tree ("orvikvpn.log" in documents) and its text.
    QString logFile() const;
    QByteArray logText() const;

    // The build's lib_win folder (native library and engine).
    static QString buildLibWin();
    // Environment for a child client process living in this tree.
    QStringList childEnvironment() const;

private:
    QTemporaryDir dir_;
    QString oldCwd_;
};

} // namespace orvik::test
