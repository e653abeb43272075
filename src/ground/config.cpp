/*
 * Config keeps one process-wide JSON object built from the built-in defaults, with the top-level
 * members of an optional file named by ORVIK_CONFIG merged over them. Every reader and writer
 * loads lazily on its first call. Problems met along the way gather in a list that each load()
 * clears. After a load, a set() of "extraCaCertificates", or a replaceAll() that changes that
 * member, the extra certificate authorities are added to the toolkit's default TLS configuration.
 */
#include "ground/config.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

// The resources live in the static core library, so they are registered by hand.
static void initCoreResources() {
    Q_INIT_RESOURCE(resources);
}

namespace orvik {
namespace {

QStringList& errors() {
    static QStringList list;
    return list;
}

bool& loaded() {
    static bool flag = false;
    return flag;
}

// Any failure yields an empty object, so merging goes on and the file's problem only shows up in
// loadErrors().
nlohmann::json readJsonFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        errors() << QStringLiteral("Cannot read configuration file %1: %2")
                        .arg(path, file.errorString());
        return nlohmann::json::object();
    }
    // With exceptions off, bad syntax gives a discarded value rather than throwing. The object
    // check below rejects that as well as valid JSON that is not an object, such as an array.
    auto parsed = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (!parsed.is_object()) {
        errors() << QStringLiteral("Configuration file %1 is not a JSON object").arg(path);
        return nlohmann::json::object();
    }
    return parsed;
}

} // namespace

nlohmann::json& Config::values() {
    static nlohmann::json json = nlohmann::json::object();
    return json;
}

// load() replaces every value, so anything put in with set() before it is lost.
void Config::load() {
    errors().clear();
    initCoreResources();
    auto merged = readJsonFile(QStringLiteral(":/config/defaults.json"));
    // Example of the merge: defaults {"a":1,"b":{"x":1}} and override {"b":{"y":2}} give
    // {"a":1,"b":{"y":2}}, because nested objects are replaced whole.
    const QString overridePath = qEnvironmentVariable("ORVIK_CONFIG");
    if (!overridePath.isEmpty())
        merged.update(readJsonFile(overridePath));
    values() = merged;
    // This must come before applyCertificates(), which reads through value(); that would otherwise
    // call load() again without end.
    loaded() = true;
    applyCertificates();
}

void Config::set(const std::string& key, const nlohmann::json& value) {
    // Loading first keeps a later lazy load from wiping the value set here.
    if (!loaded())
        load();
    values()[key] = value;
    if (key == "extraCaCertificates")
        applyCertificates();
}

void Config::applyCertificates() {
    // Without extra authorities the toolkit's default stays as it is: the system's authorities
    // are looked up when a connection needs one, instead of every one of them being read and
    // kept at start.
    static bool extended = false;
    // Once extended, every later call rebuilds the set, so emptying the list goes back to the
    // system authorities alone.
    if (stringList("extraCaCertificates").isEmpty() && !extended)
        return;
    extended = true;
    // Certificate checks stay on; extra authorities are only added to the trusted set.
    auto tls = QSslConfiguration::defaultConfiguration();
    // The set starts from the system authorities on every call, so earlier extras do not pile up.
    auto authorities = QSslConfiguration::systemCaCertificates();
    for (const QString& path : stringList("extraCaCertificates")) {
        const auto certificates = QSslCertificate::fromPath(path, QSsl::Pem);
        // A file with no certificate is recorded and skipped; adding its empty list changes
        // nothing.
        if (certificates.isEmpty())
            errors() << QStringLiteral("No certificate in %1").arg(path);
        authorities += certificates;
    }
    tls.setCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(tls);
}

nlohmann::json Config::all() {
    if (!loaded())
        load();
    return values();
}

void Config::replaceAll(nlohmann::json replacement) {
    if (!loaded())
        load();
    // A member missing on either side counts as null, so two configurations that both lack it
    // cause no TLS work.
    const bool certificatesChanged = replacement.value("extraCaCertificates", nlohmann::json()) !=
                                     values().value("extraCaCertificates", nlohmann::json());
    values() = std::move(replacement);
    if (certificatesChanged)
        applyCertificates();
}

// The returned reference points into the store, or at a shared null for a missing key; a later
// load() or replaceAll() replaces what it points into.
const nlohmann::json& Config::value(const std::string& key) {
    if (!loaded())
        load();
    static const nlohmann::json null;
    auto it = values().find(key);
    return it == values().end() ? null : *it;
}

QString Config::string(const std::string& key) {
    const auto& v = value(key);
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

// Items that are not strings are skipped, so ["a",1,"b"] gives "a","b"; any other type gives an
// empty list.
QStringList Config::stringList(const std::string& key) {
    QStringList list;
    const auto& v = value(key);
    if (v.is_array())
        for (const auto& item : v)
            if (item.is_string())
                list << QString::fromStdString(item.get<std::string>());
    return list;
}

int Config::integer(const std::string& key, int fallback) {
    const auto& v = value(key);
    // Only a JSON integer counts: a file value of 3.0 parses as a float and yields fallback.
    return v.is_number_integer() ? v.get<int>() : fallback;
}

QStringList Config::loadErrors() {
    return errors();
}

} // namespace orvik
