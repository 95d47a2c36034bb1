#pragma once
// Route lookup for the peer host: which local source address would the system use
// towards a destination?
//
// udpNetroute does not read the routing table. It connects a UDP socket to the
// destination (port 443) and reads the local address the kernel picked; connecting a UDP
// socket sends no datagram. The unspecified destinations are replaced by fixed public
// addresses first (0.0.0.0 -> 6.6.6.6, :: -> 2000::6666) so that "what is my preferred
// local address" questions get the address of the default route.
//
// Contracts:
//  - Stateless; any number of lookups may run at once from any thread.
//  - The only error returned is the failure to set up the UDP socket (socket, bind for
//    RouteWithSrc, connect), in the socket layer's form
//    "dial udp4 6.6.6.6:443: connect: network is unreachable".
//  - Failures to read the gateway or the interface list are never reported: the gateway
//    is then empty and the interface is the placeholder named "dummy".
//  - Never blocks on the network; safe to call on an I/O thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"

namespace netroute {

using IP = boost::asio::ip::address;

// A network interface as the system lists it. The placeholder has the name "dummy" and
// every other field empty or zero.
struct Interface {
  std::string name;
  int index = 0;
  int mtu = 0;
  std::vector<std::uint8_t> hardware_addr;  // empty when the interface has none
  unsigned flags = 0;                       // IFF_* flags
};

struct RouteInfo {
  Interface iface;
  std::optional<IP> gateway;  // empty when the system's default gateway is unknown
  IP preferred_src;
};

// The substitutes for the unspecified destinations.
const IP& ipv4Default();  // 6.6.6.6
const IP& ipv6Default();  // 2000::6666

// UDP port the lookup socket is connected to; nothing is ever sent to it.
inline constexpr std::uint16_t kProbePort = 443;

class udpNetroute {
 public:
  core::Result<RouteInfo> Route(const IP& dst) const;
  // Route's preferred_src alone, without reading the gateway and the interface list
  // (for callers on a connection's path that need nothing else).
  core::Result<IP> PreferredSrc(const IP& dst) const;
  // As Route, with the socket bound to `src` (any port) before connecting; `hw` is not used.
  core::Result<RouteInfo> RouteWithSrc(std::span<const std::uint8_t> hw, const IP& src, const IP& dst) const;
};

}  // namespace netroute
