/*
 * Keeps a table from public probe names to catalogue keys and turns a row into localised text on
 * request. HelpFor cuts the probe's name with FunctionName, looks the row up and passes its three
 * keys through the localizer picked for the context. The table is immutable once built, so lookups
 * need no lock.
 */
#include "i18n/i18n.hpp"
#include "networkdiagnostic/networkdiagnostic.hpp"

namespace networkdiagnostic {

const std::map<std::string, Help, std::less<>>& AllHelps() {
  // Each row is filled in member order: Caveat, Problem, Solution.
  static const std::map<std::string, Help, std::less<>> helps{
      {"ByIPv4Routing", {"", "IPV4_ROUTING_PROBLEM", "GENERAL_ROUTING_SOLUTION"}},
      {"ByIPv6Routing", {"", "IPV6_ROUTING_PROBLEM", "GENERAL_ROUTING_SOLUTION"}},
      {"BySTUNTCP", {"", "STUN_TCP_PROBLEM", "GENERAL_SOLUTION"}},
      {"BySTUNUDP", {"", "STUN_UDP_PROBLEM", "GENERAL_SOLUTION"}},
      {"ByQrlRelays", {"", "QRL_RELAYS_PROBLEM", "GENERAL_SOLUTION"}},
      {"ByOrigin", {"", "ORIGIN_PROBLEM", "GENERAL_SOLUTION"}},
      {"ByDNS", {"", "DNS_PROBLEM", "DNS_SOLUTION"}},
  };
  return helps;
}

// Forces the table to be built during start-up instead of inside the first request.
[[maybe_unused]] static const auto& helps_built_at_startup = AllHelps();

Help HelpFor(const core::Context& ctx, const TestFunction& probe) {
  Help keys;
  const auto& helps = AllHelps();
  if (auto it = helps.find(FunctionName(probe)); it != helps.end()) keys = it->second;
  i18n::Localizer l = i18n::GetGRPCLocalizer(ctx);
  Help out;
  out.Problem = l.T(keys.Problem);
  out.Solution = l.T(keys.Solution);
  out.Caveat = l.T(keys.Caveat);
  return out;
}

}  // namespace networkdiagnostic
