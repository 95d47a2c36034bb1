#pragma once
// What kind of network this host sits in.
#include <string>

namespace nettype {

// The local IPv4 address that the routing table picks for outbound traffic, in dotted
// decimal; "0.0.0.0" when there is no IPv4 route. Never fails and never blocks: it
// connects a UDP socket to 6.6.6.6:45678 (which sends no datagram), reads the socket's
// local address and closes it.
std::string PreferLocalV4IP();

}  // namespace nettype
