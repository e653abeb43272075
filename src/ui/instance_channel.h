// The running client's line for a second start: the running window listens on a local socket
// of its user, and a second start, which finds the client running, asks it through that socket
// to show its window and then ends.
#pragma once

#include <QObject>

class QLocalServer;

namespace orvik {

class InstanceChannel : public QObject {
    Q_OBJECT
public:
    explicit InstanceChannel(QObject* parent = nullptr);

    // Listens (the caller holds the per-user instance lock, so a socket left by a client that
    // ended without removing it may be taken over). False when it cannot.
    bool listen();
    QString errorString() const;

    // From a second start: asks the running client to show its window. False when no client
    // answered within timeoutMs.
    static bool askRunningToShow(int timeoutMs = 2000);
    // The socket's name: a path in the user's runtime folder where there is one.
    static QString socketName();

signals:
    // A second start asked for the window.
    void showRequested();

private:
    QLocalServer* server_;
};

} // namespace orvik
