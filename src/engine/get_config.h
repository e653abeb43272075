// The sing-box documents the client writes: four connection documents (VLESS or Outline, in
// vpn or proxy mode) and the latency-measurement document. Each is a pure function of its
// inputs and gives compact JSON with a fixed member order.
#pragma once

#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orvik {

class VlessStatic;
class VpnKey;

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GetConfig {
public:
    // vpn mode; sni: the masking name chosen for the key (used only when DNS is not hidden).
    static QString vless(const VlessStatic& vlessStatic, bool dnsHidden,
                         const std::optional<QString>& sni);
    static QString vlessProxy(const VlessStatic& vlessStatic);
    // Both throw ConfigError when the key's Outline parameters are not set.
    static QString outline(const VpnKey& key, bool dnsHidden);
    static QString outlineProxy(const VpnKey& key);

    // What the measurement document is made of, as plain values: taken from a key on the event
    // loop, the document (megabytes for thousands of locations) can be made beside it.
    struct PingLocation {
        std::optional<QString> title;
        std::optional<QString> server;
        std::optional<int> serverPort;
        std::optional<QString> uuid;
        std::optional<QString> serverName;
        std::optional<QString> publicKey;
        std::optional<QString> shortId;
        std::optional<QString> fingerprint;
        std::optional<QString> flow;
    };
    struct PingInput {
        QString title; // the key's
        QList<PingLocation> locations;
        int apiPort = 0;
        int mixedPort = 0;
        QString clashApiSecret;
    };
    static PingInput pingInput(const VpnKey& key, int apiPort, int mixedPort);

    // One outbound per measurable location of the key (title, server, port and user id
    // present), tagged as pingTags gives, a Clash API on 127.0.0.1:apiPort and a mixed inbound
    // on mixedPort.
    static QString ping(const VpnKey& key, int apiPort, int mixedPort);
    static QString ping(const PingInput& input);

    // The outbound tag of each location in the measurement document, in list order; nothing
    // for a location left out. The tag is the title; the engine refuses a document in which
    // two outbounds share a tag, so a title already taken (by an earlier location or by the
    // "direct" outbound), and an empty title, get " #2", " #3", ... appended.
    static QList<std::optional<QString>>
    pingTags(const QList<std::shared_ptr<VlessStatic>>& locations);
    static QList<std::optional<QString>> pingTags(const QList<PingLocation>& locations);

    // The key title as it may appear in a file name directly inside lib_win: separators, drive
    // colons, characters Windows refuses in names and control characters become "_", ".." "__".
    static QString fileNameForm(const QString& title);
};

} // namespace orvik
