#pragma once
// The parts of binary multiaddresses that the TCP transport needs: is an address a TCP
// address this host can dial, what its trailing /p2p/ component names, and the binary
// form of our own TCP endpoints. Everything else about multiaddresses (text forms,
// the full protocol table) belongs to libs/multiformats.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace p2p {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Multiaddress protocol codes used here.
namespace mcode {
inline constexpr std::uint64_t kIp4 = 4, kTcp = 6, kIp6 = 41, kIp6Zone = 42, kDns = 53, kDns4 = 54, kDns6 = 55,
                               kDnsAddr = 56, kUdp = 273, kP2pCircuit = 290, kP2p = 421, kTls = 448, kSni = 449,
                               kQuicV1 = 460, kWebTransport = 465, kCertHash = 466, kWs = 477, kWss = 478;
}

struct MaComponent {
  std::uint64_t code = 0;
  Bytes value;
};

// Splits a binary multiaddress into components; nothing when it is malformed or holds a
// protocol whose value size is not known here.
std::optional<std::vector<MaComponent>> SplitMultiaddr(ByteSpan bytes);
Bytes JoinMultiaddr(const std::vector<MaComponent>& comps);

// A TCP address this host dials: an IP or a DNS name, and a port.
struct TcpTarget {
  enum class Kind { kIp, kDns, kDns4, kDns6 } kind = Kind::kIp;
  boost::asio::ip::address ip;  // kIp
  std::string host;             // DNS kinds
  std::uint16_t port = 0;
};

// The target of "/ip4|ip6|dns|dns4|dns6/<x>/tcp/<port>" (nothing else after it).
std::optional<TcpTarget> TcpTargetOf(ByteSpan bytes);

// The binary form of /ip4|ip6/<ip>/tcp/<port>.
Bytes TcpMultiaddr(const boost::asio::ip::tcp::endpoint& ep);

// IPv4 and IPv6 addresses that do not leave the local site: loopback, RFC 1918, link
// local, carrier-grade NAT, unique-local IPv6.
bool IsPrivateIp(const boost::asio::ip::address& ip);
bool IsLoopbackIp(const boost::asio::ip::address& ip);

// An IPv4-mapped IPv6 address as IPv4; anything else unchanged.
boost::asio::ip::address Unmap(const boost::asio::ip::address& ip);

}  // namespace p2p
