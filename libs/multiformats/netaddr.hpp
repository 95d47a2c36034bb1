#pragma once
// IP views of multiaddresses for the transports: the leading IP address, transport
// and port, and the usual address classes. Only the first IP component counts (after
// an optional ip6zone), as in libp2p's address handling.
#include <cstdint>
#include <optional>
#include <string>

#include "multiformats/bytes.hpp"
#include "multiformats/multiaddr.hpp"

namespace multiformats {

struct IpEndpoint {
  Bytes ip;                     // 4 bytes (ip4) or 16 (ip6)
  std::string zone;             // ip6zone value, if any
  std::uint64_t transport = 0;  // P_TCP or P_UDP
  std::uint16_t port = 0;
  std::string IpText() const;   // "192.0.2.1", "2001:db8::1" (RFC 5952), without zone
  // "ip:port", IPv6 in brackets with "%zone" inside them when there is one.
  std::string HostPort() const;
};

// "/ip4|ip6 [/ip6zone first] /tcp|udp/<port>" at the front of `addr`; nullopt when
// the address does not start that way. The rest of the address is not looked at.
std::optional<IpEndpoint> ToIpEndpoint(const Multiaddr& addr);

// The first IP component's value bytes (4 or 16), if the address starts with one.
std::optional<Bytes> LeadingIp(const Multiaddr& addr);

// 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool IsIPLoopback(const Multiaddr& addr);
// 0.0.0.0 and ::.
bool IsIPUnspecified(const Multiaddr& addr);
// fe80::/10.
bool IsIP6LinkLocal(const Multiaddr& addr);
// Addresses that are not routed on the Internet: 10/8, 172.16/12, 192.168/16,
// 100.64/10, 169.254/16, 127/8, ::1, fc00::/7, fe80::/10, and DNS names "localhost"
// and under ".localhost".
bool IsPrivateAddr(const Multiaddr& addr);
// Neither private nor unspecified, and not a reserved range (0/8, 192.0.0/24,
// 192.0.2/24, 198.18/15, 198.51.100/24, 203.0.113/24, 224/4, 240/4, 2001:db8::/32,
// ff00::/8, 100::/64). DNS names other than localhost count as public.
bool IsPublicAddr(const Multiaddr& addr);

}  // namespace multiformats
