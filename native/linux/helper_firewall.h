// The helper's side of the firewall table: when it goes up, what it lets through, and what
// stays when the engine or the client goes away.
//
//   - A start that asks for it ("firewall": true) puts the closed table up before the engine
//     starts: the servers of the engine's document (their addresses, ports and protocols) for
//     packets with the engine's mark, which the helper writes into the document.
//   - The table stays when the engine dies, when the client's connection closes and when the
//     helper itself ends or starts again: nothing leaves outside the tunnel until the user says.
//   - A stop removes it, or, with lockdown on, leaves the lockdown table (no server) in its place.
//   - Lockdown is kept in a root-owned state file; the early-boot unit and every start of the
//     helper put the lockdown table up when it is on and no table of ours is there.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvikvpn::helperfirewall {

// Where the lockdown state is kept (the default, or --state-dir).
void setStateFolder(const std::string& folder);

// Closes everything but the document's servers for the engine's mark, and marks the engine's
// sockets in the document. An "Error" text when the table did not go up (the previous table, if
// any, stays), else the empty text.
std::string closeForEngine(nlohmann::json& document);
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
