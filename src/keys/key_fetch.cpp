// Turning access strings into what a connection needs: subscriptions (VLESS locations), dynamic
// and static Outline keys, and the validation built on them. Fetches answer the parameters, an
// HTTP status or an error text, and never throw. No log line here carries an access string, a
// subscription path or query, or a link's user id.
#include "ground/config.h"
#include "ground/log.h"
#include "keys/link_scan.h"
#include "keys/vpn_key.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <yaml-cpp/yaml.h>

namespace orvik {
namespace {

const QString kVlessException = QStringLiteral("Exception when requesting a vless params");
const QString kVlessParseError = QStringLiteral("Error parse vless static keys.");
const QString kVlessEmpty = QStringLiteral("Error: vless static keys list is empty.");
const QString kNoSsconf = QStringLiteral("Invalid key: \"ssconf://\" not found");
const QString kOutlineException =
    QStringLiteral("Exception when requesting a dynamic outline params");

// A deeper YAML document than any Outline answer needs is refused before parsing.
constexpr int kMaxYamlDepth = 32;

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
    co_await reply;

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

// Base64 in the standard or the URL-safe alphabet (mixed too), with the last group's padding
// optional; percentPadding: "%3D" counts as "=".
std::optional<QByteArray> decodeBase64(QByteArrayView text, bool percentPadding) {
    QByteArray data;
    data.reserve(text.size());
    qsizetype padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (letter || c == '-' || c == '_') {
            if (padding > 0)
                return std::nullopt; // data after the padding
            data.append(c == '-' ? '+' : c == '_' ? '/' : c);
        } else if (c == '=') {
            ++padding;
        } else if (percentPadding && c == '%' && i + 2 < text.size() && text[i + 1] == '3' &&
                   (text[i + 2] == 'D' || text[i + 2] == 'd')) {
            ++padding;
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    const qsizetype rest = data.size() % 4;
    if (rest == 1)
        return std::nullopt;
    const qsizetype needed = rest == 0 ? 0 : 4 - rest;
    if (padding > needed)
        return std::nullopt;
    data.append(needed, '=');
    auto decoded = QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

std::optional<QString> decodeUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

VlessFetchResult parseSubscription(const std::shared_ptr<VpnKey>& key, const QByteArray& body) {
    const auto bytes = decodeBase64(body, false);
    const auto text = bytes ? decodeUtf8(*bytes) : std::nullopt;
    if (!text) {
        Log::log(QStringLiteral("Error parse vless static keys: ") +
                 (bytes ? QStringLiteral("the decoded answer is not UTF-8")
                        : QStringLiteral("the answer is not Base64")) +
                 QStringLiteral("."));
        return kVlessParseError;
    }
    // One link per line: from "vless://" to the next line feed or the end of the text. No
    // other line break belongs to a link, so a line ending in "\r\n" gives none.
    VlessStaticList list;
    for (const QString& link : linkscan::vlessLinks(*text)) {
        auto location = std::make_shared<VlessStatic>(link, key);
        list << location;
        location->parseConnectionParams();
    }
    if (list.isEmpty()) {
        Log::log(kVlessEmpty);
        return kVlessEmpty;
    }
    return list;
}

class AnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nesting of flow collections and block indentation, estimated without parsing, so that a
// hostile answer never reaches the recursive parser. Quotes and comments end with their line.
bool deeperThan(const std::string& text, int limit) {
    int flow = 0;
    char quote = 0;
    bool comment = false;
    bool lineStart = true;
    qsizetype indent = 0;
    char previous = '\n';
    for (const char c : text) {
        const char before = previous;
        previous = c;
        if (c == '\n') {
            quote = 0;
            comment = false;
            lineStart = true;
            indent = 0;
            continue;
        }
        if (comment)
            continue;
        if (quote) {
            if (c == quote)
                quote = 0;
            continue;
        }
        if (lineStart && (c == ' ' || c == '-' || c == '?' || c == ':')) {
            // Each block level needs at least one more column ("- " and "? " open one too).
            if (++indent > 2 * qsizetype(limit))
                return true;
            continue;
        }
        lineStart = false;
        if (c == '#' && (before == ' ' || before == '\t' || before == '\n'))
            comment = true;
        else if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[' || c == '{') {
            if (++flow > limit)
                return true;
        } else if ((c == ']' || c == '}') && flow > 0)
            --flow;
    }
    return false;
}

// Plain YAML scalars as the core schema reads them.
enum class PlainType { null, boolean, integer, floating, text };

PlainType plainType(const std::string& value) {
    static const QRegularExpression nullish(QStringLiteral(R"(\A(~|null|Null|NULL|)\z)"));
    static const QRegularExpression boolean(
        QStringLiteral(R"(\A(true|True|TRUE|false|False|FALSE)\z)"));
    static const QRegularExpression integer(
        QStringLiteral(R"(\A([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)\z)"));
    static const QRegularExpression floating(QStringLiteral(
        R"(\A([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))\z)"));
    const QString text = QString::fromStdString(value);
    if (nullish.match(text).hasMatch())
        return PlainType::null;
    if (boolean.match(text).hasMatch())
        return PlainType::boolean;
    if (integer.match(text).hasMatch())
        return PlainType::integer;
    if (floating.match(text).hasMatch())
        return PlainType::floating;
    return PlainType::text;
}

const std::string kStrTag = "tag:yaml.org,2002:str";
const std::string kIntTag = "tag:yaml.org,2002:int";

YAML::Node member(const YAML::Node& document, const char* name) {
    const YAML::Node value = document[name];
    if (!value.IsDefined())
        throw AnswerError(std::string("no member \"") + name + "\"");
    if (!value.IsScalar())
        throw AnswerError(std::string("member \"") + name + "\" is not a scalar");
    return value;
}

QString textMember(const YAML::Node& document, const char* name) {
    const YAML::Node value = member(document, name);
    const std::string& tag = value.Tag();
    const bool text = tag == "!" || tag == kStrTag ||
                      (tag == "?" && plainType(value.Scalar()) == PlainType::text);
    if (!text)
        throw AnswerError(std::string("member \"") + name + "\" is not text");
    return QString::fromStdString(value.Scalar());
}

int integerMember(const YAML::Node& document, const char* name) {
    const YAML::Node value = member(document, name);
    const std::string& tag = value.Tag();
    const std::string& scalar = value.Scalar();
    if (!((tag == "?" || tag == kIntTag) && plainType(scalar) == PlainType::integer))
        throw AnswerError(std::string("member \"") + name + "\" is not an integer");
    QString digits = QString::fromStdString(scalar);
    int base = 10;
    if (digits.startsWith(QLatin1String("0x")) || digits.startsWith(QLatin1String("0o"))) {
        base = digits[1] == QLatin1Char('x') ? 16 : 8;
        digits = digits.mid(2);
    }
    bool ok = false;
    const int number = digits.toInt(&ok, base);
    if (!ok)
        throw AnswerError(std::string("member \"") + name + "\" is out of range");
    return number;
}

YAML::Node parseYaml(const QByteArray& body) {
    const std::string text = QString::fromUtf8(body).toStdString();
    if (deeperThan(text, kMaxYamlDepth))
        throw AnswerError("the answer is nested too deeply");
    return YAML::Load(text);
}

OutlineConnectionParams readOutlineParams(const YAML::Node& document) {
    if (!document.IsMap())
        throw AnswerError("the answer is not a mapping");
    OutlineConnectionParams params;
    params.method = textMember(document, "method");
    params.password = textMember(document, "password");
    params.server = textMember(document, "server");
    params.serverPort = integerMember(document, "server_port");
    return params;
}

// Parse-error texts name a position, never the answer's text (it holds a password).
QString describe(const std::exception& error) {
    if (const auto* yaml = dynamic_cast<const YAML::Exception*>(&error))
        return QStringLiteral("YAML: ") + QString::fromStdString(yaml->msg);
    return QString::fromUtf8(error.what());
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
        co_return parseSubscription(key, answer.body);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("unknown failure");
    }
    Log::log(kVlessException + QLatin1Char(' ') + failure);
    co_return kVlessException;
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
        if (answer.bodyError)
            throw AnswerError(answer.bodyError->toStdString());
        // The body is read before the status is looked at, as the service's clients do.
        const YAML::Node document = parseYaml(answer.body);
        if (answer.status != 200) {
            Log::log(QStringLiteral("Error get dynamic outline params: status code ") +
                     QString::number(answer.status));
            co_return answer.status;
        }
        co_return readOutlineParams(document);
    } catch (const std::exception& error) {
        failure = describe(error);
    } catch (...) {
        failure = QStringLiteral("unknown failure");
    }
    Log::log(kOutlineException + QLatin1Char(' ') + failure);
    co_return kOutlineException;
}

std::optional<OutlineConnectionParams>
VpnKey::getOutlineStaticConnectionParams(const QString& access) {
    static const QRegularExpression userInfo(QStringLiteral("ss://([^@]*)"));
    static const QRegularExpression hostPort(QStringLiteral("@([^/]*)"));
    static const QRegularExpression ipv4(QRegularExpression::anchoredPattern(QStringLiteral(
        R"(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))")));
    static const QRegularExpression decimal(QStringLiteral(R"(\A[+-]?[0-9]+\z)"));

    const QRegularExpressionMatch info = userInfo.match(access);
    if (!info.hasMatch())
        return std::nullopt;
    const QString encoded = info.captured(1);
    // Anything outside Latin-1 cannot be Base64 anyway.
    const auto bytes = decodeBase64(encoded.toLatin1(), true);
    if (!bytes || encoded.size() != encoded.toLatin1().size())
        return std::nullopt;
    const QString methodPassword = QString::fromLatin1(*bytes);
    const qsizetype colon = methodPassword.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    OutlineConnectionParams params;
    params.method = methodPassword.left(colon);
    params.password = methodPassword.mid(colon + 1);
    if (params.method != QLatin1String("chacha20-ietf-poly1305"))
        return std::nullopt;

    const QRegularExpressionMatch at = hostPort.match(access);
    if (!at.hasMatch())
        return std::nullopt;
    const QString serverPort = at.captured(1);
    const qsizetype portColon = serverPort.indexOf(QLatin1Char(':'));
    if (portColon < 0)
        return std::nullopt;
    params.server = serverPort.left(portColon);
    if (!ipv4.match(params.server).hasMatch())
        return std::nullopt;
    const QString portText = serverPort.mid(portColon + 1);
    bool ok = false;
    params.serverPort = portText.toInt(&ok);
    if (!ok || !decimal.match(portText).hasMatch())
        return std::nullopt;
    return params;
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
