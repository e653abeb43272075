#include "states/app_state.h"

#include "engine/dll.h"
#include "engine/firewall_state.h"
#include "engine/net_adapters.h"
#include "ground/coro.h"
#include "ground/dialogs.h"
#include "ground/log.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace orvik {
namespace {

// Several changes of the store's file in a row (a write is a new file and a rename) are taken
// in once.
constexpr int kStoreSettleMs = 150;

void console(const QString& text) {
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}

} // namespace

AppState::AppState(QObject* parent, bool ownsTunnel)
    : QObject(parent), api(new Api(this)), ownsTunnel_(ownsTunnel),
      tunnel_(new Tunnel(
          vpnKeys, ownsTunnel,
          [this] {
              return TunnelSettings{connectMode, isDnsHidden};
          },
          this)) {
    // A disconnect is announced to every screen; a connect step or a check only to the cards
    // (through the tunnel's statusChanged).
    QObject::connect(tunnel_, &Tunnel::disconnected, this, &AppState::changed);
    if (ownsTunnel_)
        fixOldError();
    watchStore();
    // The loads begin on the event loop, after one announcement of the fresh state.
    QTimer::singleShot(0, this, [this] {
        emit changed();
        fireAndForget(loadAll(), "loading the stored settings");
    });
}

AppState::~AppState() = default;

QCoro::Task<> AppState::loadAll() {
    const ResumeGuard guard(this);
    // Started together; none waits for another.
    auto mode = initConnectMode();
    auto dns = initIsDnsHidden();
    auto snis = getAllowedSnis();
    auto locale = initLocale();
    auto keysLoad = getVpnKeys();
    auto sort = initVlessSortType();
    co_await mode;
    co_await dns;
    co_await snis;
    co_await locale;
    co_await keysLoad;
    co_await sort;
    if (!guard.gone())
        emit loaded();
}

QCoro::Task<> AppState::getVpnKeys() {
    try {
        auto stored = std::make_shared<VpnKeyList>(keyStore_.readVpnKeys());
        vpnKeys.set(stored);
        // A store that had to be set aside to open: the user should know where the keys went.
        const QString notice = Preferences::problem();
        if (!notice.isEmpty()) {
            console(QStringLiteral("Settings: ") + notice);
            dialogs().showErrorDialog(QStringLiteral("Settings: ") + notice);
        }
    } catch (const std::exception& error) {
        const QString text = QStringLiteral("The stored keys cannot be read: ") +
                             QString::fromStdString(error.what());
        console(QStringLiteral("Read keys error: ") + QString::fromStdString(error.what()));
        dialogs().showErrorDialog(text);
    }
    co_return;
}

void AppState::watchStore() {
    const QString folder = Preferences::storeFolder();
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return;
    storeWatcher_ = new QFileSystemWatcher(this);
    storeSettle_ = new QTimer(this);
    storeSettle_->setSingleShot(true);
    storeSettle_->setInterval(kStoreSettleMs);
    // A write replaces the file (a new file renamed over the old), which the folder's watch
    // sees; the file's own watch sees a writer that changes it in place, and is set again
    // after every replacement.
    const QString file = folder + QLatin1Char('/') + QLatin1String(SettingsStore::kFileName);
    auto changed = [this, file] {
        if (QFileInfo::exists(file) && !storeWatcher_->files().contains(file))
            storeWatcher_->addPath(file);
        storeSettle_->start();
    };
    QObject::connect(storeWatcher_, &QFileSystemWatcher::directoryChanged, this, changed);
    QObject::connect(storeWatcher_, &QFileSystemWatcher::fileChanged, this, changed);
    QObject::connect(storeSettle_, &QTimer::timeout, this, &AppState::reloadVpnKeys);
    storeWatcher_->addPath(folder);
    if (QFileInfo::exists(file))
        storeWatcher_->addPath(file);
}

void AppState::reloadVpnKeys() {
    Preferences::refresh();
    const std::vector<std::string> seen = keyStore_.storedTexts().value_or(StoredTexts());
    VpnKeyList stored;
    try {
        stored = keyStore_.readVpnKeys();
    } catch (const std::exception&) {
        return; // said when the keys were loaded; the list shown stays
    }
    // Only a stored list other than the one this state last loaded or wrote is taken in.
    if (keyTexts(stored) == seen)
        return;
    adoptStoredKeys(stored, seen);
}

