// Test surroundings: a private home (documents, application data, runtime folder) and a
// working directory with lib_win/ holding the built native library and the pinned engine.
// The service's addresses (backend, reserve download host, SFTP server) are pointed at a closed
// loopback port, in this process and in child clients; set real test servers after creating it.
//
// The client keeps some state for the whole process. An environment starts the client's
// process-wide state afresh and puts it back when it ends (resetClientGlobals below), so no
// test sees what another left:
// - opened in the private home, so forgotten at both ends: the settings store and its key
//   protector (Preferences), the log's file;
// - set by tests, so taken as they were when the environment began and put back at its end:
//   the configuration values (Config), the native library's path (Dll), the service's allowed
//   domains and addresses (VpnKey).
// What is left is kept right by its owners: the message dialogs (test::RecordingDialogs sets
// them for its own life), the measurements' ports and counts (each measurement for its own
// life), the engine version found at start (the same for every test).
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

namespace orvik::test {

class TestEnv {
public:
    // Sets HOME and the XDG folders to a fresh temporary tree and makes a working directory
    // whose lib_win/ links the build's native library and engine. withCwd: also change into it.
    explicit TestEnv(bool withCwd = true);
    ~TestEnv();
    TestEnv(const TestEnv&) = delete;
    TestEnv& operator=(const TestEnv&) = delete;

    // Deletes the client's stored settings and forgets what this process opened of them, as a
    // new start of the client finds them (suites that share one environment, before each test).
    void clearClientData();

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
    nlohmann::json config_;
    QString libraryPath_;
    QStringList allowedDomains_;
    QStringList allowedIPs_;
};

// Forgets what the client's process opened in a home: the settings store, its key protector and
// the log's file; the next use opens them again where the environment now points.
void resetClientGlobals();

} // namespace orvik::test
