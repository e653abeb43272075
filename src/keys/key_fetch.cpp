// Turning access strings into what a connection needs: subscriptions (VLESS locations), dynamic
// and static Outline keys, and the validation built on them. Fetches answer the parameters, an
// HTTP status or an error text, and never throw. No log line here carries an access string, a
// subscription path or query, or a link's user id.
#include "ground/config.h"
#include "ground/log.h"
#include "ground/off_thread.h"
#include "ground/slices.h"
#include "keys/key_answers.h"
#include "keys/vpn_key.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <yaml-cpp/yaml.h>

namespace orvik {
namespace {

const QString kVlessException = QStringLiteral("Exception when requesting a vless params");
const QString kNoSsconf = QStringLiteral("Invalid key: \"ssconf://\" not found");
const QString kOutlineException =
    QStringLiteral("Exception when requesting a dynamic outline params");

struct Answer {
    int status = 0;
    QByteArray body;
    // Set when the body was not read: it went over the size accepted for this fetch.
    std::optional<QString> bodyError;
};

struct Walk {
    std::optional<Answer> answer; // the last attempt's answer
    QString address;              // the address as last requested
};

// Deletes a QObject from the event loop: the reply may still be inside its finished() signal.
struct LaterDeleter {
    void operator()(QObject* object) const {
        if (object)
            object->deleteLater();
    }
};

const QRegularExpression& hostExpression() {
    static const QRegularExpression expression(QStringLiteral("https://([^/]+)"));
    return expression;
}

// The scheme, host and port of an address, for log lines: no path, query, fragment or user
// information.
QString schemeAndHost(const QString& address) {
    QString host = hostExpression().match(address).captured(0);
    const qsizetype end = host.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (end >= 0)
        host.truncate(end);
    const qsizetype at = host.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        host = QStringLiteral("https://") + host.mid(at + 1);
    return host;
}

// Transport failures, as opposed to answers whose status Qt also reports as an error.
bool isAnswer(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::NoError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return true;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolFailure:
        return false;
    default:
        return error >= QNetworkReply::ContentAccessDenied &&
               error <= QNetworkReply::UnknownServerError;
    }
}

// One attempt with a client of its own: the status and body, or nothing when no answer came.
QCoro::Task<std::optional<Answer>> requestOnce(QString address, qint64 maxBytes) {
    // Access strings carry credentials: they never travel in clear.
    if (!address.startsWith(QLatin1String("https://"))) {
        Log::log(QStringLiteral("Not requested: the address does not begin with https://"));
        co_return std::nullopt;
    }
    std::unique_ptr<QNetworkAccessManager, LaterDeleter> network(new QNetworkAccessManager);
    QNetworkRequest request{QUrl(address)};
    request.setRawHeader("accept", "application/json");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    // A server that goes silent ends the attempt instead of holding the key forever.
    const int timeoutMs = Config::integer("keyFetchTimeoutMs", 30000);
    if (timeoutMs > 0)
        request.setTransferTimeout(timeoutMs);

    QNetworkReply* reply = network->get(request); // deleted with its manager
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, tooLarge, maxBytes](qint64 received, qint64 total) {
                         if (*tooLarge || (received <= maxBytes && total <= maxBytes))
                             return;
                         *tooLarge = true;
                         // Not from inside the signal: aborting finishes the reply at once.
                         QMetaObject::invokeMethod(reply, &QNetworkReply::abort,
                                                   Qt::QueuedConnection);
                     });
    // The silence limit restarts with every byte; a server that trickles its answer is given
    // up after this much time in all.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    const int deadlineMs = Config::integer("keyFetchDeadlineMs", 60000);
    if (deadlineMs > 0)
        deadline.start(deadlineMs);
    co_await reply;
    deadline.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        co_return std::nullopt;
    Answer answer;
    answer.status = status.toInt();
    if (*tooLarge) {
        answer.bodyError = QStringLiteral("the answer is larger than %1 bytes").arg(maxBytes);
        co_return answer;
    }
    if (!isAnswer(reply->error()))
        co_return std::nullopt; // e.g. the body broke off
    answer.body = reply->readAll();
    if (answer.body.size() > maxBytes)
        answer.bodyError = QStringLiteral("the answer is larger than %1 bytes").arg(maxBytes);
    co_return answer;
}

// The allowed-domain fall-over shared by both fetches. answerLogHost: when not empty, each
// answer is logged with it.
QCoro::Task<Walk> fallOver(QString address, qint64 maxBytes, QString answerLogHost) {
    const QStringList domains = VpnKey::allowedDomains; // as the list stands now
    const qsizetype attempts = domains.isEmpty() ? 1 : domains.size();
    Walk walk;
    for (qsizetype i = 0; i < attempts; ++i) {
        if (!domains.isEmpty() && VpnKey::checkIsOrvik(address) &&
            !VpnKey::allowedDomains.isEmpty()) {
            const QRegularExpressionMatch match = hostExpression().match(address);
            if (match.hasMatch())
                address.replace(match.captured(0), QStringLiteral("https://") + domains[i]);
        }
        walk.address = address;
        walk.answer = co_await requestOnce(address, maxBytes);
        if (!walk.answer)
            continue;
        if (!answerLogHost.isEmpty())
            Log::log(answerLogHost + QStringLiteral(" reponse code: ") +
                     QString::number(walk.answer->status));
        if (walk.answer->status == 200)
            break;
    }
    co_return walk;
}

} // namespace