void AppState::adoptStoredKeys(const VpnKeyList& stored, const StoredTexts& seenBefore,
                               bool dropLocalChanges) {
    const StoredTexts storedTexts = keyTexts(stored);
    // A key's members as this state last saw them stored, by title and access string.
    const auto seenMembers = [&seenBefore](const VpnKey& key) {
        for (const std::string& text : seenBefore) {
            auto json = nlohmann::ordered_json::parse(text, nullptr, false);
            if (json.is_object() && json.value("title", std::string()) == key.title.toStdString() &&
                json.value("access", std::string()) == key.access.toStdString())
                return json;
        }
        return nlohmann::ordered_json();
    };
    const VpnKeyList& current = keys();
    const std::vector<std::string> currentTexts = keyTexts(current);
    std::vector<bool> used(currentTexts.size(), false);
    auto next = std::make_shared<VpnKeyList>();
    for (qsizetype j = 0; j < stored.size(); ++j) {
        const auto& key = stored[j];
        const std::string& text = storedTexts[size_t(j)];
        // The same key as before, else the same title and access string with other stored
        // members (changed here or by another process): a connected key stays the object that
        // is connected, and takes the members another process changed (or, with
        // dropLocalChanges, every stored member).
        std::shared_ptr<VpnKey> kept = key;
        for (int pass = 0; pass < 2 && kept == key; ++pass)
            for (size_t i = 0; i < currentTexts.size(); ++i) {
                const auto& candidate = current[qsizetype(i)];
                if (!used[i] && (pass == 0 ? currentTexts[i] == text
                                           : candidate->title == key->title &&
                                                 candidate->access == key->access)) {
                    used[i] = true;
                    kept = candidate;
                    if (pass == 1)
                        takeStoredMembers(*kept, *key,
                                          dropLocalChanges ? nlohmann::ordered_json()
                                                           : seenMembers(*key));
                    break;
                }
            }
        next->append(kept);
    }
    // The running tunnel's key is no longer stored: the tunnel is ended, so that no tunnel runs
    // without a card that shows it and can end it.
    std::vector<std::shared_ptr<VpnKey>> tunnelKeysGone;
    for (size_t i = 0; i < used.size(); ++i)
        if (!used[i] && current[qsizetype(i)]->status != ConnectStatus::disconnected)
            tunnelKeysGone.push_back(current[qsizetype(i)]);
    if (*next != current) {
        vpnKeys.set(next);
        emit changed();
    }
    if (!tunnelKeysGone.empty()) {
        Log::log(QStringLiteral("The connected key is no longer stored (removed by another "
                                "program), the connection is ended"));
        // The key is out of the list that the disconnect walks.
        for (const auto& key : tunnelKeysGone)
            key->status = ConnectStatus::disconnected;
        disconnect();
    }
}

void AppState::takeStoredMembers(VpnKey& key, const VpnKey& stored,
                                 const nlohmann::ordered_json& seen) {
    const nlohmann::ordered_json now = stored.toJson();
    // Without what was seen before, every member is taken.
    const auto changed = [&](const char* member) {
        return !seen.is_object() || !seen.contains(member) || seen[member] != now[member];
    };
    if (changed("sni"))
        key.sni = stored.sni;
    if (changed("initIsAuto")) {
        key.initIsAuto = stored.initIsAuto;
        key.isAuto().set(stored.initIsAuto == QStringLiteral("true"));
    }
    if (!changed("initCurrentVlessStaticTitle"))
        return;
    key.initCurrentVlessStaticTitle = stored.initCurrentVlessStaticTitle;
    if (!key.vlessStatics)
        return;
    std::shared_ptr<VlessStatic> chosen;
    for (const auto& location : *key.vlessStatics)
        if (location->title && location->title == stored.initCurrentVlessStaticTitle) {
            chosen = location;
            break;
        }
    key.currentVlessStatic.set(chosen);
}

