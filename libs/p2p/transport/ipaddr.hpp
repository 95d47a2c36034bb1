#pragma once
// The IP address and port at the head of a multiaddress ("/ip4|ip6/ADDR/tcp|udp/PORT...")
// as Asio values, and back: shared by the transports that run over IP (TCP, QUIC,
// WebSocket).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/net.hpp"
#include "multiformats/multiaddr.hpp"

namespace p2p {

// The address and port of the first two components when they are ip4/ip6 and the
// `port_code` protocol (P_TCP, P_UDP); nothing otherwise. Later components are the
// caller's to check.
inline std::optional<std::pair<boost::asio::ip::address, std::uint16_t>> IpPortOf(const multiformats::Multiaddr& addr,
                                                                                   int port_code) {
  const auto& comps = addr.Components();
  if (comps.size() < 2 || comps[1].Code() != static_cast<std::uint64_t>(port_code)) return std::nullopt;
  const auto& host = comps[0];
  const auto& pv = comps[1].RawValue();
  const auto port = static_cast<std::uint16_t>(pv[0] << 8 | pv[1]);
  if (host.Code() == multiformats::P_IP4) {
    boost::asio::ip::address_v4::bytes_type a;
    std::copy(host.RawValue().begin(), host.RawValue().end(), a.begin());
    return std::pair{boost::asio::ip::address(boost::asio::ip::address_v4(a)), port};
  }
  if (host.Code() == multiformats::P_IP6) {
    boost::asio::ip::address_v6::bytes_type a;
    std::copy(host.RawValue().begin(), host.RawValue().end(), a.begin());
    return std::pair{boost::asio::ip::address(boost::asio::ip::address_v6(a)), port};
  }
  return std::nullopt;
}

// "/ip4|ip6/ADDR/<port_code>/PORT" (IPv4-mapped addresses as IPv4).
inline std::vector<multiformats::Component> IpPortComponents(const boost::asio::ip::address& address,
                                                             std::uint16_t port, int port_code) {
  const auto ip = core::Unmap(address);
  multiformats::Bytes raw;
  if (ip.is_v4()) {
    auto a = ip.to_v4().to_bytes();
    raw.assign(a.begin(), a.end());
  } else {
    auto a = ip.to_v6().to_bytes();
    raw.assign(a.begin(), a.end());
  }
  const multiformats::Bytes p = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  return {*multiformats::Component::FromRaw(ip.is_v4() ? multiformats::P_IP4 : multiformats::P_IP6, raw),
          *multiformats::Component::FromRaw(port_code, p)};
}

}  // namespace p2p
