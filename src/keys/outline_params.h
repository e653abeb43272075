#pragma once

#include <QString>

namespace orvik {

// The server of an Outline (Shadowsocks) key.
struct OutlineConnectionParams {
    QString method;
    QString password;
    QString server;
    int serverPort = 0;

    bool operator==(const OutlineConnectionParams&) const = default;
};

} // namespace orvik
