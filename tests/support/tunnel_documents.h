// Every tunnel document the generator writes (vpn mode: VLESS and Outline × DNS hidden or not ×
// a chosen SNI or none × a flow or none), for fixed server parameters, duplicates left out. These
// are the documents a client hands to the privileged helper (after their translation for the
// engine in use).
#pragma once

#include "engine/get_config.h"
#include "keys/vless_static.h"
#include "keys/vpn_key.h"

#include <QStringList>
#include <memory>

namespace orvik::test {

inline QStringList tunnelDocuments() {
    QStringList documents;
    for (bool hidden : {false, true}) {
        for (bool withSni : {false, true}) {
            for (bool withFlow : {false, true}) {
                VlessStatic location(QStringLiteral("vless://..."));
                location.server = QStringLiteral("203.0.113.7");
                location.serverPort = 443;
                location.uuid = QStringLiteral("0b7f2a8e-1c3d-4e5f-9a6b-7c8d9e0f1a2b");
                location.serverName = QStringLiteral("www.example.com");
                location.publicKey = QStringLiteral("By3VRsR5N_vaMBY_p6V2GXonkqcBYoiNwJaY3Y6kElI");
                location.shortId = QStringLiteral("0123abcd");
                location.fingerprint = QStringLiteral("chrome");
                if (withFlow)
                    location.flow = QStringLiteral("xtls-rprx-vision");
                const std::optional<QString> sni =
                    withSni ? std::optional(QStringLiteral("masked.example.net")) : std::nullopt;
                documents << GetConfig::vless(location, hidden, sni);

                VpnKey key(QStringLiteral("ss://x@198.51.100.4:8388/?outline=1"),
                           QStringLiteral("Outline"));
                key.outlineParams = OutlineConnectionParams{
                    QStringLiteral("chacha20-ietf-poly1305"), QStringLiteral("p\"a\\ss:wd"),
                    QStringLiteral("198.51.100.4"), 8388};
                if (withSni)
                    key.sni = QStringLiteral("masked.example.net");
                documents << GetConfig::outline(key, hidden).value();
            }
        }
    }
    documents.removeDuplicates();
    return documents;
}

} // namespace orvik::test
