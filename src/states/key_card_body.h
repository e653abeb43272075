// What a key card shows, as plain data: the body chosen by the loading status of the key's
// parameters, the status line, the flag of the active location and the mask bar's text.
#pragma once

#include "ground/locale_custom.h"
#include "keys/vpn_key.h"

#include <QString>
#include <optional>

namespace orvik {

struct KeyCardBody {
    enum class Kind {
        loading, // no status yet: a spinner
        ready,   // 200: status square, status line, connect button
        retry,   // 400, 425: message and "update"
        unpaid,  // 402: message, refresh picture and "renew"
        failed,  // anything else: "Error: …" and "update"
    };
    Kind kind = Kind::loading;
    // The body's message (retry, unpaid, failed).
    QString message;
    // The label of the body's text button ("update", "renew", or the connect button's label).
    QString buttonText;

    static KeyCardBody of(const std::optional<int>& paramsStatus, const VpnKey& key,
                          const LocaleCustom& texts);
};

// The status line of a card whose parameters are in place.
QString keyCardStatusLine(VpnKey& key);
// The circular flag of the active location (an asset path), or empty (a spinner) while the
// locations are not loaded or the location has no known country.
QString keyCardFlagCircle(VpnKey& key, const std::optional<int>& paramsStatus);
// The mask bar's text.
QString keyCardMaskText(const VpnKey& key, const LocaleCustom& texts);
// Whether the mask bar is shown: VLESS keys whose locations are loaded.
bool keyCardShowsMask(VpnKey& key, const std::optional<int>& paramsStatus);

} // namespace orvik
