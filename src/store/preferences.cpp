#include "store/preferences.h"

#include "ground/log.h"
#include "platform/data_protection.h"
#include "store/key_merge.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <cstdio>
#include <set>
#include <vector>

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
    // Unbuffered: a write the disk refuses fails here, not later inside commit() (which would
    // then put the shortened file in place).
    if (!copy.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return {};
    copy.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (copy.write(content) != content.size() || !copy.commit())
        return {};
    return target;
}

} // namespace

QString connectModeName(ConnectMode mode) {
    return mode == ConnectMode::proxy ? QStringLiteral("proxy") : QStringLiteral("vpn");
}

QString sortTypeName(VlessSortType type) {
    return type == VlessSortType::byAlphabet ? QStringLiteral("byAlphabet")
                                             : QStringLiteral("byPing");
}

namespace {

// The file's document: an empty one when there is no file; throws as the constructor does.
nlohmann::ordered_json readDocument(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return nlohmann::ordered_json::object();
    QFile file(path);
    const auto unreadable = [&] {
        return SettingsUnreadableError("the settings file " + path.toStdString() +
                                       " cannot be read: " + file.errorString().toStdString());
    };
    if (!file.open(QIODevice::ReadOnly))
        throw unreadable();
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw unreadable();
    auto json = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    if (!json.is_object())
        throw PreferencesError("settings file is not a JSON object");
    return json;
}

} // namespace

SettingsStore::SettingsStore(QString folder) : folder_(std::move(folder)) {
    QDir().mkpath(folder_);
    document_ = readDocument(filePath());
}

