// A real OpenSSH server (Debian's sshd) on a free loopback port, run as the current user with its
// own configuration, host key and one authorised client key pair, all made at start in a
// temporary folder; SFTP through internal-sftp.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace orvik::test {

class SshTestServer {
public:
    SshTestServer();
    ~SshTestServer();
    SshTestServer(const SshTestServer&) = delete;
    SshTestServer& operator=(const SshTestServer&) = delete;

    // Starts sshd; false (with the reason, to skip on) when it cannot run here.
    bool start(QString& whyNot);

    quint16 port() const { return port_; }
    QString user() const;
    // The server's host key as "<type> <base64>".
    QString hostKey() const;
    // Another key of the same type, which the server does not hold.
    QString otherHostKey() const;
    // The authorised client's private key file (OpenSSH format, no passphrase).
    QString clientKeyFile() const;
    // Absolute folder whose files the server offers, ending in "/".
    QString filesFolder() const;
    // Writes a file into filesFolder().
    bool putFile(const QString& name, const QByteArray& content) const;

private:
    QString path(const QString& name) const;
    QString publicKey(const QString& name) const;

    QTemporaryDir dir_;
    QProcess sshd_;
    quint16 port_ = 0;
};

} // namespace orvik::test
