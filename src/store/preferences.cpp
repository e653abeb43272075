#include "store/preferences.h"

#include "ground/log.h"
#include "platform/data_protection.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cstdio>

namespace orvik {
namespace {

std::unique_ptr<SettingsStore>& instance() {
    static std::unique_ptr<SettingsStore> store;
    return store;
}

// What the user must be told about how the store was opened.
QString& notice() {
    static QString text;
    return text;
}

std::unique_ptr<platform::DataProtector>& protectorInstance() {
    static std::unique_ptr<platform::DataProtector> protector;
    return protector;
}

// The key that protects the key list lives beside the store.
platform::DataProtector& protector() {
    auto& p = protectorInstance();
    if (!p)
        p = platform::makeDataProtector(Preferences::getInstance().folder().toStdString());
    return *p;
}

const QString kVpnKeys = QStringLiteral("Vpn-keys");
const QString kSortType = QStringLiteral("Vless-sorting-type");
const QString kConnectMode = QStringLiteral("Connecting-mode");
const QString kDnsHidden = QStringLiteral("dnsHidden");
const QString kLocale = QStringLiteral("orvik-locale");

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Keeps a copy of a file the client cannot use, so that nothing the user had is lost: one copy
// per distinct content ("<name>.<why>-<time>"), however often the same file is met again.
// Gives the copy's path, or nothing when no copy could be made.
QString setAside(const QString& path, const QString& why) {
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly))
        return {};
    const QByteArray content = source.readAll();
    if (source.error() != QFileDevice::NoError)
        return {};
    const QFileInfo info(path);
    const QDir folder = info.dir();
    const auto earlier = folder.entryInfoList(
        {info.fileName() + QLatin1Char('.') + why + QStringLiteral("-*")}, QDir::Files, QDir::Name);
    for (const QFileInfo& copy : earlier)
        if (copy.size() == content.size() && contentOf(copy.filePath()) == content)
            return copy.filePath();
    const QString target =
        path + QLatin1Char('.') + why + QLatin1Char('-') +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    QSaveFile copy(target);
    if (!copy.open(QIODevice::WriteOnly))
        return {};
    copy.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (copy.write(content) != content.size() || !copy.commit())
        return {};
    return target;
}

// Set when the stored key list could not be read and no copy of it could be kept: until the
// list reads again, it is not written over.
bool& keysHeld() {
    static bool held = false;
    return held;
}

} // namespace

QString connectModeName(ConnectMode mode) {
    return mode == ConnectMode::proxy ? QStringLiteral("proxy") : QStringLiteral("vpn");
}

QString sortTypeName(VlessSortType type) {
    return type == VlessSortType::byAlphabet ? QStringLiteral("byAlphabet")
                                             : QStringLiteral("byPing");
}

SettingsStore::SettingsStore(QString folder) : folder_(std::move(folder)) {
    QDir().mkpath(folder_);
    const QFileInfo info(filePath());
    if (!info.exists() && !info.isSymLink())
        return;
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        throw SettingsUnreadableError("the settings file " + filePath().toStdString() +
                                      " cannot be read: " + file.errorString().toStdString());
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw SettingsUnreadableError("the settings file " + filePath().toStdString() +
                                      " cannot be read: " + file.errorString().toStdString());
    auto json = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    if (!json.is_object())
        throw PreferencesError("settings file is not a JSON object");
    document_ = std::move(json);
}

SettingsStore::SettingsStore(QString folder, QString why)
    : folder_(std::move(folder)), problem_(std::move(why)) {}

QString SettingsStore::filePath() const {
    return folder_ + QLatin1Char('/') + kFileName;
}

std::optional<QString> SettingsStore::get(const QString& key) const {
    if (!problem_.isEmpty())
        return std::nullopt;
    const auto it = document_.find(kPrefix + key.toStdString());
    if (it == document_.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

bool SettingsStore::set(const QString& key, const QString& value) {
    if (!problem_.isEmpty()) {
        Log::log(QStringLiteral("Settings write refused: ") + problem_);
        return false;
    }
    document_[kPrefix + key.toStdString()] = value.toStdString();
    QDir().mkpath(folder_);
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly)) {
        Log::log(QStringLiteral("Settings write error: ") + file.errorString());
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QByteArray::fromStdString(document_.dump()));
    if (!file.commit()) {
        Log::log(QStringLiteral("Settings write error: ") + file.errorString());
        return false;
    }
    return true;
}

QString Preferences::storeFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

