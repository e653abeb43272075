// A throw-away certificate authority and a server certificate signed by it, made with the
// openssl command for names on loopback. Clients trust it through the configuration value
// "extraCaCertificates" (or SSL_CERT_FILE for the engine child); no check is switched off.
#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace orvik::test {

class TestCa {
public:
    // hostNames: DNS names (or IP addresses, e.g. other loopback addresses) of the server
    // certificate; 127.0.0.1 and ::1 are always included. The first one is its common name.
    explicit TestCa(const QStringList& hostNames = {QStringLiteral("localhost")});

    QString caCertificatePath() const;
    QString serverCertificatePath() const;
    QString serverKeyPath() const;
    QSslCertificate serverCertificate() const;
    QSslKey serverKey() const;
    // Trust this CA in the client's configuration.
    void trustInConfig() const;
    bool ok() const { return ok_; }
    QString error() const { return error_; }

private:
    QTemporaryDir dir_;
    bool ok_ = false;
    QString error_;
};

} // namespace orvik::test
