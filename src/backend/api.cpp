/*
 * Posts JSON bodies that carry the configured secret codes to the service's operations and turns
 * each answer into an ApiResponse. send tries the configured base URLs in order, through post,
 * until an answer has a status the operation accepts. post bounds each attempt by a silence limit,
 * a deadline and a size cap. ApiResponse keeps the status, the raw bytes and either the parsed
 * JSON or the body as text, and gives log text with the "key_value" member left out when asked.
 * Between hold() and release(), new sends wait and then start in the order they came.
 */
#include "backend/api.h"

#include "ground/bounded_json.h"
#include "ground/config.h"
#include "ground/coro.h"
#include "ground/log.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <memory>
#include <stdexcept>
#include <utility>

namespace orvik {
namespace {

// Deleter for the reply's unique_ptr: the reply is removed through the event loop with deleteLater
// instead of being deleted directly.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// A failure before any answer was available: the connection, the proxy or TLS, or a
// connection dropped while the answer was still arriving.
bool isTransportFailure(QNetworkReply::NetworkError error) {
    // Qt numbers connection errors 1–99 and proxy errors 101–199, all below ContentAccessDenied.
    // An HTTP error such as 404 (ContentNotFoundError) is not counted here, so post still returns
    // its answer with status 404.
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
           error == QNetworkReply::ProtocolFailure || error == QNetworkReply::ProtocolUnknownError;
}

bool isJsonContentType(const QByteArray& header) {
    // Only the media type counts, without parameters or case: "Application/JSON; charset=utf-8"
    // gives "application/json", and "application/problem+json" passes through the "+json" suffix.
    const QByteArray type = header.split(';').value(0).trimmed().toLower();
    return type == "application/json" || type.endsWith("+json") || type == "text/json";
}

std::string dumpCompact(const nlohmann::ordered_json& value) {
    // Compact output with no ASCII escaping. Invalid UTF-8 in strings is replaced instead of
    // throwing, so logging a response cannot fail on its bytes.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

QString textWithoutKeyValue(const ApiResponse& response) {
    // A JSON object sent under another content type: the key stays out of the log as well.
    // (Parsed with the depth limit, so printing it again is bounded.)
    nlohmann::ordered_json object = parseOutsideJson(response.raw.toStdString());
    if (object.is_object()) {
        object.erase("key_value");
        return cutForLog(QString::fromStdString(dumpCompact(object)));
    }
    // Not an object, or not parseable, but the text still names the member: only its size is
    // logged.
    if (response.raw.contains("key_value"))
        return QStringLiteral("(body withheld: %1 bytes)").arg(response.raw.size());
    return cutForLog(QString::fromUtf8(response.raw));
}

} // namespace

ApiResponse ApiResponse::fromBody(int status, const QByteArray& contentType,
                                  const QByteArray& raw) {
    ApiResponse response;
    response.statusCode = status;
    response.raw = raw;
    // data is only taken from JSON when the content type says JSON and the parse was not
    // discarded. Any other body stays text, even if it happens to be valid JSON.
    if (isJsonContentType(contentType)) {
        // Deeper than any answer of the service: kept as text, never parsed.
        auto parsed = parseOutsideJson(raw.toStdString());
        if (!parsed.is_discarded()) {
            response.data = std::move(parsed);
            response.parsed = true;
        }
    }
    // A JSON literal null also leaves data null, so data becomes the raw text "null" while parsed
    // stays true. An empty body gives an empty string, so data is never null on return.
    if (response.data.is_null() && !raw.isEmpty())
        response.data = QString::fromUtf8(raw).toStdString();
    else if (response.data.is_null())
        response.data = std::string();
    return response;
}

QString ApiResponse::logText(bool hideKeyValue) const {
    // A parsed object is printed again from data. With hideKeyValue, only a copy without
    // "key_value" is printed, and data keeps the member.
    if (parsed && data.is_object()) {
        if (!hideKeyValue || !data.contains("key_value"))
            return QString::fromStdString(dumpCompact(data));
        nlohmann::ordered_json shown = data;
        shown.erase("key_value");
        return QString::fromStdString(dumpCompact(shown));
    }
    // A parsed non-object, such as an array or a number, is not searched member by member. Any
    // "key_value" in its bytes withholds the whole body.
    if (parsed)
        return hideKeyValue && raw.contains("key_value")
                   ? QStringLiteral("(body withheld: %1 bytes)").arg(raw.size())
                   : QString::fromUtf8(raw);
    // Not parsed (not JSON, or nested deeper than any answer of the service): its bytes as they
    // came, cut, never printed again from a parse.
    return hideKeyValue ? textWithoutKeyValue(*this) : cutForLog(QString::fromUtf8(raw));
}

QString ApiResponse::text() const {
    // A string (a non-JSON body, or a JSON string) comes back without quotes, and anything else as
    // compact JSON.
    if (data.is_string())
        return QString::fromStdString(data.get<std::string>());
    return QString::fromStdString(dumpCompact(data));
}

void ApiResponse::appendTexts(const char* member, QStringList& target, NonText nonText) const {
    // Each failure throws, and elements appended before the throw stay in target. With any NonText
    // other than refuse, elements that are not strings are skipped without a word.
    if (!data.is_object())
        throw std::runtime_error("the answer is not a JSON object");
    const auto list = data.find(member);
    if (list == data.end())
        throw std::runtime_error(std::string("no member \"") + member + "\"");
    if (!list->is_array())
        throw std::runtime_error(std::string("member \"") + member + "\" is not a list");
    for (const auto& element : *list) {
        if (element.is_string())
            target << QString::fromStdString(element.get<std::string>());
        else if (nonText == NonText::refuse)
            throw std::runtime_error(std::string("an element of \"") + member +
                                     "\" is not a text: " + element.dump());
    }
}

// The secret codes and the base URL list are read from Config once, here. Later changes to Config
// reach only new Api objects, and the network manager is owned by this object.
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
    // No end statuses: the first answer of any status ends the fall-over. Only a failed transport
    // moves on to the next base URL.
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
    // Empty log texts: send logs neither the status nor the body nor errors for this operation.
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
    // Both 200 and 425 end the fall-over, and any other status tries the next base URL. The body's
    // "key_value" is kept out of the log.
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

void Api::hold() {
    held_ = true;
}

void Api::release() {
    // A release with no hold does nothing, so no sends are woken twice.
    if (!held_)
        return;
    held_ = false;
    // The waiting requests go on from here, in the order they came.
    emit released();
}

QCoro::Task<std::optional<ApiResponse>> Api::send(Operation operation, QByteArray body) {
    const ResumeGuard guard(this);
    if (held_) {
        co_await untilSignalOrGone(this, &Api::released);
        // When the guard reports gone while waiting (or below, after an attempt), the call ends
        // with no answer and touches no members.
        if (guard.gone())
            co_return std::nullopt;
    }
    // Each call keeps its own position in the list, so calls running together do not disturb
    // each other; every call starts again at the main base URL.
    const QStringList urls = baseUrls;
    std::optional<ApiResponse> result;
    for (const QString& baseUrl : urls) {
        const QUrl url = operationUrl(baseUrl, operation.path);
        Result<ApiResponse> attempt = co_await post(url, body);
        if (guard.gone())
            co_return std::nullopt;
        if (!attempt.ok()) {
            // A failed attempt clears the previous base's answer, so a failure at the last base
            // makes the call return nothing even if an earlier base answered with a status that
            // did not end it.
            result.reset();
            if (!operation.errorLog.isEmpty())
                Log::log(operation.errorLog + attempt.error() + QStringLiteral("."));
            continue;
        }
        result = std::move(attempt).value();
        if (!operation.statusLog.isEmpty()) {
            Log::log(operation.statusLog + QString::number(result->statusCode));
            Log::log(operation.bodyLog + result->logText(operation.hideKeyValue));
        }
        if (operation.endStatuses.isEmpty() || operation.endStatuses.contains(result->statusCode))
            co_return result;
    }
    // The last attempt's result: its answer, or none.
    co_return result;
}

QCoro::Task<Result<ApiResponse>> Api::post(QUrl url, QByteArray body) {
    try {
        QNetworkRequest request(url);
        request.setRawHeader("Accept", "application/json");
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json"));
        // A host that takes the connection and then stays silent, or answers a byte at a time,
        // must not hold the fall-over: each attempt has a silence limit and a deadline.
        const int silenceMs = Config::integer("apiTimeoutMs", 15000);
        // A value of 0 or less disables the silence limit, and the same holds for the deadline
        // below.
        if (silenceMs > 0)
            request.setTransferTimeout(silenceMs);
        std::unique_ptr<QNetworkReply, DeleteLater> reply(client->post(request, body));
        QNetworkReply* pending = reply.get();
        // Shared by both lambdas: the first reason stored names why the reply was aborted.
        auto stopped = std::make_shared<QString>();
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, pending, [pending, stopped] {
            *stopped = QStringLiteral("no whole answer in time");
            pending->abort();
        });
        const int deadlineMs = Config::integer("apiDeadlineMs", 30000);
        if (deadlineMs > 0)
            deadline.start(deadlineMs);
        const qint64 maxBytes = Config::integer("apiMaxBodyBytes", 1 << 20);
        QObject::connect(
            pending, &QNetworkReply::downloadProgress, pending,
            [pending, stopped, maxBytes](qint64 received, qint64 total) {
                // total is the announced length, or -1 when none was sent. With the 1 MiB default,
                // a Content-Length of 2000000 aborts at the first progress signal, before the body
                // arrives.
                if (!stopped->isEmpty() || (received <= maxBytes && total <= maxBytes))
                    return;
                *stopped = QStringLiteral("the answer is larger than %1 bytes").arg(maxBytes);
                // Not from inside the signal: aborting finishes the reply at once.
                QMetaObject::invokeMethod(pending, &QNetworkReply::abort, Qt::QueuedConnection);
            });
        co_await pending;
        deadline.stop();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A stopped reply reports its own reason rather than Qt's generic abort text.
        if (!stopped->isEmpty())
            co_return Result<ApiResponse>::failure(*stopped);
        // No HTTP status means no answer arrived, and the error text is Qt's.
        if (!status.isValid() || isTransportFailure(reply->error()))
            co_return Result<ApiResponse>::failure(reply->errorString());
        co_return Result<ApiResponse>(ApiResponse::fromBody(
            status.toInt(), reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(),
            reply->readAll()));
    } catch (const std::exception& error) {
        // Any exception while building or reading the attempt becomes a failure, so send moves on
        // to the next base URL.
        co_return Result<ApiResponse>::failure(QString::fromUtf8(error.what()));
    }
}

} // namespace orvik
