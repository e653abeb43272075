// The parsers of outside answers and keys, without any request: the subscription answer (Base64
// of "vless://" lines), the dynamic Outline key's YAML or JSON answer, and static "ss://" keys.
// Kept apart from the fetches so that they can be exercised (and fuzzed) on their own.
#include "keys/key_answers.h"
#include "ground/log.h"
#include "keys/link_scan.h"
#include "keys/vpn_key.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace orvik {
namespace {

// These fixed texts are what callers get back; the detailed reason goes only to the log.
const QString kVlessParseError = QStringLiteral("Error parse vless static keys.");
const QString kVlessEmpty = QStringLiteral("Error: vless static keys list is empty.");
const QString kOutlineException =
    QStringLiteral("Exception when requesting a dynamic outline params");

// A deeper YAML document than any Outline answer needs is refused before parsing.
constexpr int kMaxYamlDepth = 32;

// Base64 in the standard or the URL-safe alphabet (mixed too), with the last group's padding
// optional; percentPadding: "%3D" counts as "="; skipSpace: ASCII white space (line breaks
// included) is ignored wherever it stands.
std::optional<QByteArray> decodeBase64(QByteArrayView text, bool percentPadding, bool skipSpace) {
    // Gathers the Base64 letters, with the URL-safe '-' and '_' changed to '+' and '/', and counts
    // the padding apart so that it can be checked against the letters' length.
    QByteArray data;
    data.reserve(text.size());
    qsizetype padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (letter || c == '-' || c == '_') {
            // Any letter after a '=' (or "%3D") is refused, so padding may only stand at the end.
            if (padding > 0)
                return std::nullopt; // data after the padding
            data.append(c == '-' ? '+' : c == '_' ? '/' : c);
        } else if (c == '=') {
            ++padding;
        } else if (skipSpace &&
                   (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')) {
            continue;
        } else if (percentPadding && c == '%' && i + 2 < text.size() && text[i + 1] == '3' &&
                   (text[i + 2] == 'D' || text[i + 2] == 'd')) {
            ++padding;
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    // Four letters make three bytes. A lone leftover letter cannot make a whole byte, so 5 letters
    // are refused.
    const qsizetype rest = data.size() % 4;
    if (rest == 1)
        return std::nullopt;
    // Example: "TWE" leaves rest 3, so one '=' is needed; "TWE=" decodes to "Ma". "TWE==" is
    // refused because padding 2 is more than needed 1.
    const qsizetype needed = rest == 0 ? 0 : 4 - rest;
    if (padding > needed)
        return std::nullopt;
    // The padding is rebuilt to exactly what is needed, so a text with its padding left out
    // decodes the same as one that has it.
    data.append(needed, '=');
    auto decoded = QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

std::optional<QString> decodeUtf8(const QByteArray& bytes) {
    // Stateless: the whole byte array is one text. Any invalid sequence sets hasError, and the
    // text is then refused.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Nesting of flow collections and block indentation, estimated without parsing, so that a
// hostile answer never reaches the recursive parser. Quotes and comments end with their line.
bool deeperThan(const std::string& text, int limit) {
    int flow = 0;
    char quote = 0;
    bool comment = false;
    bool lineStart = true;
    qsizetype indent = 0;
    // Starts as a line feed so that a '#' at the very start of the text opens a comment.
    char previous = '\n';
    for (const char c : text) {
        const char before = previous;
        previous = c;
        // A line feed ends any quote or comment and starts counting indentation again. Unclosed
        // quotes therefore cannot hide the rest of the text.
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
            // No escapes are handled: the next matching quote on the line closes it.
            if (c == quote)
                quote = 0;
            continue;
        }
        // Leading spaces and the block indicators '-', '?' and ':' each count as one column. More
        // than 2 * limit columns, 65 for a limit of 32, counts as too deep.
        if (lineStart && (c == ' ' || c == '-' || c == '?' || c == ':')) {
            // Each block level needs at least one more column ("- " and "? " open one too).
            if (++indent > 2 * qsizetype(limit))
                return true;
            continue;
        }
        lineStart = false;
        // '#' opens a comment only after white space or at the start of a line, as in YAML, so
        // "a#b" stays plain text.
        if (c == '#' && (before == ' ' || before == '\t' || before == '\n'))
            comment = true;
        else if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[' || c == '{') {
            // Example: 33 nested '[' or '{' with a limit of 32 give true. A closing bracket with
            // nothing open is ignored, so it cannot bring the count below zero.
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

QString memberFault(const char* name, const char* fault) {
    return QStringLiteral("member \"%1\" %2").arg(QLatin1String(name), QLatin1String(fault));
}

// Refuses both a missing member and a mapping or sequence where a single value belongs. The
// failure names only the member.
Result<YAML::Node> member(const YAML::Node& document, const char* name) {
    const YAML::Node value = document[name];
    if (!value.IsDefined())
        return Result<YAML::Node>::failure(
            QStringLiteral("no member \"%1\"").arg(QLatin1String(name)));
    if (!value.IsScalar())
        return Result<YAML::Node>::failure(memberFault(name, "is not a scalar"));
    return value;
}

Result<QString> textMember(const YAML::Node& document, const char* name) {
    const Result<YAML::Node> value = member(document, name);
    if (!value.ok())
        return Result<QString>::failure(value.error());
    const std::string& tag = value.value().Tag();
    const std::string& scalar = value.value().Scalar();
    // A quoted scalar carries the tag "!" and is always text. A plain scalar, tagged "?", is text
    // only when the core schema would not read it as null, boolean or number, so a plain 8080 is
    // not text.
    const bool text =
        tag == "!" || tag == kStrTag || (tag == "?" && plainType(scalar) == PlainType::text);
    if (!text)
        return Result<QString>::failure(memberFault(name, "is not text"));
    return QString::fromStdString(scalar);
}

Result<int> integerMember(const YAML::Node& document, const char* name) {
    const Result<YAML::Node> value = member(document, name);
    if (!value.ok())
        return Result<int>::failure(value.error());
    const std::string& tag = value.value().Tag();
    const std::string& scalar = value.value().Scalar();
    // Only a plain scalar or one tagged !!int is accepted, so a quoted "8080" is refused.
    if (!((tag == "?" || tag == kIntTag) && plainType(scalar) == PlainType::integer))
        return Result<int>::failure(memberFault(name, "is not an integer"));
    QString digits = QString::fromStdString(scalar);
    int base = 10;
    // Example: "0x1F90" is read as "1F90" in base 16, giving 8080, and "0o17" gives 15. A decimal
    // keeps base 10 with its sign.
    if (digits.startsWith(QLatin1String("0x")) || digits.startsWith(QLatin1String("0o"))) {
        base = digits[1] == QLatin1Char('x') ? 16 : 8;
        digits = digits.mid(2);
    }
    bool ok = false;
    // Digits beyond int's range make toInt fail, and that is reported as out of range.
    const int number = digits.toInt(&ok, base);
    if (!ok)
        return Result<int>::failure(memberFault(name, "is out of range"));
    return number;
}

} // namespace

namespace keyanswers {

Result<QStringList> subscriptionLinks(const QByteArray& body) {
    // No "%3D" padding here, but line breaks and other white space anywhere in the body are
    // skipped.
    const auto bytes = decodeBase64(body, false, true);
    const auto text = bytes ? decodeUtf8(*bytes) : std::nullopt;
    if (!text)
        return Result<QStringList>::failure(bytes
                                                ? QStringLiteral("the decoded answer is not UTF-8")
                                                : QStringLiteral("the answer is not Base64"));
    // One link per line: from "vless://" to the next line feed or the end of the text. No
    // other line break belongs to a link, so a line ending in "\r\n" gives none.
    return linkscan::vlessLinks(*text);
}

// The logged line carries the reason, while the returned text is always kVlessParseError or
// kVlessEmpty.
std::optional<QString> linksFailure(const Result<QStringList>& links) {
    if (!links.ok()) {
        Log::log(QStringLiteral("Error parse vless static keys: ") + links.error() +
                 QStringLiteral("."));
        return kVlessParseError;
    }
    if (links.value().isEmpty()) {
        Log::log(kVlessEmpty);
        return kVlessEmpty;
    }
    return std::nullopt;
}

// Every location shares key. parseConnectionParams runs at once, so the location is returned
// already parsed.
std::shared_ptr<VlessStatic> parsedLocation(const QString& link,
                                            const std::shared_ptr<VpnKey>& key) {
    auto location = std::make_shared<VlessStatic>(link, key);
    location->parseConnectionParams();
    return location;
}

Result<YAML::Node> parseYaml(const QByteArray& body) {
    // fromUtf8 turns bytes that are not UTF-8 into replacement characters, so the parser and the
    // depth check always see UTF-8.
    const std::string text = QString::fromUtf8(body).toStdString();
    // The depth check comes first, so a deeply nested answer never reaches YAML::Load.
    if (deeperThan(text, kMaxYamlDepth))
        return Result<YAML::Node>::failure(QStringLiteral("the answer is nested too deeply"));
    try {
        return YAML::Load(text);
    } catch (const YAML::Exception& error) {
        return Result<YAML::Node>::failure(describe(error));
    }
}

Result<OutlineConnectionParams> readOutlineParams(const Result<YAML::Node>& parsed) {
    using Read = Result<OutlineConnectionParams>;
    if (!parsed.ok())
        return Read::failure(parsed.error());
    const YAML::Node& document = parsed.value();
    if (!document.IsMap())
        return Read::failure(QStringLiteral("the answer is not a mapping"));
    const Result<QString> method = textMember(document, "method");
    const Result<QString> password = textMember(document, "password");
    const Result<QString> server = textMember(document, "server");
    const Result<int> serverPort = integerMember(document, "server_port");
    // All four members are read before any is checked. firstError reports the first failure in the
    // order method, password, server, server_port.
    if (const QString why = firstError(method, password, server, serverPort); !why.isEmpty())
        return Read::failure(why);
    OutlineConnectionParams params;
    params.method = method.value();
    params.password = password.value();
    params.server = server.value();
    params.serverPort = serverPort.value();
    return params;
}

// Parse-error texts name a position, never the answer's text (it holds a password).
QString describe(const std::exception& error) {
    // For a yaml-cpp exception, only its msg member is used, after "YAML: ". Any other exception
    // gives its what() text.
    if (const auto* yaml = dynamic_cast<const YAML::Exception*>(&error))
        return QStringLiteral("YAML: ") + QString::fromStdString(yaml->msg);
    return QString::fromUtf8(error.what());
}

} // namespace keyanswers

// Synchronous counterpart of the sliced parse: every location is made in one go on the calling
// thread. A failure returns the fixed text that linksFailure gives.
VlessFetchResult VpnKey::parseVlessSubscription(std::shared_ptr<VpnKey> key,
                                                const QByteArray& body) {
    const Result<QStringList> links = keyanswers::subscriptionLinks(body);
    if (auto failure = keyanswers::linksFailure(links))
        return *failure;
    VlessStaticList list;
    list.reserve(links.value().size());
    for (const QString& link : links.value())
        list << keyanswers::parsedLocation(link, key);
    return list;
}

// Parses the body alone, with no HTTP status. A failure is logged with its reason and returns the
// fixed kOutlineException.
OutlineFetchResult VpnKey::parseOutlineDynamicAnswer(const QByteArray& body) {
    const Result<OutlineConnectionParams> params =
        keyanswers::readOutlineParams(keyanswers::parseYaml(body));
    if (params.ok())
        return params.value();
    Log::log(kOutlineException + QLatin1Char(' ') + params.error());
    return kOutlineException;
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
    const auto bytes = decodeBase64(encoded.toLatin1(), true, false);
    if (!bytes || encoded.size() != encoded.toLatin1().size())
        return std::nullopt;
    // The password as the characters its bytes stand for in UTF-8, so that the engine gets the
    // same bytes; bytes that are not UTF-8 each become one character.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // ConvertInitialBom keeps a leading byte-order mark as a character instead of dropping it, so
    // the text keeps every byte of the key.
    QString methodPassword = utf8.decode(*bytes);
    if (utf8.hasError())
        methodPassword = QString::fromLatin1(*bytes);
    // The split is at the first colon, so the password may itself hold colons.
    const qsizetype colon = methodPassword.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    OutlineConnectionParams params;
    params.method = methodPassword.left(colon);
    params.password = methodPassword.mid(colon + 1);
    // Only this one method is accepted. Any other refuses the whole key.
    if (params.method != QLatin1String("chacha20-ietf-poly1305"))
        return std::nullopt;

    // Takes the text from the first '@' up to the first '/' or the end.
    const QRegularExpressionMatch at = hostPort.match(access);
    if (!at.hasMatch())
        return std::nullopt;
    const QString serverPort = at.captured(1);
    const qsizetype portColon = serverPort.indexOf(QLatin1Char(':'));
    if (portColon < 0)
        return std::nullopt;
    params.server = serverPort.left(portColon);
    // Only a dotted IPv4 address with each part 0 to 255 is accepted, so host names and IPv6
    // addresses are refused.
    if (!ipv4.match(params.server).hasMatch())
        return std::nullopt;
    const QString portText = serverPort.mid(portColon + 1);
    bool ok = false;
    params.serverPort = portText.toInt(&ok);
    // The port must be only an optional sign and decimal digits that fit in an int.
    if (!ok || !decimal.match(portText).hasMatch())
        return std::nullopt;
    return params;
}

} // namespace orvik
