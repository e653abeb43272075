/*
 * Runs a throw-away copy of the service a client needs: a fake backend, a key host, an IP-echo
 * host and VPN servers, all reached with random per-run access codes and paths. start() builds
 * these in order: folder, codes and paths, certificate authority, VPN servers inside the
 * placement's namespace, then the three HTTP hosts, then the key list, and writeFiles() last. The
 * HTTP handlers read the state start() left behind: paths, codes, the subscription, the keys and
 * pending pairing codes. publishUpdate() must come before start(), since start() turns the
 * installer into a download path.
 */
#include "demo_service.h"

#include "http_test_server.h"
#include "netns_bed.h"
#include "states/main_page_backend.h"
#include "test_ca.h"
#include "vpn_test_servers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <unistd.h>

namespace orvik::demo {
namespace {

using test::HttpRequest;
using test::HttpResponse;

// Nothing listens on the discard port: the download hosts of self-update point there.
const QString kClosedService = QStringLiteral("https://127.0.0.1:9/");
// The REALITY server name of every location (the servers accept this one only).
const QString kServerName = QStringLiteral("reality.test");

// Each character is drawn on its own from the system generator, so a length of 0 gives an empty
// string.
QString randomText(int length, const QString& alphabet) {
    QString text;
    for (int i = 0; i < length; ++i)
        text += alphabet.at(QRandomGenerator::system()->bounded(int(alphabet.size())));
    return text;
}

// Letters and digits only, so a token needs no escaping inside a URL path.
QString randomToken(int length) {
    return randomText(length, QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789"));
}

// The body is compact JSON, sent with a JSON content type.
HttpResponse jsonAnswer(int status, const QJsonObject& body) {
    HttpResponse response;
    response.status = status;
    response.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    response.headers << std::pair{QByteArray("Content-Type"), QByteArray("application/json")};
    return response;
}

// Every refusal has the same body shape: {"detail": why}.
HttpResponse refusal(int status, const QString& why) {
    return jsonAnswer(status, {{QStringLiteral("detail"), why}});
}

// QSaveFile writes to a temporary file and renames it only on commit(). A short write stops the
// chain before commit(), so a reader sees the old file or the whole new one.
bool writeFile(const QString& path, const QByteArray& data) {
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
}

// A file that cannot be opened reads as empty, the same as an empty file.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// start() makes one VLESS server per title, in this order.
const QStringList& DemoService::locationTitles() {
    static const QStringList titles = {QStringLiteral("Germany 1"), QStringLiteral("Netherlands 1"),
                                       QStringLiteral("Finland 1"), QStringLiteral("USA 1"),
                                       QStringLiteral("Japan 1")};
    return titles;
}

const QString& DemoService::qrKeyTitle() {
    static const QString title = QStringLiteral("Demo (QR)");
    return title;
}

// The bed's fixed server and web addresses, with the given namespace.
DemoService::Placement DemoService::Placement::inBed(const QString& serverNamespace) {
    return {QString::fromLatin1(test::NetnsBed::kServer4),
            QString::fromLatin1(test::NetnsBed::kWeb4), serverNamespace};
}

// The VPN servers listen on the placement's server address and their forwarded traffic leaves
// from there, so the IP-echo host tells traffic that went through them from traffic that did
// not (which comes from the client's own address).
DemoService::DemoService(QString folder) : DemoService(std::move(folder), Placement()) {}

// Nothing is created or started until start().
DemoService::DemoService(QString folder, Placement placement)
    : folder_(std::move(folder)), placement_(std::move(placement)) {}

// Only stores the values; start() builds the download path from them.
void DemoService::publishUpdate(QString installer, QString version, QString publisherCertificate) {
    updateFile_ = std::move(installer);
    updateVersion_ = std::move(version);
    updatePublisher_ = std::move(publisherCertificate);
}

// Example: a client version "1.4.9" splits into 1, 4 and 9, and the last part becomes 10, giving
// "1.4.10".
QString DemoService::nextVersion() {
    QStringList parts =
        QString::fromLatin1(MainPageBackend::kClientVersion).split(QLatin1Char('.'));
    // A last part that is not a number reads as 0, so it becomes "1".
    parts.last() = QString::number(parts.last().toInt() + 1);
    return parts.join(QLatin1Char('.'));
}

DemoService::~DemoService() {
    stop();
}

// Only the first message is kept, so the first failure is the one reported. It returns false, so
// callers can write "return fail(...)".
bool DemoService::fail(const QString& message) {
    if (error_.isEmpty())
        error_ = message;
    return false;
}

QString DemoService::configPath() const {
    return folder_ + QStringLiteral("/config.json");
}

QString DemoService::caBundlePath() const {
    return folder_ + QStringLiteral("/ca-bundle.pem");
}

// A second call replaces the servers and codes, so files from the first call go stale.
bool DemoService::start() {
    if (!QDir().mkpath(folder_))
        return fail(QStringLiteral("cannot create the folder ") + folder_);
    // The access codes of this run: the backend answers only requests that carry them.
    secretCode_ = randomText(24, QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW"
                                                "XYZ0123456789!#$%*+-=?@^_~"));
    // New codes each run, so a configuration written by an earlier run is refused with 403.
    qrSecretCode_ = randomText(128, QStringLiteral("0123456789abcdef"));
    subscriptionPath_ = QStringLiteral("/sub/") + randomToken(16);
    // Named as the service names its installers (the reserve host and SFTP look for the marker).
    if (!updateFile_.isEmpty())
        updatePath_ = QStringLiteral("/download/") + randomToken(8) +
                      QStringLiteral("/WINDOWS_OrvikVPN_") + updateVersion_ +
                      QStringLiteral(".run");
    outlinePath_ = QStringLiteral("/conf/") + randomToken(16);

    const QString& serverAddress = placement_.serverAddress;
    const QString& hostAddress = placement_.hostAddress;
    QStringList names{QStringLiteral("localhost")};
    if (hostAddress != QLatin1String("127.0.0.1"))
        names << hostAddress;
    // The authority is made before the namespace switch below, so its files are written from this
    // process's own view.
    ca_ = std::make_unique<test::TestCa>(names);
    if (!ca_->ok())
        return fail(QStringLiteral("the demo certificate authority could not be made: ") +
                    ca_->error());

    // Sockets opened and processes started from here on belong to the server host.
    test::NetnsBed::Inside inside(placement_.serverNamespace);
    if (!inside.ok())
        return fail(inside.error());
    servers_ = std::make_unique<test::VpnTestServers>(serverAddress);
    servers_->setSourceAddress(serverAddress);
    // Every location uses the same REALITY server name, the one the backend lists as allowed SNI.
    for (const QString& title : locationTitles())
        servers_->addVless(title, test::kVisionFlow, kServerName);
    // The static server's key is pasted as is. The dynamic one is only reached through the ssconf
    // URL, whose JSON is built below.
    const test::ShadowsocksServer outlineStatic = servers_->addShadowsocks();
    const test::ShadowsocksServer outlineDynamic = servers_->addShadowsocks();
    if (!servers_->start())
        return fail(QStringLiteral("the demo VPN servers did not start: ") + servers_->error());
    // Read after start(), once the servers exist.
    subscription_ = servers_->subscriptionBody();
    outlineAnswer_ =
        QJsonDocument(QJsonObject{{QStringLiteral("server"), outlineDynamic.address},
                                  {QStringLiteral("server_port"), outlineDynamic.port},
                                  {QStringLiteral("password"), outlineDynamic.password},
                                  {QStringLiteral("method"), outlineDynamic.method}})
            .toJson(QJsonDocument::Compact);

    // Given the authority, the backend and key host serve HTTPS. The echo host gets none and
    // serves plain HTTP.
    backend_ = std::make_unique<test::HttpTestServer>(ca_.get());
    keyHost_ = std::make_unique<test::HttpTestServer>(ca_.get());
    echo_ = std::make_unique<test::HttpTestServer>();
    if (!backend_->listen(hostAddress) || !keyHost_->listen(hostAddress) ||
        !echo_->listen(hostAddress))
        return fail(QStringLiteral("the demo hosts found no free port on ") + hostAddress);
    // Requests are not kept: the service runs for as long as the user likes.
    backend_->setHandler([this](const HttpRequest& request) {
        backend_->clearRequests();
        return backend(request);
    });
    keyHost_->setHandler([this](const HttpRequest& request) {
        keyHost_->clearRequests();
        return keyHost(request);
    });
    echo_->setHandler([this](const HttpRequest& request) {
        echo_->clearRequests();
        HttpResponse response;
        // The target must match exactly: "/ip?x" gets 404.
        if (request.target == "/ip")
            response.body = request.peerAddress.toUtf8();
        else
            response.status = 404;
        return response;
    });

    const QString keyHost = keyHost_->baseUrl(hostAddress);
    // The VLESS key must stay first: the backend's QR pairing hands out keys_.value(0).
    keys_ = {
        {QStringLiteral("Demo VLESS"), keyHost + subscriptionPath_, QStringLiteral("vless")},
        {QStringLiteral("Demo Outline"), outlineStatic.key(), QStringLiteral("outlineStatic")},
        {QStringLiteral("Demo Outline dynamic"),
         QStringLiteral("ssconf://%1:%2%3")
             .arg(hostAddress)
             .arg(keyHost_->port())
             .arg(outlinePath_),
         QStringLiteral("outlineDynamic")},
    };
    // Everything answers before the files appear, so the "ready" file only exists once the service
    // is up.
    return writeFiles();
}

// Hosts go first, then the VPN servers. Resetting null pointers does nothing, so the destructor's
// second call after an explicit stop() has no effect.
void DemoService::stop() {
    echo_.reset();
    keyHost_.reset();
    backend_.reset();
    if (servers_)
        servers_->stop();
    servers_.reset();
}

bool DemoService::writeFiles() {
    const QString& hostAddress = placement_.hostAddress;
    const QString caPath = folder_ + QStringLiteral("/ca.pem");
    const QByteArray ca = readFile(ca_->caCertificatePath());
    // The engine checks the delay-test host's certificate against the system's authorities,
    // which SSL_CERT_FILE replaces: the bundle keeps them and adds the demo's.
    QByteArray bundle = ca;
    // Only the first readable system bundle is added. With neither present, the bundle holds the
    // demo authority alone.
    for (const char* system :
         {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
        const QByteArray certificates = readFile(QString::fromLatin1(system));
        if (!certificates.isEmpty()) {
            bundle += '\n' + certificates;
            break;
        }
    }
    // The same backend fills all three entries.
    const QString backendBase = backend_->baseUrl(hostAddress) + QStringLiteral("/api/");
    QJsonObject config{
        {QStringLiteral("apiBaseUrls"), QJsonArray{backendBase, backendBase, backendBase}},
        {QStringLiteral("apiQrSecretCode"), qrSecretCode_},
        {QStringLiteral("apiVersionSecretCode"), secretCode_},
        {QStringLiteral("apiSecretCode"), secretCode_},
        {QStringLiteral("ipEchoHost"), QStringLiteral("%1:%2").arg(hostAddress).arg(echo_->port())},
        // An https address: the engine measures against this host, not its built-in one.
        {QStringLiteral("pingTestUrl"), keyHost_->baseUrl(hostAddress) + QLatin1Char('/')},
        {QStringLiteral("reserveDownloadHost"), kClosedService},
        {QStringLiteral("sftpHost"), hostAddress},
        {QStringLiteral("sftpPort"), 9},
        {QStringLiteral("extraCaCertificates"), QJsonArray{caPath}},
    };
    // Without a publisher certificate the key is left out of the configuration altogether.
    if (!updatePublisher_.isEmpty())
        config[QStringLiteral("updatePublisherCertificateFile")] = updatePublisher_;
    QJsonArray keys;
    for (const DemoKey& key : keys_)
        keys.append(QJsonObject{{QStringLiteral("title"), key.title},
                                {QStringLiteral("access"), key.access},
                                {QStringLiteral("kind"), key.kind}});
    // && stops at the first failed write. "ready", written last with this process id, therefore
    // exists only when every other file was written.
    const bool written =
        writeFile(caPath, ca) && writeFile(caBundlePath(), bundle) &&
        writeFile(configPath(), QJsonDocument(config).toJson()) &&
        writeFile(folder_ + QStringLiteral("/keys.json"), QJsonDocument(keys).toJson()) &&
        writeFile(folder_ + QStringLiteral("/ready"), QByteArray::number(qint64(::getpid())));
    if (!written)
        return fail(QStringLiteral("cannot write the demo files into ") + folder_);
    // The configuration holds the access codes.
    QFile::setPermissions(configPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

// Checks run in a fixed order: unknown path 404, wrong method 405, wrong content type 415, not a
// JSON object 400, wrong code 403. A request only reaches an answer after all five.
HttpResponse DemoService::backend(const HttpRequest& request) {
    const QString& hostAddress = placement_.hostAddress;
    const QString& serverAddress = placement_.serverAddress;
    // \A and \z anchor the whole string, so a trailing newline or extra character fails.
    static const QRegularExpression pairingCode(QStringLiteral("\\A[0-9a-f]{128}\\z"));
    const QByteArray path = request.target;
    const bool pairing = path == "/api/new_qr_connect/" || path == "/api/get_qr_connect/";
    if (!pairing && path != "/api/actual_app_version/" && path != "/api/get_allowed_domain/" &&
        path != "/api/get_allowed_sni/")
        return refusal(404, QStringLiteral("no such operation"));
    if (request.method != "POST")
        return refusal(405, QStringLiteral("operations are POST requests"));
    // Header names are stored lowercased by the HTTP server, so the lowercase key matches any
    // spelling the client sends.
    if (!request.headers.value("content-type").startsWith("application/json"))
        return refusal(415, QStringLiteral("the body must be JSON"));
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    if (!document.isObject())
        return refusal(400, QStringLiteral("the body must be a JSON object"));
    const QJsonObject body = document.object();
    // The two pairing operations use the QR code; the other three share the general code.
    if (body.value(QStringLiteral("secret_code")).toString() !=
        (pairing ? qrSecretCode_ : secretCode_))
        return refusal(403, QStringLiteral("wrong access code"));

    if (path == "/api/actual_app_version/" && !updatePath_.isEmpty())
        return jsonAnswer(200, {{QStringLiteral("windows_version"), updateVersion_},
                                {QStringLiteral("windows_link"),
                                 keyHost_->baseUrl(placement_.hostAddress) + updatePath_}});
    if (path == "/api/actual_app_version/")
        return jsonAnswer(200, {{QStringLiteral("windows_version"),
                                 QString::fromLatin1(MainPageBackend::kClientVersion)},
                                {QStringLiteral("windows_link"), QJsonValue::Null}});
    if (path == "/api/get_allowed_domain/")
        // The key host is the service's own domain, the VPN servers its own addresses: the
        // demo keys count as the service's keys.
        return jsonAnswer(
            200, {{QStringLiteral("domains"),
                   QJsonArray{QStringLiteral("%1:%2").arg(hostAddress).arg(keyHost_->port())}},
                  {QStringLiteral("IPs"), QJsonArray{serverAddress}}});
    if (path == "/api/get_allowed_sni/")
        return jsonAnswer(200, {{QStringLiteral("snis"), QJsonArray{kServerName}}});

    // QR pairing: a registered code receives the VLESS key a few seconds later, as if a phone
    // had handed it over.
    const QString code = body.value(QStringLiteral("qr_sec")).toString();
    if (!pairingCode.match(code).hasMatch())
        return refusal(400, QStringLiteral("qr_sec must be 128 lowercase hexadecimal characters"));
    // Registering a code again overwrites its time, which restarts its wait.
    if (path == "/api/new_qr_connect/") {
        pairingCodes_.insert(code, QDateTime::currentDateTimeUtc());
        return jsonAnswer(200, {{QStringLiteral("qr_sec"), code}});
    }
    const auto registered = pairingCodes_.constFind(code);
    if (registered == pairingCodes_.constEnd())
        return refusal(404, QStringLiteral("unknown code"));
    // Example: a code registered at t and fetched at t+3000 ms gets 425. At t+5000 ms it gets the
    // key, and since the code is then removed, another fetch gets 404.
    if (registered->msecsTo(QDateTime::currentDateTimeUtc()) < kQrHandOverMs)
        return refusal(425, QStringLiteral("no key handed over yet"));
    pairingCodes_.remove(code);
    // With an empty key list, value(0) yields an empty key.
    return jsonAnswer(200, {{QStringLiteral("key_value"), keys_.value(0).access},
                            {QStringLiteral("key_name"), qrKeyTitle()}});
}

HttpResponse DemoService::keyHost(const HttpRequest& request) const {
    HttpResponse response;
    if (request.method != "GET" && request.method != "HEAD") {
        response.status = 405;
    } else if (request.target == subscriptionPath_.toUtf8()) {
        response.body = subscription_;
        response.headers << std::pair{QByteArray("Content-Type"), QByteArray("text/plain")};
    } else if (request.target == outlinePath_.toUtf8()) {
        response.body = outlineAnswer_;
        response.headers << std::pair{QByteArray("Content-Type"), QByteArray("application/json")};
    } else if (!updatePath_.isEmpty() && request.target == updatePath_.toUtf8()) {
        // Read when asked for, so that a newer build of the file is the one handed out.
        response.body = readFile(updateFile_);
        // An installer that is missing or empty when asked for answers 404.
        response.status = response.body.isEmpty() ? 404 : 200;
        response.headers << std::pair{QByteArray("Content-Type"),
                                      QByteArray("application/octet-stream")};
    } else if (request.target == "/") {
        response.body = "Orvik demo service\n"; // the delay-test target
    } else {
        response.status = 404;
    }
    return response;
}

} // namespace orvik::demo
