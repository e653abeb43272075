// Download of one file over SFTP, on the UI event loop. libssh runs in non-blocking mode and
// every wait is a short pause of the coroutine, so the window keeps responding. The server's
// host key must be the configured one before anything else is sent; the client authenticates
// with a private key. The SFTP requests (version 3: open, stat, read, close) are written over
// the libssh channel here, since libssh's own SFTP calls wait inside the library.
//
// Lifetime: a step under way resumes after its waits only while the object lives (each step
// takes a ResumeGuard); a deleted download ends every step with the closed text. Drop it with
// close() and deleteLater(), so that a step running at that moment finishes its turn.
#pragma once

#include "ground/result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;
struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_key_struct;

namespace orvik {

class SftpDownload : public QObject {
public:
    struct Settings {
        QString host;
        int port = 22;
        QString user;
        QString privateKeyFile; // OpenSSH private key, no passphrase
        QString hostKey;        // "<type> <base64>" as in a known_hosts or .pub file
        std::chrono::milliseconds keepAlive{10'000};
        // A wait for the server ends with an error after this long without any progress.
        std::chrono::milliseconds idleLimit{30'000};
        // Files larger than this are refused; -1: no limit.
        qint64 maxBytes = -1;
    };
    // Handles one piece of the file, in order; false stops the transfer.
    using ChunkHandler = std::function<bool(const QByteArray&)>;

    explicit SftpDownload(QObject* parent = nullptr);
    ~SftpDownload() override;
    SftpDownload(const SftpDownload&) = delete;
    SftpDownload& operator=(const SftpDownload&) = delete;

    // TCP, SSH with host-key check and key authentication, SFTP channel.
    QCoro::Task<Result<>> connect(Settings settings);
    // Opens the remote file; its size from the file's attributes, -1 when they carry none.
    QCoro::Task<Result<qint64>> open(QString remotePath);
    // Reads the opened file to its end.
    QCoro::Task<Result<>> readAll(ChunkHandler onChunk);
    // Closes the remote file and the connection in an orderly way, without waiting for the
    // server.
    QCoro::Task<> finish();
    // Drops the connection at once; a step under way ends with an error.
    void close();
    bool closed() const { return closed_; }

private:
    struct Packet {
        quint8 type = 0;
        QByteArray payload;
    };

    // False when the download was closed, went silent, or is gone.
    QCoro::Task<bool> pause();
    QString sshError() const;
    // Why a step stopped early: closed, or the server went silent.
    QString stopText() const;
    void queuePacket(quint8 type, const QByteArray& payload);
    QCoro::Task<Result<>> flush();
    QCoro::Task<Result<Packet>> readPacket();
    // One whole packet from the bytes received so far; none while it is incomplete.
    Result<std::optional<Packet>> takePacket();
    // Sends one request and waits for its answer (open, stat, close).
    QCoro::Task<Result<Packet>> request(quint8 type, QByteArray payload);

    ssh_session_struct* session_ = nullptr;
    ssh_channel_struct* channel_ = nullptr;
    ssh_key_struct* privateKey_ = nullptr;
    ssh_key_struct* expectedHostKey_ = nullptr;
    QByteArray handle_;
    QByteArray inbox_;
    QByteArray outbox_;
    quint32 nextId_ = 1;
    bool closed_ = false;
    bool timedOut_ = false;
    std::chrono::milliseconds idleLimit_{30'000};
    qint64 maxBytes_ = -1;
    QElapsedTimer silence_;
    std::unique_ptr<QTimer> keepAlive_;
};

} // namespace orvik
