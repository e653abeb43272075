#include "backend/api.h"

#include "ground/config.h"
#include "ground/log.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

namespace orvik {
namespace {

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// A failure before any answer was available: the connection, the proxy or TLS, or a
// connection dropped while the answer was still arriving.
bool isTransportFailure(QNetworkReply::NetworkError error) {
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
           error == QNetworkReply::ProtocolFailure || error == QNetworkReply::ProtocolUnknownError;
}

bool isJsonContentType(const QVariant& header) {
    const QByteArray type = header.toByteArray().split(';').value(0).trimmed().toLower();
    return type == "application/json" || type.endsWith("+json") || type == "text/json";
}

std::string dumpCompact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

QString textWithoutKeyValue(const ApiResponse& response) {
    if (response.data.is_object()) {
        auto copy = response.data;
        copy.erase("key_value");
        return QString::fromStdString(dumpCompact(copy));
    }
    const QString text = response.text();
    // A JSON object sent under another content type: still keep the key out of the log.
    auto parsed = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    if (parsed.is_object()) {
        parsed.erase("key_value");
        return QString::fromStdString(dumpCompact(parsed));
    }
    if (text.contains(QStringLiteral("key_value")))
        return QStringLiteral("(body withheld: %1 characters)").arg(text.size());
    return text;
}

} // namespace

QString ApiResponse::text() const {
    if (data.is_string())
        return QString::fromStdString(data.get<std::string>());
    return QString::fromStdString(dumpCompact(data));
}

Api::Api(QObject* parent)
    : QObject(parent), qrSecretCode(Config::string("apiQrSecretCode")),
      versionSecretCode(Config::string("apiVersionSecretCode")),
      secretCode(Config::string("apiSecretCode")), client(new QNetworkAccessManager(this)),
      baseUrls(Config::stringList("apiBaseUrls")) {}

QUrl Api::operationUrl(const QString& baseUrl, const QString& path) {
    if (baseUrl.endsWith(QLatin1Char('/')) && path.startsWith(QLatin1Char('/')))
        return QUrl(baseUrl + path.mid(1));
    return QUrl(baseUrl + path);
}

QCoro::Task<std::optional<ApiResponse>> Api::getVersion() {
    const nlohmann::ordered_json body = {{"secret_code", versionSecretCode.toStdString()}};
    Operation operation{QStringLiteral("/actual_app_version/"),
                        {},
                        QStringLiteral("Response getting version statuc code: "),
                        QStringLiteral("Response getting version: "),
                        QStringLiteral("Get version error: "),
                        false};
    co_return co_await send(std::move(operation), QByteArray::fromStdString(body.dump()));
}

QCoro::Task<std::optional<ApiResponse>> Api::getAllowedDomain() {
    const nlohmann::ordered_json body = {{"secret_code", secretCode.toStdString()}};
    Operation operation{QStringLiteral("/get_allowed_domain/"), {}, {}, {}, {}, false};
    co_return co_await send(std::move(operation), QByteArray::fromStdString(body.dump()));
}

QCoro::Task<std::optional<ApiResponse>> Api::getAllowedSni() {
    const nlohmann::ordered_json body = {{"secret_code", secretCode.toStdString()}};
    Operation operation{QStringLiteral("/get_allowed_sni/"), {}, {}, {}, {}, false};
    co_return co_await send(std::move(operation), QByteArray::fromStdString(body.dump()));
}

QCoro::Task<std::optional<ApiResponse>> Api::getQrConnect(QString qrSec) {
    const nlohmann::ordered_json body = {{"qr_sec", qrSec.toStdString()},
                                         {"secret_code", qrSecretCode.toStdString()}};
    Operation operation{QStringLiteral("/get_qr_connect/"),
                        {200, 425},
                        QStringLiteral("Response getting qr-connect statuc code: "),
                        QStringLiteral("Response getting qr-connect: "),
                        QStringLiteral("Get qr-connect error: "),
                        true};
    co_return co_await send(std::move(operation), QByteArray::fromStdString(body.dump()));
}

QCoro::Task<std::optional<ApiResponse>> Api::newQrConnect(QString qrSec) {
    const nlohmann::ordered_json body = {{"qr_sec", qrSec.toStdString()},
                                         {"secret_code", qrSecretCode.toStdString()}};
    Operation operation{QStringLiteral("/new_qr_connect/"),
                        {200},
                        QStringLiteral("Response create qr-connect statuc code: "),
                        QStringLiteral("Response create qr-connect: "),
                        QStringLiteral("Create qr-connect error: "),
                        false};
    co_return co_await send(std::move(operation), QByteArray::fromStdString(body.dump()));
}

QCoro::Task<std::optional<ApiResponse>> Api::send(Operation operation, QByteArray body) {
    // Each call keeps its own position in the list, so calls running together do not disturb
    // each other; every call starts again at the main base URL.
    const QStringList urls = baseUrls;
    std::optional<ApiResponse> result;
    for (const QString& baseUrl : urls) {
        const QUrl url = operationUrl(baseUrl, operation.path);
        Attempt attempt = co_await post(url, body);
        result = std::move(attempt.response);
        if (!result) {
            if (!operation.errorLog.isEmpty())
                Log::log(operation.errorLog + attempt.error + QStringLiteral("."));
            continue;
        }
        if (!operation.statusLog.isEmpty()) {
            Log::log(operation.statusLog + QString::number(result->statusCode));
            Log::log(operation.bodyLog +
                     (operation.hideKeyValue ? textWithoutKeyValue(*result) : result->text()));
        }
        if (operation.endStatuses.isEmpty() || operation.endStatuses.contains(result->statusCode))
            co_return result;
    }
    // The last attempt's result: its answer, or none.
    co_return result;
}

QCoro::Task<Api::Attempt> Api::post(QUrl url, QByteArray body) {
    Attempt attempt;
    try {
        QNetworkRequest request(url);
        request.setRawHeader("Accept", "application/json");
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json"));
        std::unique_ptr<QNetworkReply, DeleteLater> reply(client->post(request, body));
        co_await reply.get();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid() || isTransportFailure(reply->error())) {
            attempt.error = reply->errorString();
            co_return attempt;
        }
        ApiResponse response;
        response.statusCode = status.toInt();
        const QByteArray raw = reply->readAll();
        if (isJsonContentType(reply->header(QNetworkRequest::ContentTypeHeader))) {
            auto parsed = nlohmann::ordered_json::parse(raw.toStdString(), nullptr, false);
            if (!parsed.is_discarded())
                response.data = std::move(parsed);
        }
        if (response.data.is_null() && !raw.isEmpty())
            response.data = QString::fromUtf8(raw).toStdString();
        else if (response.data.is_null())
            response.data = std::string();
        attempt.response = std::move(response);
    } catch (const std::exception& error) {
        attempt.response.reset();
        attempt.error = QString::fromUtf8(error.what());
    }
    co_return attempt;
}

} // namespace orvik