SettingsStore& Preferences::getInstance() {
    auto& store = instance();
    if (store)
        return *store;
    const QString folder = storeFolder();
    const QString path = folder + QLatin1Char('/') + SettingsStore::kFileName;
    auto unusable = [&](const QString& why) {
        Log::log(QStringLiteral("Settings store cannot be used: ") + why);
        store = std::make_unique<SettingsStore>(folder, why);
    };
    try {
        store = std::make_unique<SettingsStore>(folder);
    } catch (const SettingsUnreadableError& error) {
        // Never delete what could not even be read: it may hold every key the user has.
        unusable(QString::fromStdString(error.what()));
    } catch (const PreferencesError& error) {
        const QString kept = setAside(path, QStringLiteral("broken"));
        if (kept.isEmpty()) {
            unusable(QStringLiteral("the settings file ") + path +
                     QStringLiteral(" is not valid and cannot be kept aside, so it is left as "
                                    "it is"));
            return *store;
        }
        Log::log(QStringLiteral("Settings file cannot be opened (%1), kept as %2, starting empty")
                     .arg(QString::fromStdString(error.what()), kept));
        deleteFile();
        try {
            store = std::make_unique<SettingsStore>(folder);
            notice() = QStringLiteral("the settings file was not valid; it is kept as ") + kept +
                       QStringLiteral(" and the client starts without stored keys");
        } catch (const PreferencesError& again) {
            unusable(QString::fromStdString(again.what()));
        }
    }
    return *store;
}

QString Preferences::problem() {
    const QString why = getInstance().problem();
    return why.isEmpty() ? notice() : why;
}

void Preferences::reset() {
    instance().reset();
    notice().clear();
    keysHeld() = false;
    protectorInstance().reset();
}

void Preferences::deleteFile() {
    QFile::remove(storeFolder() + QLatin1Char('/') + SettingsStore::kFileName);
}

VpnKeyList Preferences::readVpnKeys() {
    auto& store = getInstance();
    if (!store.problem().isEmpty())
        throw PreferencesError(store.problem().toStdString());
    const auto stored = store.get(kVpnKeys);
    if (!stored) {
        keysHeld() = false;
        return {};
    }
    // A list that cannot be read is kept aside before anything can be written over it.
    auto unreadable = [&](const std::string& why) {
        const QString kept = setAside(store.filePath(), QStringLiteral("unreadable-keys"));
        keysHeld() = kept.isEmpty();
        return PreferencesError(why + (kept.isEmpty() ? std::string(" (no copy could be kept)")
                                                      : " (kept as " + kept.toStdString() + ")"));
    };
    std::string text = stored->toStdString();
    if (stored->startsWith(QLatin1String(platform::kProtectedPrefix))) {
        std::string error;
        auto plain = protector().unprotect(text, error);
        if (!plain)
            throw unreadable("stored keys cannot be read: " + error);
        text = std::move(*plain);
    }
    auto json = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!json.is_array())
        throw unreadable("stored keys are not a JSON array");
    VpnKeyList keys;
    try {
        for (const auto& element : json)
            keys.append(VpnKey::fromJson(element));
    } catch (const std::exception& error) {
        throw unreadable(std::string("stored keys cannot be decoded: ") + error.what());
    }
    keysHeld() = false;
    return keys;
}

bool Preferences::writeVpnKeys(const VpnKeyList& keys) {
    if (!getInstance().problem().isEmpty()) {
        Log::log(QStringLiteral("Keys write refused: ") + getInstance().problem());
        return false;
    }
    if (keysHeld()) {
        Log::log(QStringLiteral("Keys write refused: the stored keys cannot be read and no copy "
                                "of them could be kept"));
        return false;
    }
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& key : keys)
        array.push_back(key->toJson());
    std::string error;
    auto protectedText = protector().protect(array.dump(), error);
    if (!protectedText) {
        // Never fall back to storing the keys in the clear.
        Log::log(QStringLiteral("Keys protection error: ") + QString::fromStdString(error));
        return false;
    }
    return getInstance().set(kVpnKeys, QString::fromStdString(*protectedText));
}

VlessSortType Preferences::readVlessSortType() {
    return getInstance().get(kSortType) == QStringLiteral("byAlphabet") ? VlessSortType::byAlphabet
                                                                        : VlessSortType::byPing;
}

bool Preferences::writeVlessSortType(VlessSortType type) {
    return getInstance().set(kSortType, sortTypeName(type));
}

ConnectMode Preferences::readConnectMode() {
    return getInstance().get(kConnectMode) == QStringLiteral("proxy") ? ConnectMode::proxy
                                                                      : ConnectMode::vpn;
}

bool Preferences::writeConnectMode(ConnectMode mode) {
    return getInstance().set(kConnectMode, connectModeName(mode));
}

bool Preferences::readDnsHidden() {
    const auto stored = getInstance().get(kDnsHidden);
    if (!stored) {
        writeDnsHidden(true);
        return true;
    }
    return *stored == QStringLiteral("true");
}

bool Preferences::writeDnsHidden(bool hidden) {
    return getInstance().set(kDnsHidden, hidden ? QStringLiteral("true") : QStringLiteral("false"));
}

std::optional<QString> Preferences::readLocale() {
    return getInstance().get(kLocale);
}

bool Preferences::writeLocale(const QString& name) {
    return getInstance().set(kLocale, name);
}

} // namespace orvik
