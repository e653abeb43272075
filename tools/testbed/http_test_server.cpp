/*
 * Serves one HTTP/1.1 request per connection, over plain TCP or over TLS when given a certificate
 * authority. Each accepted socket buffers bytes until the header end and the Content-Length body
 * have arrived. It parses them into an HttpRequest, records it in requests_ and hands it to the
 * handler. answer() then writes the reply and closes the connection. Response fields can make the
 * reply hang, leave out Content-Length, cut the body short with an abort, or send it in timed
 * pieces.
 */
#include "http_test_server.h"

#include "test_ca.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace orvik::test {
namespace {

// Status codes not listed get the phrase "Status".
QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 402:
        return "Payment Required";
    case 404:
        return "Not Found";
    case 425:
        return "Too Early";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

// With an authority, the server presents its certificate and key. Without one, it serves plain
// TCP.
HttpTestServer::HttpTestServer(const TestCa* ca, QObject* parent)
    : QObject(parent), tls_(ca != nullptr) {
    if (ca) {
        auto* ssl = new QSslServer();
        auto configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(ca->serverCertificate());
        configuration.setPrivateKey(ca->serverKey());
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificates
        ssl->setSslConfiguration(configuration);
        server_.reset(ssl);
    } else {
        server_ = std::make_unique<QTcpServer>();
    }
    // Until setHandler() is called, every request gets a default HttpResponse.
    handler_ = [](const HttpRequest&) { return HttpResponse{}; };
    // Drains every pending connection on each signal, since several may arrive at once.
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = server_->nextPendingConnection())
            serve(socket);
    });
}

HttpTestServer::~HttpTestServer() = default;

bool HttpTestServer::listen(const QString& address, quint16 port) {
    return server_->listen(QHostAddress(address), port);
}

quint16 HttpTestServer::port() const {
    return server_->serverPort();
}

QString HttpTestServer::baseUrl(const QString& host) const {
    return QStringLiteral("%1://%2:%3").arg(tls_ ? "https" : "http", host).arg(port());
}

void HttpTestServer::serve(QTcpSocket* socket) {
    // Shared with the lambda, so the bytes of one connection build up across readyRead calls.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        HttpRequest request;
        // Lines are split on '\n' and then trimmed, so the '\r' of CRLF drops out. Header names
        // are lowercased.
        const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
        }
        // A missing or non-numeric Content-Length counts as 0.
        const qint64 length = request.headers.value("content-length", "0").toLongLong();
        // Example: headers ending at 100 with a length of 20 need at least 124 bytes buffered:
        // 100, plus 4 for "\r\n\r\n", plus 20.
        if (buffer->size() - headerEnd - 4 < length)
            return;
        request.body = buffer->mid(headerEnd + 4, length);
        request.localPort = socket->localPort();
        request.peerAddress = socket->peerAddress().toString();
        buffer->clear();
        // Later bytes on this connection are ignored: one request per connection.
        disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        requests_.append(request);
        answer(socket, request);
    });
}

void HttpTestServer::answer(QTcpSocket* socket, const HttpRequest& request) {
    const HttpResponse response = handler_(request);
    // With hang set, nothing is written and the socket stays open until the peer closes it.
    if (response.hang)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      reason(response.status) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    if (response.sendContentLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "\r\n";
    socket->write(head);

    QByteArray body = response.body;
    // Example: a 1000-byte body with abortAfter 300 sends 300 bytes, then resets the connection.
    const bool abort = response.abortAfter >= 0 && response.abortAfter < body.size();
    if (abort)
        body.truncate(response.abortAfter);
    if (response.chunkSize <= 0 || response.chunkIntervalMs <= 0) {
        socket->write(body);
        if (abort)
            socket->abort();
        else
            socket->disconnectFromHost();
        return;
    }
    // A slow transfer: one piece per tick until the body (or the abort point) is reached.
    QPointer<QTcpSocket> guarded(socket);
    auto* timer = new QTimer(socket);
    auto offset = std::make_shared<qsizetype>(0);
    connect(timer, &QTimer::timeout, socket,
            [guarded, timer, offset, body, abort, size = response.chunkSize] {
                if (!guarded)
                    return;
                // mid() past the end yields a shorter or empty piece, so the last tick needs no
                // special case.
                guarded->write(body.mid(*offset, size));
                *offset += size;
                if (*offset >= body.size()) {
                    timer->stop();
                    if (abort)
                        guarded->abort();
                    else
                        guarded->disconnectFromHost();
                }
            });
    timer->start(response.chunkIntervalMs);
}

} // namespace orvik::test