QCoro::Task<VlessFetchResult> VpnKey::getVlessConnectionParams(std::shared_ptr<VpnKey> key,
                                                               QString access) {
    QString failure;
    try {
        const Walk walk = co_await fallOver(access, kSubscriptionMaxBytes, QString());
        if (!walk.answer) {
            Log::log(kVlessException + QStringLiteral("."));
            co_return kVlessException;
        }
        const Answer& answer = *walk.answer;
        Log::log(schemeAndHost(walk.address) + QStringLiteral(" reponse code: ") +
                 QString::number(answer.status));
        if (answer.status != 200) {
            Log::log(QStringLiteral("Error get vless params: status code ") +
                     QString::number(answer.status));
            co_return answer.status;
        }
        if (answer.bodyError) {
            Log::log(kVlessException + QLatin1Char(' ') + *answer.bodyError);
            co_return kVlessException;
        }
        co_return co_await parseVlessSubscriptionInSlices(key, answer.body);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("unknown failure");
    }
    Log::log(kVlessException + QLatin1Char(' ') + failure);
    co_return kVlessException;
}

QCoro::Task<VlessFetchResult> VpnKey::parseVlessSubscriptionInSlices(std::shared_ptr<VpnKey> key,
                                                                     QByteArray body) {
    // Decoding megabytes of Base64 and cutting the text into lines is plain data work.
    // Started apart from the co_await: GCC 12 destroys a temporary with a destructor (the
    // lambda and its copy of the body) twice when it stands in a co_await expression.
    QCoro::Task<Result<QStringList>> decoding = offThread<Result<QStringList>>([body] {
        try {
            return keyanswers::subscriptionLinks(body);
        } catch (const std::exception& error) {
            return Result<QStringList>::failure(QString::fromUtf8(error.what()));
        }
    });
    const Result<QStringList> decoded = co_await std::move(decoding);
    if (auto failure = keyanswers::linksFailure(decoded))
        co_return *failure;
    const QStringList& links = decoded.value();
    // The locations are made here: each holds objects of the event loop's thread. Every
    // location logs its parameters, so thousands of them take a while.
    VlessStaticList list;
    list.reserve(links.size());
    co_await inSlices(links.size(),
                      [&](qsizetype i) { list << keyanswers::parsedLocation(links[i], key); });
    co_return list;
}

QCoro::Task<OutlineFetchResult> VpnKey::getOutlineDynamicConnectionParams(QString access) {
    if (!access.contains(QLatin1String("ssconf://"))) {
        Log::log(kNoSsconf);
        co_return kNoSsconf;
    }
    QString failure;
    try {
        QString address = access;
        address.replace(QLatin1String("ssconf://"), QLatin1String("https://"));
        const Walk walk =
            co_await fallOver(address, kOutlineAnswerMaxBytes, schemeAndHost(address));
        if (!walk.answer) {
            Log::log(kOutlineException + QStringLiteral("."));
            co_return kOutlineException;
        }
        const Answer& answer = *walk.answer;
        // The body is read before the status is looked at, as the service's clients do.
        const Result<YAML::Node> document = answer.bodyError
                                                ? Result<YAML::Node>::failure(*answer.bodyError)
                                                : keyanswers::parseYaml(answer.body);
        if (document.ok() && answer.status != 200) {
            Log::log(QStringLiteral("Error get dynamic outline params: status code ") +
                     QString::number(answer.status));
            co_return answer.status;
        }
        const Result<OutlineConnectionParams> params = keyanswers::readOutlineParams(document);
        if (params.ok())
            co_return params.value();
        failure = params.error();
    } catch (const std::exception& error) {
        failure = keyanswers::describe(error);
    } catch (...) {
        failure = QStringLiteral("unknown failure");
    }
    Log::log(kOutlineException + QLatin1Char(' ') + failure);
    co_return kOutlineException;
}

QCoro::Task<bool> VpnKey::validate(QString access) {
    try {
        switch (getVpnKeyType(access)) {
        case VpnKeyType::vless: {
            const VlessFetchResult result = co_await getVlessConnectionParams(nullptr, access);
            co_return std::holds_alternative<VlessStaticList>(result);
        }
        case VpnKeyType::outlineStatic:
            co_return getOutlineStaticConnectionParams(access).has_value();
        case VpnKeyType::outlineDynamic: {
            const OutlineFetchResult result = co_await getOutlineDynamicConnectionParams(access);
            co_return std::holds_alternative<OutlineConnectionParams>(result);
        }
        case VpnKeyType::errorType:
            co_return false;
        }
    } catch (...) {
    }
    co_return false;
}

} // namespace orvik