#include "engine/sing_box_process.h"

#include "ground/bounded_json.h"
#include "ground/coro.h"

#include <QCoroAbstractSocket>
#include <QCoroSignal>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QUrl>
#include <algorithm>
#include <nlohmann/json.hpp>

#ifdef Q_OS_WIN
#include "platform/win_only.h"
#endif
#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace orvik {

SingBoxProcess::SingBoxProcess(QObject* parent) : QObject(parent) {
    process_.setStandardOutputFile(QProcess::nullDevice());
#ifdef Q_OS_LINUX
    // The engine ends with the client from its first moment: the library's guard takes it only
    // once the start has been seen, and a client that ends before that (a command-line run
    // that is done while a measurement is still starting) would leave it running.
    const pid_t client = ::getpid();
    process_.setChildProcessModifier([client] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != client)
            ::_exit(127);
    });
#endif
#ifdef Q_OS_WIN
    // A client started inside another program's job hands that job on to the engine; where the
    // job lets children leave, the engine leaves it, so that the library can place it in the
    // job that ends it with the client (systems before Windows 8 nest no jobs).
    if (const unsigned long flags = platform::engineCreationFlags())
        process_.setCreateProcessArgumentsModifier(
            [flags](QProcess::CreateProcessArguments* arguments) { arguments->flags |= flags; });
#endif
    connect(&process_, &QProcess::readyReadStandardError, this, [this] {
        const QString chunk = codes_.feed(decoder_.decode(process_.readAllStandardError()));
        if (!chunk.isEmpty())
            emit errorOutput(chunk);
    });
    connect(&process_, &QProcess::started, this, &SingBoxProcess::startSettled);
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            emit startSettled();
    });
    connect(&process_, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus) { emit finished(exitCode); });
}

SingBoxProcess::~SingBoxProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(2000);
    }
}

QString SingBoxProcess::executablePath() {
#ifdef Q_OS_WIN
    return QStringLiteral("lib_win/sing-box.exe");
#else
    return QStringLiteral("lib_win/sing-box");
#endif
}

QCoro::Task<Result<>> SingBoxProcess::start(const QString& documentPath) {
    const QStringList arguments{QStringLiteral("run"), QStringLiteral("-c"), documentPath};
    process_.start(executablePath(), arguments);
    // A program that cannot be run is reported at once; waiting for "started" would only
    // run into the time-out.
    if (process_.state() == QProcess::Starting) {
        const ResumeGuard guard(this);
        co_await untilSignalOrGone(this, &SingBoxProcess::startSettled);
        if (guard.ownerGone())
            co_return Result<>::failure(QStringLiteral("the engine was ended while it started"));
    }
    if (process_.state() != QProcess::Running)
        co_return Result<>::failure(process_.errorString());
    co_return Result<>();
}

QCoro::Task<Result<>> SingBoxProcess::startTunnel(const QString& documentPath) {
    QFile file(documentPath);
    const QByteArray document = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    if (!HelperEngine::needed(document))
        co_return co_await start(documentPath);
    if (!HelperEngine::available())
        co_return Result<>::failure(HelperEngine::missingText());
    helper_ = std::make_unique<HelperEngine>();
    connect(helper_.get(), &HelperEngine::errorOutput, this, &SingBoxProcess::errorOutput);
    connect(helper_.get(), &HelperEngine::finished, this, &SingBoxProcess::finished);
    co_return co_await helper_->start(document);
}

qint64 SingBoxProcess::processId() const {
    return helper_ ? helper_->processId() : process_.processId();
}

int SingBoxProcess::exitCode() const {
    return process_.exitCode();
}

bool SingBoxProcess::isRunning() const {
    return helper_ ? helper_->isRunning() : process_.state() == QProcess::Running;
}

void SingBoxProcess::kill() {
    if (helper_)
        helper_->stop();
    if (process_.state() != QProcess::NotRunning)
        process_.kill();
}

namespace {

// An answer larger than this is no delay answer (it is a few dozen bytes).
constexpr qsizetype kMostAnswerBytes = 64 * 1024;

// A whole HTTP/1.1 answer: its status and its body.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

// The body of a chunked answer, or nothing while it is incomplete or malformed.
std::optional<QByteArray> dechunk(QByteArrayView data) {
    QByteArray body;
    for (;;) {
        const qsizetype lineEnd = data.indexOf("\r\n");
        if (lineEnd < 0)
            return std::nullopt;
        QByteArrayView sizeText = data.first(lineEnd);
        if (const qsizetype extension = sizeText.indexOf(';'); extension >= 0)
            sizeText = sizeText.first(extension);
        bool ok = false;
        const qsizetype size = sizeText.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0 || size > kMostAnswerBytes)
            return std::nullopt;
        data = data.sliced(lineEnd + 2);
        if (size == 0)
            return body;
        if (data.size() < size + 2)
            return std::nullopt;
        body += data.first(size);
        data = data.sliced(size + 2);
    }
}