bool SettingsStore::reload() {
    if (!problem_.isEmpty())
        return false;
    try {
        auto now = readDocument(filePath());
        if (now == document_)
            return false;
        document_ = std::move(now);
        return true;
    } catch (const PreferencesError& error) {
        // Caught again, and said, by the next write.
        Log::log(QStringLiteral("Settings reload error: ") + QString::fromUtf8(error.what()));
        return false;
    }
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

Result<> SettingsStore::set(const QString& key, const QString& value) {
    const std::string name = kPrefix + key.toStdString();
    const std::string text = value.toStdString();
    const Result<> written = update([&](nlohmann::ordered_json& document) {
        document[name] = text;
        return true;
    });
    // Later reads in this process see the value even when it could not be written.
    if (!written.ok() && problem_.isEmpty())
        document_[name] = text;
    return written;
}

Result<>
SettingsStore::update(const std::function<bool(nlohmann::ordered_json& document)>& change) {
    if (!problem_.isEmpty()) {
        return fail(QStringLiteral("Settings write refused: "), problem_);
    }
    QDir().mkpath(folder_);
    // Read, change and write as one step for every process of the user: a lock file beside
    // the store (a lock left by a process that died is taken over).
    QLockFile lock(filePath() + QStringLiteral(".lock"));
    if (!lock.tryLock(kLockWaitMs)) {
        return fail(QStringLiteral("Settings write error: "),
                    lock.error() == QLockFile::LockFailedError
                        ? QStringLiteral("the store is locked by another process")
                        : QStringLiteral("the store's lock file cannot be made"));
    }
    try {
        document_ = readDocument(filePath());
    } catch (const PreferencesError& error) {
        return fail(QStringLiteral("Settings write refused: "), QString::fromUtf8(error.what()));
    }
    // The store holds what the file holds: a change that cannot be written is not kept.
    nlohmann::ordered_json changed = document_;
    if (!change(changed))
        return Result<>::failure(QStringLiteral("the change was refused"));
    QSaveFile file(filePath());
    // Unbuffered: a write the disk refuses (a full disk) fails here. Buffered, the data would
    // only be written inside commit(), whose failure to write does not stop it from putting
    // the shortened file in place of the store.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return fail(QStringLiteral("Settings write error: "), file.errorString());
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray text = QByteArray::fromStdString(changed.dump());
    if (file.write(text) != text.size() || !file.commit()) {
        return fail(QStringLiteral("Settings write error: "), file.errorString());
    }
    document_ = std::move(changed);
    return Result<>();
}

Result<> SettingsStore::fail(const QString& step, const QString& why) {
    Log::log(step + why);
    return Result<>::failure(why);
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

bool Preferences::refresh() {
    return getInstance().reload();
}

QString Preferences::problem() {
    const QString why = getInstance().problem();
    return why.isEmpty() ? notice() : why;
}

void Preferences::reset() {
    instance().reset();
    notice().clear();
    protectorInstance().reset();
}

void Preferences::deleteFile() {
    QFile::remove(storeFolder() + QLatin1Char('/') + SettingsStore::kFileName);
}

std::vector<std::string> keyTexts(const VpnKeyList& keys) {
    std::vector<std::string> result;
    result.reserve(size_t(keys.size()));
    for (const auto& key : keys)
        result.push_back(key->toJson().dump());
    return result;
}

namespace {

// The keys of a stored "Vpn-keys" value. A value that cannot be read is kept aside (in a
// copy of the store's file) before anything can be written over it, and throws; held, when
// given, is then set when no copy could be kept (the value must not be written over).
VpnKeyList decodeKeys(const SettingsStore& store, const std::optional<QString>& stored,
                      bool* held = nullptr) {
    if (!stored)
        return {};
    auto unreadable = [&](const std::string& why) {
        const QString kept = setAside(store.filePath(), QStringLiteral("unreadable-keys"));
        if (held)
            *held = kept.isEmpty();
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
    for (const auto& element : json) {
        Result<std::shared_ptr<VpnKey>> key = VpnKey::fromJson(element);
        if (!key.ok())
            throw unreadable("stored keys cannot be decoded: " + key.error().toStdString());
        keys.append(std::move(key).value());
    }
    return keys;
}

} // namespace

VpnKeyList Preferences::readVpnKeys() {
    return KeyStore().readVpnKeys();
}

Result<> Preferences::writeVpnKeys(const VpnKeyList& keys) {
    return KeyStore().writeVpnKeys(keys);
}

VpnKeyList KeyStore::readVpnKeys() {
    auto& store = Preferences::getInstance();
    if (!store.problem().isEmpty())
        throw PreferencesError(store.problem().toStdString());
    VpnKeyList keys = decodeKeys(store, store.get(kVpnKeys));
    base_ = keyTexts(keys);
    return keys;
}

Result<> KeyStore::writeVpnKeys(const VpnKeyList& keys) {
    auto& store = Preferences::getInstance();
    if (!store.problem().isEmpty()) {
        Log::log(QStringLiteral("Keys write refused: ") + store.problem());
        return Result<>::failure(store.problem());
    }
    // Why the change below wrote nothing, when it says.
    QString refused;
    const std::vector<std::string> ours = keyTexts(keys);
    const std::string name = SettingsStore::kPrefix + kVpnKeys.toStdString();
    std::vector<std::string> merged;
    const Result<> written = store.update([&](nlohmann::ordered_json& document) {
        const auto it = document.find(name);
        std::optional<QString> stored;
        if (it != document.end() && it->is_string())
            stored = QString::fromStdString(it->get<std::string>());
        std::vector<std::string> theirs;
        bool known = true;
        bool held = false;
        try {
            theirs = keyTexts(decodeKeys(store, stored, &held));
        } catch (const PreferencesError& error) {
            if (held) {
                refused = QString::fromUtf8(error.what());
                Log::log(QStringLiteral("Keys write refused: ") + refused);
                return false;
            }
            known = false; // kept aside; this list takes its place
        }
        merged = mergeKeyLists(known && base_ ? *base_ : theirs, ours, theirs);
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& key : merged)
            array.push_back(nlohmann::ordered_json::parse(key));
        std::string error;
        auto protectedText = protector().protect(array.dump(), error);
        if (!protectedText) {
            // Never fall back to storing the keys in the clear.
            refused =
                QStringLiteral("the keys cannot be protected: ") + QString::fromStdString(error);
            Log::log(QStringLiteral("Keys protection error: ") + QString::fromStdString(error));
            return false;
        }
        document[name] = std::move(*protectedText);
        return true;
    });
    if (!written.ok())
        return Result<>::failure(refused.isEmpty() ? written.error() : refused);
    base_ = merged;
    return Result<>();
}

std::optional<VpnKeyList> KeyStore::storedKeys() const {
    if (!base_)
        return std::nullopt;
    VpnKeyList keys;
    for (const std::string& text : *base_)
        keys.append(VpnKey::fromJson(nlohmann::ordered_json::parse(text)).value());
    return keys;
}

int KeyStore::storedIndexOf(const VpnKey& key) const {
    if (!base_)
        return 0;
    const std::string text = key.toJson().dump();
    const auto& base = *base_;
    for (size_t i = base.size(); i > 0; --i)
        if (base[i - 1] == text)
            return int(i);
    return 0;
}

VlessSortType Preferences::readVlessSortType() {
    return getInstance().get(kSortType) == QStringLiteral("byAlphabet") ? VlessSortType::byAlphabet
                                                                        : VlessSortType::byPing;
}

bool Preferences::writeVlessSortType(VlessSortType type) {
    return getInstance().set(kSortType, sortTypeName(type)).ok();
}

ConnectMode Preferences::readConnectMode() {
    return getInstance().get(kConnectMode) == QStringLiteral("proxy") ? ConnectMode::proxy
                                                                      : ConnectMode::vpn;
}

bool Preferences::writeConnectMode(ConnectMode mode) {
    return getInstance().set(kConnectMode, connectModeName(mode)).ok();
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
    return getInstance()
        .set(kDnsHidden, hidden ? QStringLiteral("true") : QStringLiteral("false"))
        .ok();
}

std::optional<QString> Preferences::readLocale() {
    return getInstance().get(kLocale);
}

bool Preferences::writeLocale(const QString& name) {
    return getInstance().set(kLocale, name).ok();
}

} // namespace orvik
