// The helper's firewall table as the client sees it (Linux, vpn mode through the helper): whether
// the machine is closed outside the tunnel, the user's way out (the stop that opens it), and
// lockdown. Each call is one short request on its own connection to the helper; the helper
// answers at once (a user outside its group may wait for polkit's answer).
#pragma once

#include "ground/result.h"

#include <QString>
#include <compare>
#include <cstddef>
#include <string>
#include <vector>

namespace orvik::firewallstate {

struct Status {
    // A table of ours is up: nothing passes outside the tunnel.
    bool table = false;
    // It is a tunnel's (it lets an engine reach its server): the user has not stopped the
    // tunnel, whether or not its engine still runs.
    bool tunnel = false;
    bool lockdown = false;
    bool allowLan = false;
};

// Whether the helper is there to ask (its socket exists).
bool available();
// The helper's answer to {"request":"firewall"}.
Result<Status> status();
// The user's disconnect: the helper ends the tunnel (if it is this user's) and removes the table
// (with lockdown on, lockdown's table takes its place).
Result<> stop();
// {"request":"lockdown","on":on,"allowLan":allowLan}.
Result<> setLockdown(bool on, bool allowLan);

// One way the location delay measurement takes to a location's server: an IP address (no
// name), a port and a protocol.
struct MeasureWay {
    std::string address;
    int port = 0;
    bool udp = false;
    bool operator==(const MeasureWay&) const = default;
    auto operator<=>(const MeasureWay&) const = default;
};
// The most ways the helper takes.
inline constexpr std::size_t kMostMeasureWays = 4096;
// {"request":"measure-ways","ways":[...]}: the helper lets exactly these ways pass outside the
// tunnel in its table (now and in every table it puts up later), so that the measurement's
// engines, which run as the user and cannot mark their packets, reach the locations while the
// table is up. It blocks while the helper answers (run it beside the event loop).
Result<> setMeasureWays(const std::vector<MeasureWay>& ways);

// The addresses of a server: the literal itself (brackets taken off), or every address the
// system's resolver gives for the name, IPv4 first; none when it cannot (while the table closes
// DNS outside the tunnel, a name resolves only while the tunnel runs). It may block: call it
// beside the event loop, or where a short wait is fine.
std::vector<std::string> serverAddresses(std::string name);

// What the user is told when the tunnel's table is up while no connection of this client runs.
QString closedText();
// closedText() when the helper says a tunnel's table is up, else the empty text (no helper, no
// answer, or open). Asked once when the window or the tool starts.
QString closedNotice();

// Whether a tunnel's table may be up for this user: this process started an engine through the
// helper, or found the table up, and has not stopped since. The user's disconnect then sends
// stop.
bool mayBeHeld();
void noteHeld();

} // namespace orvik::firewallstate