// The answer in data once it is whole: framed by its Content-Length, by chunks, or (without
// either) by the end of the connection (closed). Nothing while more is to come.
std::optional<HttpAnswer> wholeAnswer(const QByteArray& data, bool closed) {
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    const QList<QByteArray> lines = data.first(headEnd).split('\n');
    // "HTTP/1.1 200 OK"
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/"))
        return std::nullopt;
    HttpAnswer answer;
    bool ok = false;
    answer.status = statusLine[1].toInt(&ok);
    if (!ok)
        return std::nullopt;
    qsizetype length = -1;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = lines[i].first(colon).trimmed().toLower();
        const QByteArray value = lines[i].sliced(colon + 1).trimmed();
        if (name == "content-length")
            length = value.toLongLong(&ok);
        else if (name == "transfer-encoding")
            chunked = value.toLower().contains("chunked");
    }
    const QByteArrayView rest = QByteArrayView(data).sliced(headEnd + 4);
    if (chunked) {
        auto body = dechunk(rest);
        if (!body)
            return std::nullopt;
        answer.body = std::move(*body);
    } else if (length >= 0) {
        if (rest.size() < length)
            return std::nullopt;
        answer.body = rest.first(length).toByteArray();
    } else {
        if (!closed)
            return std::nullopt;
        answer.body = rest.toByteArray();
    }
    return answer;
}

} // namespace

QCoro::Task<Result<std::optional<int>>> clashDelay(int port, const QString& tag,
                                                   const QString& testUrl, const QString& secret,
                                                   int timeoutMs) {
    using Delay = Result<std::optional<int>>;
    // A request of a few dozen bytes to the engine on loopback, whose answer is a few dozen
    // bytes: written and read directly on a socket, without a general HTTP client's set-up,
    // thread and bookkeeping, which would cost more than the exchange itself.
    // The tag travels as one path segment: spaces become "%20", as does anything else that
    // would change the path.
    const QByteArray request = "GET /proxies/" + QUrl::toPercentEncoding(tag) +
                               "/delay?url=" + QUrl::toPercentEncoding(testUrl) +
                               "&timeout=" + QByteArray::number(timeoutMs) +
                               " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                               "\r\nAuthorization: Bearer " + secret.toUtf8() +
                               "\r\nConnection: close\r\n\r\n";
    QElapsedTimer elapsed;
    elapsed.start();
    const qint64 limitMs = qint64(timeoutMs) + 2000;
    const auto remaining = [&] {
        return std::chrono::milliseconds(std::max<qint64>(0, limitMs - elapsed.elapsed()));
    };
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(port));
    std::optional<HttpAnswer> answer;
    QByteArray received;
    if (co_await qCoro(socket).waitForConnected(remaining())) {
        socket.write(request);
        for (;;) {
            received += socket.readAll();
            const bool closed = socket.state() != QAbstractSocket::ConnectedState;
            answer = wholeAnswer(received, closed);
            if (answer || closed || received.size() > kMostAnswerBytes || remaining().count() == 0)
                break;
            if (!co_await qCoro(socket).waitForReadyRead(remaining()) &&
                socket.state() == QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
                break; // the time is up
        }
    }
    if (!answer) {
        if (socket.error() != QAbstractSocket::UnknownSocketError &&
            socket.error() != QAbstractSocket::RemoteHostClosedError)
            co_return Delay::failure(socket.errorString());
        if (remaining().count() == 0)
            co_return Delay::failure(QStringLiteral("no answer within %1 ms").arg(limitMs));
        co_return Delay::failure(QStringLiteral("the connection closed before a whole answer"));
    }
    if (answer->status != 200)
        co_return Delay(std::nullopt);
    const auto json = parseOutsideJson<nlohmann::json>(answer->body.toStdString());
    if (!json.is_object() || !json.contains("delay") || !json["delay"].is_number_integer())
        co_return Delay(std::nullopt);
    co_return Delay(json["delay"].get<int>());
}

} // namespace orvik
