// A small HTTP/1.1 server on loopback, plain or TLS (with a TestCa certificate), answering
// each request through a handler and recording what it received. One request per connection.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace orvik::test {

class TestCa;

struct HttpRequest {
    QByteArray method;
    QByteArray target;                     // path and query, as sent
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    quint16 localPort = 0;
    QString peerAddress; // the caller's address, e.g. "127.0.0.1"
};

struct HttpResponse {
    int status = 200;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    bool sendContentLength = true;
    // Send the body in pieces of this size, one piece every chunkIntervalMs (0: all at once).
    int chunkSize = 0;
    int chunkIntervalMs = 0;
    // Close the connection after this many body bytes (-1: send everything).
    qint64 abortAfter = -1;
    // Accept the request but never answer (the client's timeout is tested).
    bool hang = false;
};

class HttpTestServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // ca: serve TLS with its server certificate; nullptr: plain HTTP.
    explicit HttpTestServer(const TestCa* ca = nullptr, QObject* parent = nullptr);
    ~HttpTestServer() override;

    // Listens on address:port (port 0: any free port). False when the port cannot be had.
    bool listen(const QString& address = QStringLiteral("127.0.0.1"), quint16 port = 0);
    quint16 port() const;
    // "https://127.0.0.1:<port>" (or http), no trailing slash.
    QString baseUrl(const QString& host = QStringLiteral("127.0.0.1")) const;

    void setHandler(Handler handler) { handler_ = std::move(handler); }
    const QList<HttpRequest>& requests() const { return requests_; }
    void clearRequests() { requests_.clear(); }

private:
    void serve(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const HttpRequest& request);

    std::unique_ptr<QTcpServer> server_;
    bool tls_ = false;
    Handler handler_;
    QList<HttpRequest> requests_;
};

} // namespace orvik::test
