// orvik-vpn-cli: the client's core without a window, for headless use and support. Works on
// the same key store as the window client.
#include "engine/dll.h"
#include "engine/engine_in_use.h"
#include "engine/firewall_state.h"
#include "engine/get_config.h"
#include "engine/network_watch.h"
#include "ground/config.h"
#include "ground/coro.h"
#include "ground/dialogs.h"
#include "ground/log.h"
#include "ground/stop_signals.h"
#include "keys/vpn_key.h"
#include "latency/location_choice.h"
#include "latency/ping.h"
#include "platform/runtime_folder.h"
#include "states/app_state.h"
#include "states/key_card_new_state.h"
#include "store/preferences.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace orvik;
using Json = nlohmann::ordered_json;

namespace {

struct Options {
    bool json = false;
    bool yes = false;
    bool ping = false;
    bool autoChoice = false;
    std::optional<QString> location;
    std::optional<ConnectMode> mode;
    bool engine = false;
    bool allowLan = false;
    QStringList args;
};

// Characters a terminal would act on instead of showing (escape sequences, line breaks, C1
// controls, direction overrides) in a visible, inert form: "\x1B", "\u202E".
bool actsOnTerminal(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

QString escaped(const QString& text, bool keepTabs) {
    QString shown;
    shown.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (!actsOnTerminal(c) || (keepTabs && c == u'\t'))
            shown += ch;
        else if (c < 0x100)
            shown += QStringLiteral("\\x") +
                     QString::number(int(c), 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else
            shown += QStringLiteral("\\u") +
                     QString::number(int(c), 16).toUpper().rightJustified(4, QLatin1Char('0'));
    }
    return shown;
}

// Text from a key, a subscription or the command line, for one field of a line.
QString shown(const QString& text) {
    return escaped(text, false);
}

// JSON with every character outside ASCII written as an escape, so nothing in it reaches the
// terminal as a control (DEL included).
QString jsonText(const Json& json) {
    QString text = QString::fromStdString(json.dump(-1, ' ', true));
    text.replace(QChar(0x7f), QStringLiteral("\\u007f"));
    return text;
}

void out(const QString& text) {
    std::fputs(escaped(text, true).toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void err(const QString& text) {
    std::fputs(("orvik-vpn-cli: " + escaped(text, true)).toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
}

QString kindName(VpnKeyType type) {
    switch (type) {
    case VpnKeyType::outlineStatic:
        return QStringLiteral("outlineStatic");
    case VpnKeyType::outlineDynamic:
        return QStringLiteral("outlineDynamic");
    case VpnKeyType::vless:
        return QStringLiteral("vless");
    case VpnKeyType::errorType:
        break;
    }
    return QStringLiteral("errorType");
}

QString statusName(ConnectStatus status) {
    switch (status) {
    case ConnectStatus::processing:
        return QStringLiteral("processing");
    case ConnectStatus::connected:
        return QStringLiteral("connected");
    case ConnectStatus::disconnected:
        break;
    }
    return QStringLiteral("disconnected");
}

// Errors go to standard error; the foreign-key question is answered by --yes.
class CliDialogs final : public Dialogs {
public:
    explicit CliDialogs(bool yes) : yes_(yes) {}
    void showErrorDialog(const QString& errorText) override { err(errorText); }
    QCoro::Task<std::optional<bool>> showAlienKeyDialog() override {
        if (!yes_)
            err(QStringLiteral("this key does not belong to the service; repeat with --yes to "
                               "use it anyway"));
        co_return yes_;
    }
    QCoro::Task<std::optional<bool>> showChangeConnectedKeyDialog() override { co_return false; }

private:
    bool yes_;
};

constexpr int kStaleDocumentSeconds = 60;

// Ctrl-C and SIGTERM reach the event loop through a socket pair.

std::shared_ptr<VpnKey> findKey(const VpnKeyList& keys, const QString& name) {
    bool isIndex = false;
    const int index = name.toInt(&isIndex);
    if (isIndex && index >= 1 && index <= keys.size())
        return keys[index - 1];
    for (const auto& key : keys)
        if (key->title == name)
            return key;
    return nullptr;
}

// The process holding the per-user instance lock (the native library's lock file), by
// /proc/locks; 0 when it cannot be told.
qint64 lockHolderPid() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString path = !runtime.isEmpty()
                             ? QString::fromLocal8Bit(runtime) + QStringLiteral("/orvikvpn.lock")
                             : QStringLiteral("/tmp/orvikvpn-%1.lock").arg(::getuid());
    struct stat info {};
    if (::stat(path.toLocal8Bit().constData(), &info) != 0)
        return 0;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF": device numbers in hex, then the inode.
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[1] != "FLOCK")
            continue;
        const QList<QByteArray> where = fields[5].split(':');
        bool major16 = false;
        bool minor16 = false;
        bool inode10 = false;
        if (where.size() == 3 && where[0].toUInt(&major16, 16) == major(info.st_dev) &&
            where[1].toUInt(&minor16, 16) == minor(info.st_dev) &&
            where[2].toULongLong(&inode10) == info.st_ino && major16 && minor16 && inode10)
            return fields[4].toLongLong();
    }
    return 0;
}

// Why a connect cannot go on: who holds the connection.
QString instanceHolder() {
    const qint64 pid = lockHolderPid();
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    const QByteArray name =
        pid > 0 && comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
    if (name == "orvik-vpn-cli")
        return QStringLiteral("Orvik VPN is already running: another orvik-vpn-cli connect "
                              "(process %1) holds the connection; end it first")
            .arg(pid);
    return QStringLiteral("Orvik VPN is already running; connect from its window");
}

QCoro::Task<bool> waitLoaded(AppState& state) {
    co_await qCoro(&state, &AppState::loaded);
    co_return true;
}

class Cli : public QObject {
public:
    Cli(Options options) : options_(std::move(options)), dialogs_(options_.yes) {
        setDialogs(&dialogs_);
    }
    ~Cli() override { setDialogs(nullptr); }

    QCoro::Task<int> run() {
        // Measurement documents a killed run left behind (they hold user ids and the API
        // secret); a measurement running beside this one has long read its own.
        co_await deletePingConfigs(kStaleDocumentSeconds);
        const int code = co_await runCommand();
        // A measurement started on the way ends with its engine and document cleaned up.
        for (int waited = 0; Ping::running() > 0 && waited < 15000; waited += 50)
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        co_return code;
    }

private:
    QCoro::Task<int> runCommand() {
        const QString command = options_.args.value(0);
        // The helper's firewall table: no key store involved.
        if (command == QLatin1String("status"))
            co_return status();
        if (command == QLatin1String("disconnect"))
            co_return disconnectTunnel();
        if (command == QLatin1String("lockdown"))
            co_return lockdown();
        // A store that cannot be used is said at once (the command would only find no keys);
        // one that had to be set aside is said, and the command goes on with the new one.
        if (const QString problem = Preferences::problem(); !problem.isEmpty()) {
            if (!Preferences::getInstance().problem().isEmpty()) {
                err(QStringLiteral("the settings store cannot be used: ") + problem);
                co_return 1;
            }
            err(problem);
            storeSetAside_ = true;
        }
        if (command == QLatin1String("list"))
            co_return list();
        if (command == QLatin1String("add"))
            co_return co_await add();
        if (command == QLatin1String("remove"))
            co_return remove();
        if (command == QLatin1String("locations") || command == QLatin1String("config") ||
            command == QLatin1String("connect"))
            co_return co_await withKey(command);
        err(QStringLiteral("unknown command \"") + shown(command) +
            QStringLiteral("\" (see --help)"));
        co_return 2;
    }

    // The firewall table and lockdown as the helper has them, and whether a connection of this
    // user runs; the closed state without a connection is said with what opens it.
    int status() {
        if (!firewallstate::available()) {
            err(QStringLiteral("the Orvik VPN helper is not installed: no firewall table"));
            return 1;
        }
        const Result<firewallstate::Status> now = firewallstate::status();
        if (!now) {
            err(now.error());
            return 1;
        }
        const firewallstate::Status& state = now.value();
        const qint64 holder = lockHolderPid();
        const QString closed =
            state.tunnel && holder == 0 ? firewallstate::closedText() : QString();
        const QString firewall = !state.table   ? QStringLiteral("open")
                                 : state.tunnel ? QStringLiteral("closed")
                                                : QStringLiteral("lockdown");
        if (options_.json) {
            Json json = {{"firewall", firewall.toStdString()},
                         {"lockdown", state.lockdown},
                         {"allowLan", state.allowLan},
                         {"connection", holder != 0}};
            if (!closed.isEmpty())
                json["message"] = closed.toStdString();
            out(jsonText(json));
            return 0;
        }
        out(QStringLiteral("firewall: ") + firewall);
        out(QStringLiteral("lockdown: ") +
            (state.lockdown ? (state.allowLan ? QStringLiteral("on, LAN allowed")
                                              : QStringLiteral("on, LAN blocked"))
                            : QStringLiteral("off")));
        out(QStringLiteral("connection: ") +
            (holder != 0 ? QStringLiteral("running (process %1)").arg(holder)
                         : QStringLiteral("none")));
        if (!closed.isEmpty())
            out(closed);
        return 0;
    }

    // The user's disconnect through the helper: it ends this user's tunnel and removes the
    // table (lockdown's takes its place when lockdown is on).
    int disconnectTunnel() {
        if (!firewallstate::available()) {
            err(QStringLiteral("the Orvik VPN helper is not installed"));
            return 1;
        }
        const Result<> stopped = firewallstate::stop();
        if (!stopped) {
            err(stopped.error());
            return 1;
        }
        out(options_.json ? jsonText(Json({{"status", "disconnected"}}))
                          : QStringLiteral("disconnected"));
        return 0;
    }

    // lockdown on|off [--allow-lan]
    int lockdown() {
        const QString choice = options_.args.value(1);
        if (options_.args.size() != 2 ||
            (choice != QLatin1String("on") && choice != QLatin1String("off"))) {
            err(QStringLiteral("lockdown takes on or off"));
            return 2;
        }
        if (!firewallstate::available()) {
            err(QStringLiteral("the Orvik VPN helper is not installed"));
            return 1;
        }
        const bool on = choice == QLatin1String("on");
        const Result<> set = firewallstate::setLockdown(on, options_.allowLan);
        if (!set) {
            err(set.error());
            return 1;
        }
        const QString said = on ? (options_.allowLan ? QStringLiteral("lockdown on, LAN allowed")
                                                     : QStringLiteral("lockdown on, LAN blocked"))
                                : QStringLiteral("lockdown off");
        out(options_.json ? jsonText(Json({{"lockdown", on}, {"allowLan", options_.allowLan}}))
                          : said);
        return 0;
    }

    // The stored keys; nothing (after saying why) when they cannot be read, so that nothing is
    // written over them.
    std::optional<VpnKeyList> readKeys() {
        try {
            return keyStore_.readVpnKeys();
        } catch (const std::exception& error) {
            err(QStringLiteral("the stored keys cannot be read: ") +
                QString::fromUtf8(error.what()));
            return std::nullopt;
        }
    }

    int list() {
        const auto stored = readKeys();
        if (!stored)
            return 1;
        const VpnKeyList& keys = *stored;
        Json array = Json::array();
        int number = 0;
        for (const auto& key : keys) {
            ++number;
            if (options_.json)
                array.push_back({{"index", number},
                                 {"title", key->title.toStdString()},
                                 {"kind", kindName(key->vpnKeyType()).toStdString()}});
            else
                out(QString::number(number) + QStringLiteral(". ") + shown(key->title) +
                    QStringLiteral(" (") + kindName(key->vpnKeyType()) + QLatin1Char(')'));
        }
        if (options_.json)
            out(jsonText(array));
        // The list shown is not what the user had stored.
        return storeSetAside_ ? 1 : 0;
    }

    QCoro::Task<int> add() {
        if (options_.args.size() != 3) {
            err(QStringLiteral("usage: add TITLE ACCESS"));
            co_return 2;
        }
        const QString title = options_.args[1];
        const QString access = options_.args[2].trimmed();
        if (!co_await VpnKey::validate(access)) {
            err(QStringLiteral("the key is not valid"));
            co_return 1;
        }
        if (!VpnKey::checkIsOrvik(access) && co_await dialogs().showAlienKeyDialog() != true)
            co_return 1;
        auto stored = readKeys();
        if (!stored)
            co_return 1;
        VpnKeyList& keys = *stored;
        const auto added = std::make_shared<VpnKey>(access, title);
        keys.append(added);
        if (!keyStore_.writeVpnKeys(keys)) {
            err(QStringLiteral("the key list cannot be written"));
            co_return 1;
        }
        // Keys other commands added meanwhile are stored too.
        const int index = keyStore_.storedIndexOf(*added);
        out(options_.json
                ? jsonText(Json({{"added", title.toStdString()}, {"index", index}}))
                : QStringLiteral("Added \"") + shown(title) + QStringLiteral("\" as key ") +
                      QString::number(index) + QLatin1Char('.'));
        co_return 0;
    }

    int remove() {
        auto stored = readKeys();
        if (!stored)
            return 1;
        VpnKeyList& keys = *stored;
        const auto key = findKey(keys, options_.args.value(1));
        if (!key) {
            err(QStringLiteral("no key \"") + shown(options_.args.value(1)) + QLatin1Char('"'));
            return 1;
        }
        keys.removeOne(key);
        if (!keyStore_.writeVpnKeys(keys)) {
            err(QStringLiteral("the key list cannot be written"));
            return 1;
        }
        out(options_.json
                ? jsonText(Json({{"removed", key->title.toStdString()}}))
                : QStringLiteral("Removed \"") + shown(key->title) + QStringLiteral("\"."));
        return 0;
    }

    QCoro::Task<int> withKey(QString command) {
        // Only a connect takes the tunnel (and with it the clean-up of what an earlier run left);
        // it must hold the per-user instance lock first. The other commands touch no system
        // setting, so they run beside a connected client without disturbing it.
        const bool connecting = command == QLatin1String("connect");
        if (connecting) {
            try {
                if (Dll::checkAppRunning() != 0) {
                    err(instanceHolder());
                    co_return 1;
                }
            } catch (const std::exception& error) {
                err(QString::fromUtf8(error.what()));
                co_return 1;
            }
        }
        AppState state(nullptr, connecting);
        co_await waitLoaded(state);
        const auto key = findKey(state.keys(), options_.args.value(1));
        if (!key) {
            err(QStringLiteral("no key \"") + shown(options_.args.value(1)) + QLatin1Char('"'));
            co_return 1;
        }
        if (options_.mode)
            state.connectMode = *options_.mode;
        const auto paramsStatus = co_await loadConnectionParams(state, key);
        if (paramsStatus != 200 && key->vpnKeyType() != VpnKeyType::errorType) {
            err(paramsStatus && *paramsStatus != -1
                    ? QStringLiteral("the key's server answered %1").arg(*paramsStatus)
                    : QStringLiteral("the key's parameters cannot be loaded"));
            co_return 1;
        }
        if (key->vpnKeyType() == VpnKeyType::outlineDynamic && !key->outlineParams &&
            command != QLatin1String("connect")) {
            err(QStringLiteral("the key's parameters cannot be loaded"));
            co_return 1;
        }
        if (key->vpnKeyType() == VpnKeyType::vless && !co_await chooseLocation(*key))
            co_return 1;
        if (command == QLatin1String("locations"))
            co_return locations(*key);
        if (command == QLatin1String("config"))
            co_return printDocument(state, key);
        co_return co_await connect(state, key);
    }

    QCoro::Task<bool> chooseLocation(VpnKey& key) {
        std::shared_ptr<VpnKey> owner = key.vlessStatics && !key.vlessStatics->isEmpty()
                                            ? key.vlessStatics->first()->vpnKey.lock()
                                            : nullptr;
        if (options_.ping || options_.autoChoice) {
            if (owner)
                co_await Ping::getPing(owner);
        }
        if (options_.location) {
            for (const auto& location : key.vlessStatics.value_or(VlessStaticList()))
                if (location->title == *options_.location) {
                    LocationChoice::setIsAuto(key, false);
                    LocationChoice::setCurrentVlessStatic(key, location);
                    co_return true;
                }
            err(QStringLiteral("the key has no location \"") + shown(*options_.location) +
                QLatin1Char('"'));
            co_return false;
        }
        if (options_.autoChoice)
            LocationChoice::setIsAuto(key, true);
        co_return true;
    }

    int locations(VpnKey& key) {
        Json array = Json::array();
        for (const auto& location : key.vlessStatics.value_or(VlessStaticList())) {
            const QString title = location->title.value_or(QString());
            const QString country =
                location->location ? countryName(*location->location) : QString();
            const QString address =
                location->server.value_or(QString()) + QLatin1Char(':') +
                (location->serverPort ? QString::number(*location->serverPort) : QString());
            const auto ping = location->ping.value();
            if (options_.json) {
                Json entry = {{"title", title.toStdString()},
                              {"country", country.toStdString()},
                              {"server", address.toStdString()}};
                if (options_.ping)
                    entry["ping"] = ping ? Json(*ping) : Json();
                array.push_back(entry);
            } else {
                QString line = shown(title) + QStringLiteral("\t") + shown(country) +
                               QStringLiteral("\t") + shown(address);
                if (options_.ping)
                    line += QStringLiteral("\t") +
                            (ping ? (*ping == Ping::kNoAnswer ? QStringLiteral("no answer")
                                                              : QString::number(*ping) + " ms")
                                  : QStringLiteral("-"));
                out(line);
            }
        }
        if (key.vpnKeyType() != VpnKeyType::vless && key.outlineParams) {
            const QString address = key.outlineParams->server + QLatin1Char(':') +
                                    QString::number(key.outlineParams->serverPort);
            if (options_.json)
                array.push_back(
                    {{"title", key.title.toStdString()}, {"server", address.toStdString()}});
            else
                out(shown(key.title) + QStringLiteral("\t\t") + shown(address));
        }
        if (options_.json)
            out(jsonText(array));
        return 0;
    }

    int printDocument(AppState& state, const std::shared_ptr<VpnKey>& key) {
        QString generated;
        try {
            const bool vpn = state.connectMode == ConnectMode::vpn;
            if (key->vpnKeyType() == VpnKeyType::vless) {
                const auto location = key->isAuto().value() ? key->currentAutoVlessStatic.value()
                                                            : key->currentVlessStatic.value();
                if (!location) {
                    err(QStringLiteral("the key has no location to connect to"));
                    return 1;
                }
                location->parseConnectionParams();
                // What a connect refuses before it makes a document.
                if (!location->server || !location->serverPort || !location->uuid ||
                    !location->serverName || !location->publicKey || !location->shortId ||
                    !location->fingerprint) {
                    err(QStringLiteral("Vless key \"") + key->title +
                        QStringLiteral("\" error: connection parameters are missing."));
                    return 1;
                }
                generated = vpn ? GetConfig::vless(*location, state.isDnsHidden, key->sni)
                                : GetConfig::vlessProxy(*location);
            } else {
                const Result<QString> made = vpn ? GetConfig::outline(*key, state.isDnsHidden)
                                                 : GetConfig::outlineProxy(*key);
                if (!made.ok()) {
                    err(QStringLiteral("the document cannot be made: ") + made.error());
                    return 1;
                }
                generated = made.value();
            }
        } catch (const std::exception& error) {
            err(QStringLiteral("the document cannot be made: ") + QString::fromUtf8(error.what()));
            return 1;
        }
        if (!options_.engine) {
            writeDocument(generated);
            return 0;
        }
        // What a connect hands the engine in use.
        const Result<QString> forEngine = EngineInUse::prepare(generated);
        if (!forEngine.ok()) {
            err(forEngine.error());
            return 1;
        }
        writeDocument(forEngine.value());
        return 0;
    }

    // The document's bytes as a connect writes them (UTF-8, nothing added). On a terminal the
    // characters it would act on (C1 controls, DEL, direction overrides, which JSON leaves as
    // they are) are written as JSON escapes: the same document, shown inertly.
    static void writeDocument(const QString& text) {
        QByteArray bytes;
        if (::isatty(::fileno(stdout))) {
            QString shownText;
            shownText.reserve(text.size());
            for (const QChar ch : text)
                shownText +=
                    actsOnTerminal(ch.unicode()) && ch.unicode() >= 0x20
                        ? QStringLiteral("\\u") +
                              QString::number(ch.unicode(), 16).rightJustified(4, QLatin1Char('0'))
                        : QString(ch);
            bytes = shownText.toUtf8();
        } else {
            bytes = text.toUtf8();
        }
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    }

    QCoro::Task<int> connect(AppState& state, std::shared_ptr<VpnKey> key) {
        StopSignals stopSignals;

        ConnectStatus shown = ConnectStatus::disconnected;
        bool everStarted = false;
        auto report = [&] {
            const ConnectStatus now = key->status;
            if (now == shown)
                return;
            shown = now;
            everStarted = everStarted || now != ConnectStatus::disconnected;
            if (options_.json)
                out(jsonText(Json({{"status", statusName(now).toStdString()}})));
            else
                out(statusName(now));
        };
        QObject::connect(&state.tunnel(), &Tunnel::statusChanged, &state, report);
        QObject::connect(&state, &AppState::changed, &state, report);
        // Why the connection reconnects goes beside the status lines, to standard error.
        QString reconnectReason;
        QObject::connect(&state.tunnel(), &Tunnel::stateChanged, &state, [&] {
            const TunnelState& now = state.tunnel().machine().state();
            if (now.phase != TunnelPhase::reconnecting) {
                reconnectReason.clear();
                return;
            }
            if (now.reason == reconnectReason)
                return;
            reconnectReason = now.reason;
            err(QStringLiteral("reconnecting: ") + now.reason);
        });
        // This connect owns the tunnel: a changed network or a wake from sleep has the
        // connection checked at once.
        const std::unique_ptr<NetworkWatch> networkWatch = NetworkWatch::createSystem();
        state.tunnel().watchNetwork(networkWatch.get());
        state.tunnel().startConnect(key);

        // Until a signal asks to stop, or the connection ended by itself.
        bool stopRequested = false;
        QObject::connect(&stopSignals, &StopSignals::requested, &state,
                         [&] { stopRequested = true; });
        while (!stopRequested && !(everStarted && key->status == ConnectStatus::disconnected))
            co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        const bool failed = !stopRequested;
        // Ctrl-C or SIGTERM is the user's disconnect; a connection that ended by itself keeps
        // the network closed outside the tunnel (the helper's table) until the user says.
        state.disconnect(stopRequested);
        report();
        if (failed && firewallstate::mayBeHeld())
            err(firewallstate::closedText() +
                QStringLiteral(" (orvik-vpn-cli disconnect opens it.)"));
        co_return failed ? 1 : 0;
    }

    Options options_;
    CliDialogs dialogs_;
    bool storeSetAside_ = false;
    // The key list as this command read it, which its write is merged against.
    KeyStore keyStore_;
};

// Waits (at most two seconds) until this process has no thread but the calling one.
void waitForOtherThreads() {
    const auto threads = [] {
        QDir tasks(QStringLiteral("/proc/self/task"));
        return tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    };
    QDeadlineTimer deadline(2000);
    while (threads() > 1 && !deadline.hasExpired())
        QThread::usleep(500);
}

} // namespace

int main(int argc, char* argv[]) {
    // Every file the tool and its engines write (documents with credentials, logs that name
    // every destination) is the user's alone.
    ::umask(077);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("OrvikVPN"));
    const platform::RuntimeFolder runtime =
        platform::enterRuntimeFolder(QCoreApplication::applicationDirPath().toStdString());
    if (!runtime.error.empty()) {
        err(QStringLiteral("cannot start: ") + QString::fromStdString(runtime.error));
        return 1;
    }
    Config::load();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Orvik VPN without a window.\n\n"
        "Commands:\n"
        "  list                       the stored keys\n"
        "  add TITLE ACCESS           validate and store a key\n"
        "  remove KEY                 remove a key (KEY: its number in list, or its title)\n"
        "  locations KEY [--ping]     a key's locations (with measured delays)\n"
        "  config KEY [--engine]      the document's bytes as a connect would write them\n"
        "                             (with --engine: as the engine in use is given it)\n"
        "  connect KEY                connect; Ctrl-C or SIGTERM disconnects\n"
        "  status                     the firewall table, lockdown and the connection\n"
        "  disconnect                 end the tunnel and open the network (the helper's stop)\n"
        "  lockdown on|off [--allow-lan]  keep the network closed also while disconnected"));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("json"), QStringLiteral("Machine-readable output.")},
        {QStringLiteral("yes"), QStringLiteral("Use a key that is not the service's own.")},
        {QStringLiteral("ping"), QStringLiteral("Measure the locations' delays.")},
        {QStringLiteral("auto"), QStringLiteral("Let the client choose the fastest location.")},
        {QStringLiteral("location"), QStringLiteral("Connect to this location."),
         QStringLiteral("TITLE")},
        {QStringLiteral("mode"), QStringLiteral("vpn or proxy (default: the stored mode)."),
         QStringLiteral("MODE")},
        {QStringLiteral("engine"),
         QStringLiteral("config: the document translated for the engine in use.")},
        {QStringLiteral("allow-lan"), QStringLiteral("lockdown on: the local network stays open.")},
    });
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("See above."));
    parser.process(app);

    Options options;
    options.json = parser.isSet(QStringLiteral("json"));
    options.yes = parser.isSet(QStringLiteral("yes"));
    options.ping = parser.isSet(QStringLiteral("ping"));
    options.autoChoice = parser.isSet(QStringLiteral("auto"));
    options.engine = parser.isSet(QStringLiteral("engine"));
    options.allowLan = parser.isSet(QStringLiteral("allow-lan"));
    if (parser.isSet(QStringLiteral("location")))
        options.location = parser.value(QStringLiteral("location"));
    if (parser.isSet(QStringLiteral("mode"))) {
        const QString mode = parser.value(QStringLiteral("mode"));
        if (mode != QLatin1String("vpn") && mode != QLatin1String("proxy")) {
            err(QStringLiteral("--mode takes vpn or proxy"));
            return 2;
        }
        options.mode = mode == QLatin1String("proxy") ? ConnectMode::proxy : ConnectMode::vpn;
    }
    options.args = parser.positionalArguments();
    if (options.args.isEmpty())
        parser.showHelp(2);

    Cli cli(std::move(options));
    int code = 1;
    QTimer::singleShot(0, &app, [&] {
        fireAndForget(cli.run().then([&](int result) {
            code = result;
            QCoreApplication::exit(code);
        }),
                      "the command");
    });
    QCoreApplication::exec();
    // Objects whose deletion was posted (a request's network client, with its HTTP thread) are
    // deleted now, and the tool ends once the threads it started have ended: a network client's
    // thread is told done before it has finished exiting, and its OpenSSL state (the per-thread
    // random generators and error queue) is freed only at that exit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    waitForOtherThreads();
    return code;
}
