// Client of the service's HTTP backend: five POST operations under three base URLs tried in
// order, with the access code in the JSON body. Callers get the raw answer (status and body) or
// nothing when no base URL answered; nothing here throws.
#pragma once

#include "ground/result.h"

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <optional>

class QNetworkAccessManager;

namespace orvik {

// One answer of the backend, whatever its status.
struct ApiResponse {
    int statusCode = 0;
    // The body decoded as JSON when the answer declares a JSON content type and parses;
    // otherwise the body's text as a JSON string.
    // A body nested deeper than any answer of the service is not parsed (kept as text).
    nlohmann::ordered_json data;
    // The body as it came.
    QByteArray raw;
    // True when data is the body parsed as JSON (not its text).
    bool parsed = false;

    // The body as compact JSON when it is a JSON object, else its plain text.
    QString text() const;
    // The body as a log line shows it: a parsed JSON object as compact JSON (with hideKeyValue,
    // without its "key_value" member), other parsed JSON as the body's text; a body that was not
    // parsed (not JSON, or nested too deep) as its text cut to a bounded length.
    QString logText(bool hideKeyValue) const;

    // An answer from its status, declared content type and raw body.
    static ApiResponse fromBody(int status, const QByteArray& contentType, const QByteArray& raw);

    // What to do with an element of a list of texts that is not a text.
    enum class NonText { skip, refuse };
    // Appends the texts of the list `member` of a JSON object answer to target, in order. Throws
    // std::runtime_error naming the fault when the answer is no object, the member is missing or
    // no list, or (refuse) an element is no text; the texts before a refused element stay.
    void appendTexts(const char* member, QStringList& target, NonText nonText) const;
};

class Api : public QObject {
    Q_OBJECT
public:
    // Reads the base URLs and the access codes from the configuration.
    explicit Api(QObject* parent = nullptr);
    // Requests still held end without an answer.
    ~Api() override = default;

    QString qrSecretCode;
    QString versionSecretCode;
    QString secretCode;
    // The one client for every request.
    QNetworkAccessManager* client;
    // Fall-over order: main, first reserve, second reserve; each "https://<host>/api/".
    QStringList baseUrls;

    QCoro::Task<std::optional<ApiResponse>> getVersion();
    QCoro::Task<std::optional<ApiResponse>> getAllowedDomain();
    QCoro::Task<std::optional<ApiResponse>> getAllowedSni();
    QCoro::Task<std::optional<ApiResponse>> getQrConnect(QString qrSec);
    QCoro::Task<std::optional<ApiResponse>> newQrConnect(QString qrSec);

    // The base URL followed by the operation's path, with the doubled slash collapsed.
    static QUrl operationUrl(const QString& baseUrl, const QString& path);

    // While held, requests wait before they are sent (the window holds them until its first
    // frame is on the screen: the first request sets up TLS, which takes a while). Releasing
    // sends the waiting ones.
    void hold();
    void release();
    bool held() const { return held_; }

signals:
    void released();

private:
    struct Operation {
        QString path;
        // Statuses that end the fall-over; empty: any answer ends it.
        QSet<int> endStatuses;
        // Log texts; empty: the operation writes no log lines.
        QString statusLog;
        QString bodyLog;
        QString errorLog;
        // The answer's "key_value" member (an access string) stays out of the log.
        bool hideKeyValue = false;
    };
    QCoro::Task<std::optional<ApiResponse>> send(Operation operation, QByteArray body);
    // One request to one base URL: its answer, whatever its status, or why none came.
    QCoro::Task<Result<ApiResponse>> post(QUrl url, QByteArray body);

    bool held_ = false;
};

} // namespace orvik
