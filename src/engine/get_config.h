// The sing-box documents the client writes: four connection documents (VLESS or Outline, in
// vpn or proxy mode) and the latency-measurement document. Each is a pure function of its
// inputs and gives compact JSON with a fixed member order.
#pragma once

#include "ground/result.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

class VlessStatic;
class VpnKey;

// One VLESS outbound of a document, as plain values. Copies of the location's texts (which
// share their data, so taking thousands of them is cheap); they become UTF-8 only as the
// document is made.
struct VlessOutboundFields {
    QString tag;
    QString server;
    int serverPort = 0;
    QString uuid;
    QString flow;
    QString fingerprint;
    QString publicKey;
    QString shortId;
    QString serverName;
};

// What the measurement document is made of, as plain values: taken from the key on the event
// loop, turned into the document anywhere (a thread of its own included).
struct PingDocumentParts {
    std::string logOutput;
    // Per location of the key, in list order: its title, or nothing for a location left out.
    QList<std::optional<QString>> titles;
    // One per location not left out, in the same order; tagged as the document is made.
    std::vector<VlessOutboundFields> outbounds;
    int apiPort = 0;
    int mixedPort = 0;
    std::string secret;
    // When set, the mixed inbound asks for this user and password, so that no other program of
    // the machine can use the instance as a proxy through the user's locations.
    std::string mixedUser;
    std::string mixedPassword;
};

class GetConfig {
public:
    // vpn mode; sni: the masking name chosen for the key (used only when DNS is not hidden).
    static QString vless(const VlessStatic& vlessStatic, bool dnsHidden,
                         const std::optional<QString>& sni);
    static QString vlessProxy(const VlessStatic& vlessStatic);
    // Both fail when the key's Outline parameters are not set.
    static Result<QString> outline(const VpnKey& key, bool dnsHidden);
    static Result<QString> outlineProxy(const VpnKey& key);

    // One outbound per measurable location of the key (title, server, port and user id
    // present), tagged as pingTags gives, a Clash API on 127.0.0.1:apiPort and a mixed inbound
    // on mixedPort.
    static QString ping(const VpnKey& key, int apiPort, int mixedPort);
    // The same in two steps: the parts, then the document from them (UTF-8). tags, when
    // given, receives the outbound tags of pingTags.
    static PingDocumentParts pingParts(const VpnKey& key, int apiPort, int mixedPort);
    static std::string pingDocument(const PingDocumentParts& parts,
                                    QList<std::optional<QString>>* tags = nullptr);

    // The outbound tag of each location in the measurement document, in list order; nothing
    // for a location left out. The tag is the title; the engine refuses a document in which
    // two outbounds share a tag, so a title already taken (by an earlier location or by the
    // "direct" outbound), and an empty title, get " #2", " #3", ... appended.
    static QList<std::optional<QString>>
    pingTags(const QList<std::shared_ptr<VlessStatic>>& locations);
    // The same from each location's title, nothing for a location left out.
    static QList<std::optional<QString>> pingTags(const QList<std::optional<QString>>& titles);

    // The key title as it may appear in a file name directly inside lib_win: separators, drive
    // colons, characters Windows refuses in names and control characters become "_", ".." "__".
    static QString fileNameForm(const QString& title);
    // The measurement log's file name, "ping" + fileNameForm(title) + ".log", when it fits a
    // file name (kMaxFileNameBytes bytes of UTF-8, which also keeps it within Windows' 255
    // characters); a longer one keeps as much of the title as fits, then "~" and 8 hexadecimal
    // digits of the title's SHA-256, so that two long titles still get names of their own.
    static QString pingLogFileName(const QString& title);
    static constexpr qsizetype kMaxFileNameBytes = 255;
};

} // namespace orvik
