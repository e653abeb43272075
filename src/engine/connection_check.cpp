#include "engine/connection_check.h"

#include "ground/config.h"
#include "ground/coro.h"
#include "ground/log.h"
#include "ground/observable.h"
#include "keys/vless_static.h"

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>

namespace orvik {
namespace {

int checkIntervalMs() {
    return Config::integer("checkIntervalMs", 3000);
}

// The addresses a host name stands for; an address literal stands for itself.
QCoro::Task<QList<QHostAddress>> resolve(QString host) {
    QHostAddress literal;
    if (literal.setAddress(host))
        co_return QList<QHostAddress>{literal};
    QObject waiter;
    QList<QHostAddress> addresses;
    bool done = false;
    ChangeNotifier notifier;
    QHostInfo::lookupHost(host, &waiter, [&](const QHostInfo& info) {
        addresses = info.addresses();
        done = true;
        emit notifier.changed();
    });
    if (!done)
        co_await qCoro(&notifier, &ChangeNotifier::changed);
    co_return addresses;
}

} // namespace

bool isIPv6(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(
        "^(([0-9a-fA-F]{1,4}:){7,7}[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:)"
        "{1,6}:[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,5}(:[0-9a-fA-F]{1,4}){1,2}|([0-9a-fA-F]{1,4}"
        ":){1,4}(:[0-9a-fA-F]{1,4}){1,3}|([0-9a-fA-F]{1,4}:){1,3}(:[0-9a-fA-F]{1,4}){1,4}|([0-9a-"
        "fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|[0-9a-fA-F]{1,4}:(:[0-9a-fA-F]{1,4}){1,6}|:((:"
        "[0-9a-fA-F]{1,4}){1,7}|:))$"));
    return pattern.match(text).hasMatch();
}

ConnectionCheck::ConnectionCheck(std::shared_ptr<VpnKey> key, std::function<ConnectMode()> mode,
                                 std::function<bool()> engineAlive, Clock& clock, QObject* parent)
    : QObject(parent), key_(std::move(key)), mode_(std::move(mode)),
      engineAlive_(std::move(engineAlive)), clock_(clock) {}

ConnectionCheck::~ConnectionCheck() = default;

qint64 ConnectionCheck::lateLimitMs() {
    return Config::integer("lateTimerMs", 10000);
}

void ConnectionCheck::run() {
    fireAndForget(checkConnection(), "the connection check");
    schedule();
}

void ConnectionCheck::schedule() {
    const qint64 interval = checkIntervalMs();
    dueAt_ = clock_.nowMs() + interval;
    checkTimer = clock_.singleShot(interval, [this] { tick(); });
}

void ConnectionCheck::tick() {
    const qint64 lateBy = clock_.nowMs() - dueAt_;
    schedule();
    // The clock counts on while the machine sleeps, its timers do not: a timer this late is a
    // machine that slept, and the path under the tunnel may be another now.
    if (lateBy >= lateLimitMs())
        emit late(lateBy);
    fireAndForget(checkConnection(), "the connection check");
}

QCoro::Task<bool> ConnectionCheck::serverMatches(QString echoed) {
    QStringList servers;
    if (key_->vpnKeyType() == VpnKeyType::vless) {
        for (const auto& location :
             {key_->currentAutoVlessStatic.value(), key_->currentVlessStatic.value()})
            if (location && location->server)
                servers << *location->server;
    } else if (key_->outlineParams) {
        servers << key_->outlineParams->server;
    }
    if (servers.contains(echoed) || isIPv6(echoed))
        co_return true;
    // A server given by host name: the echo is one of its addresses.
    const QHostAddress echoedAddress(echoed);
    if (echoedAddress.isNull())
        co_return false;
    for (const QString& server : servers) {
        if (!QHostAddress(server).isNull())
            continue;
        const auto addresses = co_await resolve(server);
        if (addresses.contains(echoedAddress))
            co_return true;
    }
    co_return false;
}

QCoro::Task<> ConnectionCheck::checkConnection() {
    const ResumeGuard guard(this);
    if (isDisconnected()) {
        checkTimer.reset();
        co_return;
    }
    // One check at a time: an echo host that does not answer would otherwise gather a request
    // every interval, and a late answer could overwrite a newer one.
    if (checking_)
        co_return;
    checking_ = true;
    struct Done {
        ResumeGuard guard;
        bool& checking;
        ~Done() {
            if (!guard.ownerGone())
                checking = false;
        }
    } done{guard, checking_};
    QNetworkAccessManager network;
    if (mode_() == ConnectMode::proxy)
        network.setProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 12678));
    else
        network.setProxy(QNetworkProxy::NoProxy);
    const QUrl address(QStringLiteral("http://") + Config::string("ipEchoHost") +
                       QStringLiteral("/ip"));
    QNetworkRequest request(address);
    // An answer that has not come within a few intervals will not come.
    request.setTransferTimeout(3 * checkIntervalMs());
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    co_await reply.get();
    if (guard.gone())
        co_return;
    if (isDisconnected()) {
        checkTimer.reset();
        co_return;
    }
    if (reply->error() != QNetworkReply::NoError &&
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isNull()) {
        Log::log(QStringLiteral("Windows check connection error: ") + reply->errorString());
        emit checked(false);
        co_return;
    }
    const QString echoed = QString::fromUtf8(reply->readAll()).trimmed();
    const bool matches = co_await serverMatches(echoed);
    if (guard.gone())
        co_return;
    if (isDisconnected()) {
        checkTimer.reset();
        co_return;
    }
    // The echo may have come the direct way after the engine ended (its routes went with it).
    const bool engineAlive = !engineAlive_ || engineAlive_();
    emit checked(matches && engineAlive);
}

} // namespace orvik
