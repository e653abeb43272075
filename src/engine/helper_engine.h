// The tunnel's engine started by the privileged helper (orvik-vpn-helper), for a client that
// may not administer the network itself: the helper starts the installed engine on the
// document's content, as this user with the network-administration capability only, and keeps
// the tunnel while this object's connection to it stays open. The engine's error output comes
// back on a pipe of ours; closing the connection (stop(), destruction, the end of the process
// however it ends) makes the helper remove the routes and end the engine.
#pragma once

#include "ground/result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QLocalSocket>
#include <QObject>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <memory>

namespace orvik {

class HelperEngine : public QObject {
    Q_OBJECT
public:
    explicit HelperEngine(QObject* parent = nullptr);
    ~HelperEngine() override;

    // The helper's socket: ORVIK_VPN_HELPER_SOCKET, else the installed one.
    static QString socketPath();
    // Whether a document needs the helper: it opens a TUN interface, and this process may not
    // administer the network.
    static bool needed(const QByteArray& document);
    // Whether the helper's socket exists.
    static bool available();
    // The error text for a document that needs the helper where there is none.
    static QString missingText();

    // Starts the engine on the document; a failure says why it did not start.
    QCoro::Task<Result<>> start(QByteArray document);
    qint64 processId() const { return pid_; }
    bool isRunning() const { return running_; }
    // Ends the tunnel: the helper removes its routes and ends the engine.
    void stop();

signals:
    void errorOutput(const QString& chunk);
    void finished(int exitCode);

private:
    void readEvents();
    void readErrors();
    void ended(int exitCode);

    QLocalSocket socket_;
    int errors_ = -1;
    std::unique_ptr<QSocketNotifier> errorsNotifier_;
    QStringDecoder decoder_{QStringDecoder::Utf8};
    qint64 pid_ = 0;
    bool running_ = false;
};

} // namespace orvik
