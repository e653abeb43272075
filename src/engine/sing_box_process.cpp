#include "engine/sing_box_process.h"

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QUrl>
#include <nlohmann/json.hpp>

namespace orvik {

SingBoxProcess::SingBoxProcess(QObject* parent) : QObject(parent) {
    process_.setStandardOutputFile(QProcess::nullDevice());
    auto environment = QProcessEnvironment::systemEnvironment();
    // The documents use the dns outbound, which newer engines only accept with this set.
    environment.insert(QStringLiteral("ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS"),
                       QStringLiteral("true"));
    process_.setProcessEnvironment(environment);
    connect(&process_, &QProcess::readyReadStandardError, this, [this] {
        const QString chunk = decoder_.decode(process_.readAllStandardError());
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

QCoro::Task<QString> SingBoxProcess::start(const QString& documentPath) {
    const QStringList arguments{QStringLiteral("run"), QStringLiteral("-c"), documentPath};
    process_.start(executablePath(), arguments);
    // A program that cannot be run is reported at once; waiting for "started" would only
    // run into the time-out.
    if (process_.state() == QProcess::Starting)
        co_await qCoro(this, &SingBoxProcess::startSettled);
    if (process_.state() != QProcess::Running)
        co_return process_.errorString();
    co_return QString();
}

qint64 SingBoxProcess::processId() const {
    return process_.processId();
}

bool SingBoxProcess::isRunning() const {
    return process_.state() == QProcess::Running;
}

void SingBoxProcess::kill() {
    if (process_.state() != QProcess::NotRunning)
        process_.kill();
}

QCoro::Task<std::optional<int>> clashDelay(QNetworkAccessManager& network, int port,
                                           const QString& tag, const QString& testUrl,
                                           const QString& secret, int timeoutMs,
                                           QString* transportError) {
    // The tag travels as one path segment: spaces become "%20", as does anything else that
    // would change the path.
    // Concatenated, not arg()-chained: the encoded parts hold '%' signs of their own.
    const QString address =
        QStringLiteral("http://127.0.0.1:") + QString::number(port) + QStringLiteral("/proxies/") +
        QString::fromLatin1(QUrl::toPercentEncoding(tag)) + QStringLiteral("/delay?url=") +
        QString::fromLatin1(QUrl::toPercentEncoding(testUrl)) + QStringLiteral("&timeout=") +
        QString::number(timeoutMs);
    QNetworkRequest request(QUrl(address, QUrl::StrictMode));
    request.setRawHeader("Authorization", "Bearer " + secret.toUtf8());
    request.setTransferTimeout(timeoutMs + 2000);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    co_await reply.get();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (transportError && !status.isValid())
        *transportError = reply->errorString();
    if (reply->error() != QNetworkReply::NoError || status.toInt() != 200)
        co_return std::nullopt;
    const auto json = nlohmann::json::parse(reply->readAll().toStdString(), nullptr, false);
    if (!json.is_object() || !json.contains("delay") || !json["delay"].is_number_integer())
        co_return std::nullopt;
    co_return json["delay"].get<int>();
}

} // namespace orvik
