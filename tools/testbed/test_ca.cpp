/*
 * Makes a throw-away certificate authority and one server certificate signed by it by running the
 * openssl command three times in a temporary folder, and exposes the resulting files, the
 * certificate and key as Qt objects, and a way to trust the authority in the client's
 * configuration. All the work happens in the constructor; ok() and error() report how it went, and
 * the accessors only build paths into the folder.
 */
#include "test_ca.h"

#include "ground/config.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>

namespace orvik::test {
namespace {

// Fails when openssl times out after 30 s or exits non-zero, and then returns its standard error
// as the reason.
bool run(const QStringList& arguments, QString& error) {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        error = QString::fromUtf8(openssl.readAllStandardError());
        return false;
    }
    return true;
}

} // namespace

TestCa::TestCa(const QStringList& hostNames) {
    const QString d = dir_.path() + QLatin1Char('/');
    QStringList alt{QStringLiteral("IP:127.0.0.1"), QStringLiteral("IP:::1")};
    for (const QString& name : hostNames)
        alt << (QHostAddress(name).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) +
                   name;
    QFile ext(d + QStringLiteral("server.ext"));
    ext.open(QIODevice::WriteOnly);
    ext.write(("basicConstraints=CA:FALSE\nsubjectAltName=" + alt.join(QLatin1Char(',')) +
               "\nextendedKeyUsage=serverAuth\n")
                  .toUtf8());
    ext.close();
    // The three steps are chained with &&, so the first failure stops the rest and leaves its
    // message in error_: a self-signed authority, then a key and signing request for the server,
    // then that request signed with the extensions written above.
    ok_ = run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-days", "30", "-subj", "/CN=Orvik Test CA", "-keyout", d + "ca.key",
               "-out", d + "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"},
              error_) &&
          run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-subj", "/CN=" + hostNames.value(0, QStringLiteral("localhost")), "-keyout",
               d + "server.key", "-out", d + "server.csr"},
              error_) &&
          run({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
               "-CAcreateserial", "-days", "30", "-extfile", d + "server.ext", "-out",
               d + "server.pem"},
              error_);
}

QString TestCa::caCertificatePath() const {
    return dir_.path() + QStringLiteral("/ca.pem");
}
QString TestCa::serverCertificatePath() const {
    return dir_.path() + QStringLiteral("/server.pem");
}
QString TestCa::serverKeyPath() const {
    return dir_.path() + QStringLiteral("/server.key");
}

QSslCertificate TestCa::serverCertificate() const {
    // value(0) yields a null certificate when the file holds none.
    return QSslCertificate::fromPath(serverCertificatePath()).value(0);
}

QSslKey TestCa::serverKey() const {
    QFile file(serverKeyPath());
    file.open(QIODevice::ReadOnly);
    return QSslKey(file.readAll(), QSsl::Ec);
}

void TestCa::trustInConfig() const {
    // Replaces the whole extraCaCertificates value with a one-element list holding this authority.
    Config::set("extraCaCertificates", nlohmann::json::array({caCertificatePath().toStdString()}));
}

} // namespace orvik::test
