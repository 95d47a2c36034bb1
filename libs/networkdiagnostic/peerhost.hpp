#pragma once
// What the relay and origin probes give the peer host they create.
#include "p2p/host/options.hpp"

namespace networkdiagnostic {

// The defaults, with the resolver of the names in peer addresses: the host's ordinary
// resolver (addresses from the system resolver as core::LookupHost asks it, "/dnsaddr"
// TXT records from dnsaddr::SystemResolver), not the DoT/DoH fallback chain, which only
// the origin's own published address goes through (QueryMultiAddress).
p2p::HostOptions PeerHostOptions();

}  // namespace networkdiagnostic
