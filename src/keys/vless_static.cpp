#include "keys/vless_static.h"

#include "ground/log.h"
#include "keys/link_scan.h"
#include "keys/vpn_key.h"

#include <QRegularExpression>
#include <array>

namespace orvik {
namespace {

// One table row: a location and the English name that getLocation searches for in a fragment and
// that countryName returns.
struct LocationNames {
    VlessLocationNew value;
    const char* name;
};

// English names in recognition order; the flag pictures follow from the names.
constexpr std::array<LocationNames, 83> kLocations{{
    {VlessLocationNew::russia, "Russia"},
    {VlessLocationNew::turkey, "Turkey"},
    {VlessLocationNew::usa, "USA"},
    {VlessLocationNew::netherlands, "Netherlands"},
    {VlessLocationNew::austria, "Austria"},
    {VlessLocationNew::france, "France"},
    {VlessLocationNew::germany, "Germany"},
    {VlessLocationNew::armenia, "Armenia"},
    {VlessLocationNew::finland, "Finland"},
    {VlessLocationNew::sweden, "Sweden"},
    {VlessLocationNew::india, "India"},
    {VlessLocationNew::poland, "Poland"},
    {VlessLocationNew::ukraine, "Ukraine"},
    {VlessLocationNew::japan, "Japan"},
    {VlessLocationNew::switzerland, "Switzerland"},
    {VlessLocationNew::estonia, "Estonia"},
    {VlessLocationNew::italy, "Italy"},
    {VlessLocationNew::kazakhstan, "Kazakhstan"},
    {VlessLocationNew::latvia, "Latvia"},
    {VlessLocationNew::argentina, "Argentina"},
    {VlessLocationNew::norway, "Norway"},
    {VlessLocationNew::spain, "Spain"},
    {VlessLocationNew::brazil, "Brazil"},
    {VlessLocationNew::israel, "Israel"},
    {VlessLocationNew::singapore, "Singapore"},
    {VlessLocationNew::unitedKingdom, "United Kingdom"},
    {VlessLocationNew::canada, "Canada"},
    {VlessLocationNew::hongKong, "Hong Kong"},
    {VlessLocationNew::bulgaria, "Bulgaria"},
    {VlessLocationNew::albania, "Albania"},
    {VlessLocationNew::belgium, "Belgium"},
    {VlessLocationNew::lithuania, "Lithuania"},
    {VlessLocationNew::afghanistan, "Afghanistan"},
    {VlessLocationNew::algeria, "Algeria"},
    {VlessLocationNew::andorra, "Andorra"},
    {VlessLocationNew::angola, "Angola"},
    {VlessLocationNew::australia, "Australia"},
    {VlessLocationNew::azerbaijan, "Azerbaijan"},
    {VlessLocationNew::bangladesh, "Bangladesh"},
    {VlessLocationNew::belarus, "Belarus"},
    {VlessLocationNew::denmark, "Denmark"},
    {VlessLocationNew::georgia, "Georgia"},
    {VlessLocationNew::greece, "Greece"},
    {VlessLocationNew::kyrgyzstan, "Kyrgyzstan"},
    {VlessLocationNew::mexico, "Mexico"},
    {VlessLocationNew::moldova, "Moldova"},
    {VlessLocationNew::romania, "Romania"},
    {VlessLocationNew::serbia, "Serbia"},
    {VlessLocationNew::croatia, "Croatia"},
    {VlessLocationNew::southKorea, "South Korea"},
    {VlessLocationNew::thailand, "Thailand"},
    {VlessLocationNew::uae, "UAE"},
    {VlessLocationNew::slovakia, "Slovakia"},
    {VlessLocationNew::slovenia, "Slovenia"},
    {VlessLocationNew::luxembourg, "Luxembourg"},
    {VlessLocationNew::portugal, "Portugal"},
    {VlessLocationNew::ireland, "Ireland"},
    {VlessLocationNew::southAfrica, "South Africa"},
    {VlessLocationNew::belize, "Belize"},
    {VlessLocationNew::chile, "Chile"},
    {VlessLocationNew::china, "China"},
    {VlessLocationNew::colombia, "Colombia"},
    {VlessLocationNew::cyprus, "Cyprus"},
    {VlessLocationNew::czechRepublic, "Czech"},
    {VlessLocationNew::ecuador, "Ecuador"},
    {VlessLocationNew::hungary, "Hungary"},
    {VlessLocationNew::iceland, "Iceland"},
    {VlessLocationNew::indonesia, "Indonesia"},
    {VlessLocationNew::liechtenstein, "Liechtenstein"},
    {VlessLocationNew::malaysia, "Malaysia"},
    {VlessLocationNew::malta, "Malta"},
    {VlessLocationNew::monaco, "Monaco"},
    {VlessLocationNew::montenegro, "Montenegro"},
    {VlessLocationNew::newZealand, "New Zealand"},
    {VlessLocationNew::pakistan, "Pakistan"},
    {VlessLocationNew::panama, "Panama"},
    {VlessLocationNew::peru, "Peru"},
    {VlessLocationNew::philippines, "Philippines"},
    {VlessLocationNew::qatar, "Qatar"},
    {VlessLocationNew::sanMarino, "San Marino"},
    {VlessLocationNew::tajikistan, "Tajikistan"},
    {VlessLocationNew::uzbekistan, "Uzbekistan"},
    {VlessLocationNew::vietnam, "Vietnam"},
}};

// The table is indexed by the enumeration's value; a misordered entry fails the build.
constexpr bool tableInEnumOrder() {
    // Runs at compile time: each row's enumerator must equal its position, so countryName can
    // index the table directly by enum value.
    for (std::size_t i = 0; i < kLocations.size(); ++i)
        if (static_cast<std::size_t>(kLocations[i].value) != i)
            return false;
    return true;
}
static_assert(tableInEnumOrder());
// Together with the order check, the last enumerator closes the table, so every enumerator has
// exactly one row.
static_assert(static_cast<std::size_t>(VlessLocationNew::vietnam) + 1 == kLocations.size());

// Picture file stem: the country name without spaces, e.g. unitedKingdom gives "UnitedKingdom" and
// so "assets/flags/UnitedKingdom.webp"; only Malta uses a different stem.
QString pictureName(VlessLocationNew location) {
    if (location == VlessLocationNew::malta)
        return QStringLiteral("MaltaFix");
    return countryName(location).remove(QLatin1Char(' '));
}

// A parsed value as a log line shows it: "null" when absent, never with the user id.
QString shown(const QString& link, const std::optional<QString>& value) {
    // The user id is read from link, not from value, so it is masked wherever it shows up inside
    // the value.
    return value ? VlessStatic::hideUserId(link, *value) : QStringLiteral("null");
}

// The parsers take the first match of the link format's expressions, each of the form
// "(?<=name)(.*?)(?=end)" and found by a linear scan with the same result (link_scan.h).
// (?<=vless://)(.*?)(?=@)
std::optional<QString> uuidOf(const QString& link) {
    return linkscan::lazyBetween(link, u"vless://", u"@");
}

const QRegularExpression& digitsExpression() {
    // Built once and reused; getTitle takes its first match, the first run of digits anywhere in
    // the fragment.
    static const QRegularExpression expression(QStringLiteral(R"(\d+)"));
    return expression;
}

const QRegularExpression& decimalExpression() {
    // \A and \z anchor the whole text, so "443" matches while "443/tcp" and an empty port do not.
    static const QRegularExpression expression(QStringLiteral(R"(\A[+-]?[0-9]+\z)"));
    return expression;
}

} // namespace

const QList<VlessLocationNew>& allVlessLocations() {
    // Filled once on the first call, in table order, which the static_asserts tie to enum order.
    static const QList<VlessLocationNew> all = [] {
        QList<VlessLocationNew> list;
        for (const auto& entry : kLocations)
            list << entry.value;
        return list;
    }();
    return all;
}

QString countryName(VlessLocationNew location) {
    const auto index = static_cast<std::size_t>(location);
    // A value outside the table, such as one cast from a larger integer, gives an empty string
    // instead of reading past the array.
    return index < kLocations.size() ? QString::fromLatin1(kLocations[index].name) : QString();
}

QString flagPath(VlessLocationNew location) {
    return QStringLiteral("assets/flags/") + pictureName(location) + QStringLiteral(".webp");
}

QString flagCirclePath(VlessLocationNew location) {
    return QStringLiteral("assets/flags_circle/") + pictureName(location) + QStringLiteral(".webp");
}

QString VlessStatic::linkForLog(const QString& link) {
    // Only the part from the first "@" on is kept, and it still goes through hideUserId because
    // the id can recur later in the link; without "@" the whole link is masked instead.
    const qsizetype at = link.indexOf(QLatin1Char('@'));
    return hideUserId(link, at < 0 ? link : link.mid(at));
}

QString VlessStatic::hideUserId(const QString& link, QString text) {
    // In a malformed link a parameter name may come before the user id, so that a parameter's
    // value or the rest of the link holds it; it is cut out of every log line all the same.
    const std::optional<QString> id = uuidOf(link);
    // An absent or empty id leaves text unchanged.
    if (id && !id->isEmpty())
        text.replace(*id, QStringLiteral("***"));
    return text;
}

QString VlessStatic::fragment() const {
    // "...#Germany 2" gives "Germany 2"; with no "#" the whole link serves as the fragment, so
    // names in the link body can match.
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    return hash < 0 ? link : link.mid(hash + 1);
}

VlessStatic::VlessStatic(QString linkText, std::weak_ptr<VpnKey> key)
    : vpnKey(std::move(key)), link(std::move(linkText)) {}

void VlessStatic::getUuid() {
    // The user id is the link's credential: it is stored, never logged.
    uuid = uuidOf(link);
}

void VlessStatic::getServerName() {
    // (?<=sni=)(.*?)(?=&)
    serverName = linkscan::lazyBetween(link, u"sni=", u"&");
    Log::log(QStringLiteral("serverName: ") + shown(link, serverName));
    // The owning key's sni is set only while that key still exists and has none yet, so an sni
    // read from storage or set by an earlier location is kept; an absent serverName leaves it
    // unset.
    if (auto key = vpnKey.lock(); key && !key->sni)
        key->sni = serverName;
}

// The value ends only at "&", so a value with no later "&" on its line is not found.
void VlessStatic::getPublicKey() {
    // (?<=pbk=)(.*?)(?=&)
    publicKey = linkscan::lazyBetween(link, u"pbk=", u"&");
    Log::log(QStringLiteral("publicKey: ") + shown(link, publicKey));
}

void VlessStatic::getShortId() {
    // (?<=sid=)(.*?)(?=&)
    shortId = linkscan::lazyBetween(link, u"sid=", u"&");
    Log::log(QStringLiteral("shortId: ") + shown(link, shortId));
}

// Unlike sni, pbk and sid, the value may also end at "#", so a last parameter just before the
// fragment is still found.
void VlessStatic::getFingerprint() {
    // (?<=fp=)(.*?)(?=[&#])
    fingerprint = linkscan::lazyBetween(link, u"fp=", u"&#");
    Log::log(QStringLiteral("fingerprint: ") + shown(link, fingerprint));
}

void VlessStatic::getFlow() {
    // (?<=flow=)(.*?)(?=[&#])
    flow = linkscan::lazyBetween(link, u"flow=", u"&#");
    Log::log(QStringLiteral("flow: ") + shown(link, flow));
}

void VlessStatic::getAddressPort() {
    const QString prefix = QStringLiteral("Vless key: ") + linkForLog(link);
    // (?<=@)(.*?)(?=\?)
    const std::optional<QString> addressPort = linkscan::lazyBetween(link, u"@", u"?");
    Log::log(prefix + QStringLiteral(": get address port: addressPort == ") +
             shown(link, addressPort));
    if (!addressPort)
        return;
    const qsizetype colon = addressPort->indexOf(QLatin1Char(':'));
    if (colon < 0) {
        Log::log(prefix + QStringLiteral(": get address port error: ") +
                 QStringLiteral("no \":\" between the host and the port") + QStringLiteral("."));
        return;
    }
    server = addressPort->left(colon);
    Log::log(prefix + QStringLiteral(": get address port: address = ") + hideUserId(link, *server));
    const QString portText = addressPort->mid(colon + 1);
    // Cleared first so a port that fails either check leaves serverPort empty rather than holding
    // a previous value.
    serverPort.reset();
    // The expression rejects non-digits and toInt's ok rejects values beyond int: "99999999999"
    // matches yet leaves serverPort empty. A leading sign passes both checks.
    if (decimalExpression().match(portText).hasMatch()) {
        bool ok = false;
        const int port = portText.toInt(&ok);
        if (ok)
            serverPort = port;
    }
    Log::log(prefix + QStringLiteral(": get address port: port = ") +
             (serverPort ? QString::number(*serverPort) : QStringLiteral("null")));
}

void VlessStatic::getLocation() {
    const QString text = fragment();
    // The first row in table order whose name appears in the fragment wins, case-sensitively:
    // "Russia via USA" gives russia because russia precedes usa. No match leaves location as it
    // was.
    for (const auto& entry : kLocations) {
        if (text.contains(QLatin1String(entry.name))) {
            location = entry.value;
            return;
        }
    }
}

void VlessStatic::getTitle() {
    const QString text = fragment();
    // Relies on getLocation having run: without a location the raw fragment becomes the title.
    if (!location) {
        title = text;
        return;
    }
    // Only the first digit run is kept: "Germany-3 fast 10G" gives "Germany 3".
    const QRegularExpressionMatch digits = digitsExpression().match(text);
    title = digits.hasMatch() ? countryName(*location) + QLatin1Char(' ') + digits.captured(0)
                              : countryName(*location);
}

void VlessStatic::parseConnectionParams() {
    getUuid();
    getServerName();
    getPublicKey();
    getShortId();
    getFingerprint();
    getFlow();
}

} // namespace orvik
