// What the privileged helper lets a member's engine do. The engine runs with the
// network-administration capability, so whatever its document asks for, the member gets: the
// helper takes only the documents the client writes (the generator's, in the form of the 1.11
// line or translated for a newer one) and refuses everything else, naming the member it refused
// ("inbounds[0].iproute2_rule_index"). The parts that touch the system are the helper's own: it
// composes the tunnel inbound (its interface, addresses, routing table and rule range) and the
// engine's routing mark itself, and the engine is given that composed document, never the text
// the member sent.
#pragma once

#include <cstdint>
#include <string>

namespace orvikvpn::policy {

// The tunnel interface the helper's engine opens.
inline constexpr const char* kInterface = "OrvikVPN";
inline constexpr const char* kAddress = "172.17.0.1/30";
inline constexpr int kMtu = 1500;
// Where an engine that routes by itself (auto_route) puts its routes and policy rules: a table
// and a rule range of the helper's own, away from the engine's defaults (2022, 9000) that other
// programs built on the same engine use. The engine adds rules from kRuleFirst to
// kRuleFirst + 10 in both families; nothing else owns them.
inline constexpr uint32_t kRouteTable = 2079;
inline constexpr uint32_t kRuleFirst = 9079;
inline constexpr uint32_t kRuleLast = kRuleFirst + 10;
// The mark of every packet the engine itself sends (route.default_mark): how a firewall tells
// the engine's own traffic to the server from everything else.
inline constexpr uint32_t kEngineMark = 0x4f52564b;

struct Composed {
    std::string document; // the engine's document, compact JSON; empty when refused
    std::string error;    // why it was refused: "Error: ..." naming the member; empty when taken
    bool ok() const { return error.empty(); }
};

// Checks the document a member sent (its JSON nesting bounded by mostDepth) and composes the
// engine's document from it.
Composed compose(const std::string& sent, int mostDepth);

} // namespace orvikvpn::policy