void AppState::updateVpnKeys() {
    auto list = vpnKeys.value();
    vpnKeys.set(std::make_shared<VpnKeyList>());
    vpnKeys.set(list);
    const StoredTexts seen = keyStore_.storedTexts().value_or(StoredTexts());
    const Result<> written = keyStore_.writeVpnKeys(*list);
    if (written.ok()) {
        // The list stored may hold keys another process stored meanwhile: they are taken in at
        // once, so that the next write does not count them as removed here.
        if (const auto stored = keyStore_.storedKeys())
            adoptStoredKeys(*stored, seen);
        return;
    }
    sayKeysNotWritten(written.error());
    // What is shown is what is stored: the change that was not written is taken back.
    Preferences::refresh();
    try {
        adoptStoredKeys(keyStore_.readVpnKeys(), {}, true);
    } catch (const std::exception&) {
        if (const auto stored = keyStore_.storedKeys())
            adoptStoredKeys(*stored, {}, true);
    }
}

bool AppState::storeVpnKeys(std::shared_ptr<VpnKeyList> next) {
    const StoredTexts seen = keyStore_.storedTexts().value_or(StoredTexts());
    const Result<> written = keyStore_.writeVpnKeys(*next);
    if (!written.ok()) {
        sayKeysNotWritten(written.error());
        return false;
    }
    vpnKeys.set(std::move(next));
    if (const auto stored = keyStore_.storedKeys())
        adoptStoredKeys(*stored, seen);
    return true;
}

void AppState::sayKeysNotWritten(const QString& why) {
    QString text = QString::fromUtf8(kKeysNotWritten);
    text[0] = text[0].toUpper();
    if (!why.isEmpty())
        text += QStringLiteral(": ") + why;
    Log::log(QStringLiteral("Keys write error: ") + why);
    dialogs().showErrorDialog(text);
}

void AppState::changeTab(int index) {
    tabIndex = index;
    emit tabChangeRequested(index);
    emit changed();
}

void AppState::changeLocale(const LocaleTable* table) {
    localeCustom.changeLocale(table);
    QString name;
    if (table == &localeCustom.russian() || table == &localeCustom.english())
        name = table->name;
    Preferences::writeLocale(name);
    emit changed();
}

void AppState::fixOldError() {
    // A connection document is left only by a run that was killed while connected; it holds
    // the server's credentials.
    QFile::remove(kConnectionDocument);
    try {
        Dll::deleteAutorun();
        Dll::cleanProxy();
    } catch (const std::exception& error) {
        console(QStringLiteral("Fix old error: ") + QString::fromStdString(error.what()));
    }
}

QCoro::Task<> AppState::initConnectMode() {
    connectMode = Preferences::readConnectMode();
    co_return;
}

QCoro::Task<> AppState::initIsDnsHidden() {
    isDnsHidden = Preferences::readDnsHidden();
    co_return;
}

QCoro::Task<> AppState::initLocale() {
    const auto stored = Preferences::readLocale();
    if (!stored)
        co_return;
    for (const LocaleTable* table : localeCustom.locales())
        if (table->name == *stored)
            localeCustom.changeLocale(table);
    emit changed();
}

QCoro::Task<> AppState::initVlessSortType() {
    sortType = Preferences::readVlessSortType();
    co_return;
}

QCoro::Task<> AppState::getAllowedSnis() {
    allowedSnis.clear();
    const ResumeGuard guard(this);
    const auto response = co_await api->getAllowedSni();
    if (guard.gone() || !response || response->statusCode != 200)
        co_return;
    try {
        response->appendTexts("snis", allowedSnis, ApiResponse::NonText::skip);
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("Error parse SNIs: ") + QString::fromUtf8(error.what()));
        co_return;
    }
    notifyListeners();
}

void AppState::disconnect(bool openTheWay) {
    tunnel_->disconnect();
#ifdef Q_OS_LINUX
    if (openTheWay && firewallstate::mayBeHeld()) {
        if (const Result<> stopped = firewallstate::stop(); !stopped)
            Log::log(QStringLiteral("The firewall table was not removed: ") + stopped.error());
        else
            Log::log(QStringLiteral("The firewall table was removed"));
    }
#endif
}

} // namespace orvik
