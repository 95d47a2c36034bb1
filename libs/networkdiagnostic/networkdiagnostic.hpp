#pragma once
// The probe list, public names, help lookup and the routing-hijack check.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "networkdiagnostic/probe.hpp"

namespace networkdiagnostic {

// Three texts: catalogue keys in AllHelps, localised texts in what HelpFor returns.
struct Help {
  std::string Caveat;
  std::string Problem;
  std::string Solution;
};

// The probes in the order they are listed, run and shown. Built before main.
const std::vector<TestFunction>& AllTests();

// The probe's public name: what follows the last "." of its qualified name.
std::string_view FunctionName(const TestFunction& probe);

// Probe name -> help of catalogue keys. Built before main.
const std::map<std::string, Help, std::less<>>& AllHelps();

// The probe's help in the language chosen for `ctx`; three empty texts for a probe
// without a row.
Help HelpFor(const core::Context& ctx, const TestFunction& probe);

// Opens one TCP connection to `target` ("host:port" with an address literal, IPv6 in
// brackets) within one second and the life of `ctx`. A completed handshake means that
// something local answered in the target's place: the error "<target> is hijacked".
// Every failure to connect passes.
boost::asio::awaitable<core::Status> ByRouting(core::Context ctx, std::string_view target);

}  // namespace networkdiagnostic
