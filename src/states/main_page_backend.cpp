/*
 * Runs the main page's service steps once the first frame is drawn. The firewall rule for the
 * engine is renewed synchronously through the native library, and the closed-network notice is
 * shown. The allowed addresses are then fetched without waiting, and the 60-second version timer
 * starts before the first version check is awaited. Each exception from the native library is
 * turned into text, and each result containing "Error" goes to the error dialog. The allowed lists
 * are written into VpnKey's static lists. A published version other than the client's clears
 * isActualVersion and sets windowsLink.
 */
#include "states/main_page_backend.h"

#include "backend/api.h"
#include "backend/backend_answers.h"
#include "engine/dll.h"
#include "engine/firewall_state.h"
#include "ground/coro.h"
#include "ground/dialogs.h"
#include "ground/log.h"
#include "keys/vpn_key.h"

#include <QDebug>
#include <QDir>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace orvik {
namespace {

// Formats {"a", "b"} as "[a, b]" and an empty list as "[]".
QString listText(const QStringList& list) {
    return QStringLiteral("[") + list.join(QStringLiteral(", ")) + QStringLiteral("]");
}

} // namespace

MainPageBackend::MainPageBackend(Api& api, QObject* parent) : QObject(parent), api_(api) {
    // 60'000 ms is 60 seconds; the timer is only connected here and is started by
    // afterFirstFrame().
    versionTimer_.setInterval(60'000);
    connect(&versionTimer_, &QTimer::timeout, this, [this] { checkActualVersion(); });
}

QCoro::Task<> MainPageBackend::afterFirstFrame() {
    const ResumeGuard guard(this);
    handleFirewallRules();
    // A tunnel's table the helper kept up (the connection ended, or the client was killed):
    // the network is closed until the user connects or disconnects.
    if (const QString closed = firewallstate::closedNotice(); !closed.isEmpty()) {
        Log::log(closed);
        dialogs().showErrorDialog(closed);
    }
    fireAndForget(getAllowed(), "fetching the allowed addresses");
    // The timer runs from now on, whatever the first check meets: a first request that takes
    // long must not end the checks.
    versionTimer_.start();
    co_await checkActualVersion();
}

QString MainPageBackend::singBoxProgramPath(const QString& workingDirectory) {
#ifdef Q_OS_WIN
    // Both branches use the lib_win folder. On Windows, "C:/app" becomes
    // "C:\app\lib_win\sing-box.exe".
    return QDir::toNativeSeparators(workingDirectory + QStringLiteral("/lib_win/sing-box.exe"));
#else
    return QDir::toNativeSeparators(workingDirectory + QStringLiteral("/lib_win/sing-box"));
#endif
}

void MainPageBackend::handleFirewallRules() {
    // Old rules go first, one deletion per rule the library reports; a library that keeps
    // reporting a rule after kMaxRuleDeletions deletions is not asked again, and the new rule
    // is still added.
    int deletions = 0;
    // Only the exact text "true" continues, so an error text ends the loop. With a limit of 10, a
    // rule that is reported every time gets 10 deletions and the 11th check shows the error.
    while (checkFirewallRule() == QStringLiteral("true")) {
        if (deletions == kMaxRuleDeletions) {
            const QString text =
                QStringLiteral("Error delete firewall rule: the rule is still there after %1 "
                               "deletions")
                    .arg(kMaxRuleDeletions);
            Log::log(text);
            dialogs().showErrorDialog(text);
            break;
        }
        // A failed deletion is logged and still counts toward the limit.
        try {
            Dll::deleteFirewallRule();
        } catch (const std::exception& error) {
            Log::log(QStringLiteral("Delete firewall rule error: ") +
                     QString::fromUtf8(error.what()));
        }
        ++deletions;
    }
    addFirewallRule();
}

// An exception becomes an "Error rule check func:" text, which the caller reads as "not present".
QString MainPageBackend::checkFirewallRule() {
    QString result;
    try {
        result = Dll::checkFirewallRule();
    } catch (const std::exception& error) {
        result = QStringLiteral("Error rule check func: ") + QString::fromUtf8(error.what());
    }
    if (result.contains(QStringLiteral("Error")))
        dialogs().showErrorDialog(result);
    return result;
}

void MainPageBackend::addFirewallRule() {
    std::error_code failure;
    // Uses the process's current directory rather than the executable's location; if it cannot be
    // read, no rule is added.
    const std::filesystem::path directory = std::filesystem::current_path(failure);
    if (failure) {
        dialogs().showErrorDialog(QStringLiteral("Error get current directory (): ") +
                                  QString::fromStdString(failure.message()));
        return;
    }
    // generic_string gives forward slashes, and singBoxProgramPath turns them into native
    // separators.
    const QString path = singBoxProgramPath(QString::fromStdString(directory.generic_string()));
    Log::log(QStringLiteral("CURRENT DIRECTORY: ") + path);
    QString result;
    try {
        result = Dll::addFirewallRule(path);
    } catch (const std::exception& error) {
        result = QStringLiteral("Error rule check func: ") + QString::fromUtf8(error.what());
    }
    if (result.contains(QStringLiteral("Error")))
        dialogs().showErrorDialog(result);
}

QCoro::Task<> MainPageBackend::getAllowed() {
    const auto response = co_await api_.getAllowedDomain();
    // A failed or non-200 request leaves the lists untouched, and parse errors are only logged.
    // The lists are printed either way, so they may show their earlier contents.
    if (response && response->statusCode == 200) {
        try {
            readAllowedAnswer(response->data, VpnKey::allowedDomains, VpnKey::allowedIPs);
        } catch (const std::exception& error) {
            qInfo().noquote() << QStringLiteral("getAllowedError: ") +
                                     QString::fromUtf8(error.what());
        }
    }
    qInfo().noquote() << QStringLiteral("allowedDomains: ") + listText(VpnKey::allowedDomains);
    qInfo().noquote() << QStringLiteral("allowedIPs: ") + listText(VpnKey::allowedIPs);
}

QCoro::Task<> MainPageBackend::checkActualVersion() {
    const ResumeGuard guard(this);
    const auto response = co_await api_.getVersion();
    // A missing answer or a non-200 status ends the check silently.
    if (guard.gone() || !response || response->statusCode != 200)
        co_return;
    try {
        const auto found = readVersionAnswer(response->data, kClientVersion);
        if (!found)
            co_return;
        // The version is marked outdated before the link is checked, so a link error still clears
        // isActualVersion but leaves windowsLink unchanged.
        isActualVersion.set(false);
        if (found->linkError)
            throw std::runtime_error(*found->linkError);
        windowsLink = found->windowsLink;
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("Unknown error get actual version: ") +
                 QString::fromUtf8(error.what()) + QStringLiteral("."));
        dialogs().showErrorDialog(QStringLiteral("Unknown error get actual version."));
    }
}

} // namespace orvik
