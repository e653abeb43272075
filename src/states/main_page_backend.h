// The main page's service steps, without widgets: renewing the firewall rule for the engine,
// fetching the service's own domains and addresses, and the periodic version check.
#pragma once

#include "ground/observable.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

namespace orvik {

class Api;

class MainPageBackend : public QObject {
    Q_OBJECT
public:
    // The client's own version; any other published version text offers an update.
    static constexpr const char* kClientVersion = "1.2.3";
    // Deletions of the firewall rule before the renewal gives up on an old rule that the
    // native library keeps reporting.
    static constexpr int kMaxRuleDeletions = 10;

    // api must outlive this object; the main page owns it (parent), so a result that arrives
    // after the page has gone changes nothing. Failures go to the installed dialogs().
    explicit MainPageBackend(Api& api, QObject* parent = nullptr);

    Observable<bool> isActualVersion{true};
    std::optional<QString> windowsLink;

    // After the page's first frame: the firewall rule (synchronous), the allowed addresses
    // (not waited for), the version check, then the version check every 60 seconds.
    QCoro::Task<> afterFirstFrame();

    void handleFirewallRules();
    QString checkFirewallRule();
    void addFirewallRule();
    QCoro::Task<> getAllowed();
    QCoro::Task<> checkActualVersion();

    // The engine's full path as the firewall rule names it.
    static QString singBoxProgramPath(const QString& workingDirectory);

private:
    Api& api_;
    QTimer versionTimer_;
};

} // namespace orvik
