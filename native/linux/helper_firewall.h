// The helper's side of the firewall table: when it goes up, what it lets through, and what
// stays when the engine or the client goes away.
//
//   - A start that asks for it ("firewall": true) puts the closed table up before the engine
//     starts: the servers of the engine's document (their addresses, ports and protocols) for
//     packets with the engine's mark, which the helper writes into the document.
//   - The table stays when the engine dies, when the client's connection closes and when the
//     helper itself ends or starts again: nothing leaves outside the tunnel until the user says.
//   - A stop removes it, or, with lockdown on, leaves the lockdown table (no server) in its place.
//   - The delay measurement's ways (the key's locations' addresses, ports and protocols) pass
//     unmarked in every table: the measurement's engines run as the user. The client hands them
//     over with the start ("measure": [...]) or alone ("measure-ways"); they are kept in the state
//     folder, so a table built later (lockdown after a stop, a helper started again) has them.
//   - Lockdown is kept in a root-owned state file; the early-boot unit and every start of the
//     helper put the lockdown table up when it is on and no table of ours is there.
#pragma once

#include "firewall_linux.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvikvpn::helperfirewall {

// Where the lockdown state is kept (the default, or --state-dir).
void setStateFolder(const std::string& folder);

// Closes everything but the document's servers for the engine's mark, and marks the engine's
// sockets in the document. An "Error" text when the table did not go up (the previous table, if
// any, stays), else the empty text.
// With measure (the start's "measure" list), the measurement ways are replaced by it first.
std::string closeForEngine(nlohmann::json& document, const nlohmann::json* measure = nullptr);
// [{"address":"192.0.2.1","port":443,"protocol":"tcp"},...]: IP literals, ports 1-65535, tcp or
// udp, at most 4096; repeated ways once. An "Error" text, else the empty text.
std::string parseWays(const nlohmann::json& list, std::vector<firewall::Server>& ways);
// {"request":"measure-ways","ways":[...]}: keeps the ways and puts them into the table that is
// up (the tunnel's or lockdown's); with no table they wait for the next one. "success" or an
// "Error" text.
std::string setMeasureWays(const nlohmann::json& request);
// After the user's stop: the lockdown table when lockdown is on, else no table. "success" or an
// "Error" text.
std::string afterStop();
// At the helper's start: the lockdown table when lockdown is on and no table of ours is up; a
// table an earlier run left counts as a tunnel's the user has not stopped.
void atStart();
// {"request":"lockdown","on":bool[,"allowLan":bool]}: keeps the choice, and unless a tunnel's
// table is up (one the user has not stopped) puts the matching table in place (lockdown on: the
// lockdown table; off: none). "success" or an "Error" text.
std::string setLockdown(const nlohmann::json& request);
// {"result":"success","lockdown":bool,"allowLan":bool,"table":bool,"tunnel":bool}: "tunnel"
// when the table up is a tunnel's (it lets an engine reach its server), not lockdown's.
nlohmann::json status();

} // namespace orvikvpn::helperfirewall
