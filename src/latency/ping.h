// Per-location delay measurement: one short-lived engine instance holds an outbound for every
// location of a key and opens the Clash API, through which each location's delay is asked for.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>

namespace orvik {

class VpnKey;

// Removes measurement documents ("pingconfig...") that earlier runs left in lib_win; with
// minAgeSeconds, only those not changed for that long (a measurement of a client running
// beside this one reads its document within moments of writing it).
QCoro::Task<> deletePingConfigs(int minAgeSeconds = 0);

// The first port from start upward on which a listening TCP socket can be opened on 127.0.0.1;
// the socket is closed again at once, so the port is only tested, not held. 0 when no port up
// to 65535 is free.
int getNextFreePortWindows(int start);

class Ping {
public:
    // The delay of a location that gave no answer.
    static constexpr int kNoAnswer = 999999;
    static constexpr int kApiPortStart = 12690;
    static constexpr int kMixedPortStart = 12679;

    // One measurement cycle for the key's locations: sets every location's ping and then
    // recomputes the automatic location choice. Does nothing while the locations are not
    // loaded. Never throws; failures are logged.
    static QCoro::Task<> getPing(std::shared_ptr<VpnKey> key);
    // Cycles started and not yet ended (a short-lived process waits for them before it exits).
    static int running();

    // The delay of one outbound through the Clash API on apiPort: one attempt when firstTime,
    // else four, one after another, each on a connection of its own. Half the mean of the
    // delays answered, or kNoAnswer. secret: the API's secret (the configured one when empty).
    static QCoro::Task<int> windows(QString tag, int apiPort, bool firstTime,
                                    QString secret = QString());
    // A secret of 32 characters drawn from the system's random source: each measurement
    // instance gets its own, shared only between the client and that child.
    static QString randomSecret();
    // How many delay requests one measurement runs at once ("pingRequestsInFlight", 24).
    static int requestsInFlight();
    // The most locations one engine of a cycle measures ("pingBatchLocations", 500).
    static int batchLocations();

    // Four characters drawn uniformly from a-z, A-Z and 0-9.
    static QString randomSuffix();
    // "lib_win/pingconfig<suffix>.json" for the first drawn suffix whose file does not exist.
    static QString newDocumentPath(const std::function<QString()>& drawSuffix = randomSuffix);
};

} // namespace orvik
